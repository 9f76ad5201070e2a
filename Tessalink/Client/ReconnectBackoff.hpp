#pragma once
// Growing delays between attempts to reach a host again after a session was lost.
//
// A plain value: no clock, no threads. The owner asks for the next delay, waits it out on its
// own timer, tries again, and calls `reset` once a session is up.

#include <chrono>
#include <cstdint>
#include <optional>

namespace Tessalink {

struct ReconnectBackoff {
    using Duration = std::chrono::nanoseconds;

    /// The first delay.
    Duration initial;
    /// The largest delay.
    Duration maximum;
    /// Once the delays handed out add up to this much, no further attempt is offered.
    Duration limit;
    /// Delays handed out since creation or the last `reset`.
    std::int64_t attempt = 0;
    /// The sum of those delays.
    Duration elapsed{0};

    ReconnectBackoff(Duration initial, Duration maximum, Duration limit)
        : initial(initial), maximum(maximum), limit(limit) {}

    /// The delay before the next attempt (doubling from `initial`, capped at `maximum`), or
    /// absent once `elapsed` has reached `limit`. The budget is checked before a delay is
    /// handed out, so the last delay may carry `elapsed` past `limit`.
    std::optional<Duration> nextDelay();

    /// Starts the sequence again from `initial`.
    void reset();

    bool operator==(const ReconnectBackoff&) const = default;
};

}  // namespace Tessalink
