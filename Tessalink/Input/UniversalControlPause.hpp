#pragma once
// Turns Universal Control off while a tablet is in session and back on afterwards, without
// overriding a choice the user made: it is turned back on only when the marker says that this
// application turned it off. The decision logic only; it owns no timer. On a transient session
// end it says how long to wait, and its owner (the host's Universal Control guard) runs the
// timer, calls back, logs each `Change` and holds the user's setting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "Tessalink/Input/UniversalControlStore.hpp"

namespace Tessalink {

/// One owner, which serialises every call (the host's main thread).
class UniversalControlPause {
public:
    /// What an operation did, when worth reporting.
    enum class Change : std::uint8_t {
        /// This application turned Universal Control off.
        paused,
        /// It turned it back on.
        resumed,
        /// Nothing done: Universal Control was already off, and not by this application.
        alreadyOff,
        /// Nothing to undo: the marker was set but the user had turned Universal Control back on.
        userTurnedOn,
    };

    /// The result of a session's end.
    struct SessionEnd {
        std::optional<Change> change;
        /// Present when the owner should call `reconnectGraceEnded` after this long, unless a
        /// new session starts first.
        std::optional<std::chrono::nanoseconds> resumeAfter;
        bool operator==(const SessionEnd&) const = default;
    };

    /// How long Universal Control stays off after a transient session end.
    static constexpr std::chrono::seconds reconnectGrace{15};

    UniversalControlPause(std::shared_ptr<UniversalControlStore> store, bool isEnabled);

    /// The user's setting to pause Universal Control during sessions.
    bool isEnabled() const { return isEnabled_; }
    /// A session is in progress.
    bool inSession() const { return inSession_; }
    /// A transient session end is inside its grace period.
    bool awaitingReconnect() const { return awaitingReconnect_; }

    /// This application has Universal Control switched off right now.
    bool isPaused();
    /// Undoes a pause left behind by an earlier run (outside a session).
    std::optional<Change> recoverAfterLaunch();
    /// Pauses when enabled.
    std::optional<Change> sessionStarted();
    /// Restores, unless the end is transient and this application paused: then Universal
    /// Control stays off for the reconnect grace.
    SessionEnd sessionEnded(bool transient);
    /// Restores when the grace is still running and no session has started since.
    std::optional<Change> reconnectGraceEnded();
    /// A change of the user's setting: off restores, on pauses during a session.
    std::optional<Change> setEnabled(bool enabled);
    /// Always restores.
    std::optional<Change> terminating();

private:
    std::optional<Change> pause();
    std::optional<Change> restore();

    bool isEnabled_;
    bool inSession_ = false;
    bool awaitingReconnect_ = false;
    std::shared_ptr<UniversalControlStore> store_;
};

std::string_view name(UniversalControlPause::Change change);

}  // namespace Tessalink
