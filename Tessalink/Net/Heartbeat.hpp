#pragma once
// The liveness state machine every connection drives from its tick: when to ping, which pong
// answers which ping, and when the peer has gone silent.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "Tessalink/Core/Message.hpp"

namespace Tessalink {

/// A value: owns no clock, thread or timer. Every time is nanoseconds of one monotonic clock,
/// passed in by the owner, which touches it from one strand only.
class Heartbeat {
public:
    /// The minimum spacing of pings.
    static constexpr std::uint64_t defaultInterval = 1'000'000'000;
    /// Silence after which the peer is declared gone.
    static constexpr std::uint64_t defaultTimeout = 2'500'000'000;
    /// Pings remembered while waiting for their pongs.
    static constexpr std::size_t maxUnanswered = 8;

    struct SendPing {
        Ping ping;
        bool operator==(const SendPing&) const = default;
    };
    struct None {
        bool operator==(const None&) const = default;
    };
    struct TimedOut {
        bool operator==(const TimedOut&) const = default;
    };
    /// What a tick asks the owner to do.
    struct Action {
        std::variant<SendPing, None, TimedOut> value;
        bool operator==(const Action&) const = default;
        /// "sendPing(id 3, timestamp 42)", "none", "timedOut".
        std::string toString() const;
    };

    Heartbeat(std::uint64_t now, std::uint64_t interval = defaultInterval, std::uint64_t timeout = defaultTimeout);

    /// Records that something arrived from the peer at `now`.
    void noteReceived(std::uint64_t now);
    /// Decides what to do at `now`: declare the peer gone, wait, or send the next ping.
    Action tick(std::uint64_t now);
    /// The round-trip time when `ping` echoes an outstanding ping; absent for anything else.
    std::optional<std::uint64_t> handlePong(const Ping& ping, std::uint64_t now);

    std::uint64_t interval() const { return interval_; }
    std::uint64_t timeout() const { return timeout_; }
    std::optional<std::uint64_t> latestRTT() const { return latestRTT_; }
    std::uint64_t lastReceived() const { return lastReceived_; }
    /// The pings still waiting for a pong, oldest first.
    const std::deque<Ping>& unanswered() const { return unanswered_; }

private:
    std::uint64_t interval_;
    std::uint64_t timeout_;
    std::optional<std::uint64_t> latestRTT_;
    std::uint64_t lastReceived_;
    std::optional<std::uint64_t> lastPingSent_;
    std::uint32_t nextID_ = 0;
    std::deque<Ping> unanswered_;
};

}  // namespace Tessalink
