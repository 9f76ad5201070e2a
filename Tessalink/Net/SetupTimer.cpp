/*
 * Keeps at most one running deadline for a session's setup and closes the connection if it passes.
 * Arming replaces the earlier deadline, and the expiry itself carries the duration and connection
 * it needs, so it reads nothing from the timer.
 */
#include "Tessalink/Net/SetupTimer.hpp"

#include <asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Net/MessageConnection.hpp"

namespace Tessalink {

void SetupTimer::arm(const asio::any_io_executor& strand, std::chrono::nanoseconds duration,
                     std::shared_ptr<MessageConnection> connection) {
    disarm();
    // The expiry holds the connection, as the running deadline holds what it uses.
    deadline_ = time_->afterContinuous(duration, strand, [duration, connection = std::move(connection)] {
        Log::net().error("Session setup timed out after {}", durationText(duration));
        connection->close(ByeReason::timeout, CloseReason::timedOut());
    });
}

void SetupTimer::disarm() {
    deadline_.cancel();
    // isArmed tests the handle itself, so it is replaced as well as cancelled.
    deadline_ = TimerHandle();
}

std::string SetupTimer::durationText(std::chrono::nanoseconds duration) {
    using namespace std::chrono;
    // The coarsest exact unit wins: 1500 ms is not whole seconds, so it gives "1500ms".
    if (duration % seconds(1) == nanoseconds::zero()) {
        return fmt::format("{}s", duration_cast<seconds>(duration).count());
    }
    if (duration % milliseconds(1) == nanoseconds::zero()) {
        return fmt::format("{}ms", duration_cast<milliseconds>(duration).count());
    }
    return fmt::format("{}ns", duration.count());
}

}  // namespace Tessalink
