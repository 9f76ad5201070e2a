#pragma once
// The time-limited permission to pair a new device.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/TimeSource.hpp"

namespace Tessalink {

/// Shared by the server, every host session and the application; any thread. The deadline is
/// read on a clock that keeps counting while the machine sleeps, so a window opened before a
/// sleep does not reopen on wake.
class PairingWindow {
public:
    static constexpr std::chrono::seconds defaultDuration = pairingWindowDuration;

    explicit PairingWindow(std::shared_ptr<TimeSource> time = systemTime()) : time_(std::move(time)) {}

    /// Opens (or re-opens, shorter or longer) the window until now + `duration`.
    void open(std::chrono::nanoseconds duration);
    /// Closes the window.
    void close();
    /// True while now is strictly before the deadline.
    bool isOpen() const;
    /// The time left while the window is open, else absent.
    std::optional<std::chrono::nanoseconds> remaining() const;

private:
    std::shared_ptr<TimeSource> time_;
    mutable std::mutex mutex_;
    std::optional<ContinuousClock::time_point> deadline_;
};

}  // namespace Tessalink
