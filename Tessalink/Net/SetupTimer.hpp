#pragma once
// The deadline for setting a session up: when it passes, the connection is closed with bye
// `timeout`.

#include <chrono>
#include <memory>
#include <string>

#include "Tessalink/Core/AsioDeclarations.hpp"
#include "Tessalink/Core/TimeSource.hpp"

namespace Tessalink {

class MessageConnection;

/// A value owned by one session and used only on that session's strand. Shared by the host
/// and the client session.
///
/// The deadline runs on the continuous clock: a user who leaves a pairing code unanswered while
/// the machine sleeps has still let it expire. A cancelled deadline's expiry may already be
/// queued on the strand when `arm` or `disarm` runs; its handle, cancelled on that same strand,
/// keeps it from acting.
class SetupTimer {
public:
    /// Deadlines wait on `time`.
    explicit SetupTimer(std::shared_ptr<TimeSource> time) : time_(std::move(time)) {}
    ~SetupTimer() { disarm(); }
    SetupTimer(const SetupTimer&) = delete;
    SetupTimer& operator=(const SetupTimer&) = delete;

    /// Cancels any running deadline and starts a new one of `duration` on `strand`. When it
    /// passes: logs "Session setup timed out after <duration>" and closes `connection` with
    /// bye `timeout` and reason `timedOut`.
    void arm(const asio::any_io_executor& strand, std::chrono::nanoseconds duration,
             std::shared_ptr<MessageConnection> connection);
    /// Cancels the running deadline, if any.
    void disarm();
    bool isArmed() const { return static_cast<bool>(deadline_); }

    /// The text form of a duration in the time-out line: "5s", "120s", "250ms".
    static std::string durationText(std::chrono::nanoseconds duration);

private:
    std::shared_ptr<TimeSource> time_;
    TimerHandle deadline_;
};

}  // namespace Tessalink
