#pragma once
// What the pairing window shows, as the host controller keeps it, and the window's view of the
// controller: the few operations and values the window needs, so the window is tested on a
// fake and the controller implements them for real.

#include <optional>
#include <string>
#include <variant>

#include "host-app/base/Observable.hpp"

namespace Pelmaris {

namespace Pairing {
/// A code waits for the computer user's verdict.
struct Confirm {
    std::string deviceName;
    /// The tablet's fingerprint in its display form ("AB12 CD34").
    std::string id;
    std::string code;
    bool operator==(const Confirm&) const = default;
};
/// The user confirmed; waiting for the tablet.
struct AwaitingPeer {
    std::string deviceName;
    std::string id;
    std::string code;
    bool operator==(const AwaitingPeer&) const = default;
};
/// Pairing completed with this device.
struct Paired {
    std::string deviceName;
    bool operator==(const Paired&) const = default;
};
/// The attempt ended; the text says why.
struct Ended {
    std::string text;
    bool operator==(const Ended&) const = default;
};
/// The window is open and no tablet has asked yet.
struct Waiting {
    bool operator==(const Waiting&) const = default;
};
}  // namespace Pairing

using PairingState = std::variant<Pairing::Confirm, Pairing::AwaitingPeer, Pairing::Paired, Pairing::Ended, Pairing::Waiting>;

/// The host controller as the pairing window uses it. Main thread.
class PairingControl {
public:
    virtual ~PairingControl() = default;
    /// The state shown; absent when no pairing is in progress or shown.
    virtual const Observable<std::optional<PairingState>>& pairing() const = 0;
    /// The computer's name, as tablets see it.
    virtual std::string hostName() const = 0;
    /// Seconds until the server's pairing window closes; absent when it is closed.
    virtual std::optional<double> pairingSecondsLeft() const = 0;
    /// Opens the server's pairing window for its default duration; the state becomes waiting.
    virtual void openPairing() = 0;
    /// Closes it, rejects a code still waiting for a verdict, clears the state.
    virtual void closePairing() = 0;
    /// The user's verdict on the code shown.
    virtual void confirm(bool match) = 0;
};

/// "123 456": the first three characters, a space, the last three.
std::string codeDisplayText(const std::string& code);
/// "1 2 3 4 5 6": what a screen reader reads, digit by digit.
std::string codeAccessibleText(const std::string& code);
/// The countdown line: "Pairing is open for 93 s", or absent once the window is closed (under
/// one second left, or no server).
std::optional<std::string> pairingCountdownText(std::optional<double> secondsLeft);

}  // namespace Pelmaris
