/*
 * Turns the reason a connection closed into a fixed English sentence, or into no text when this
 * side ended it. The general lookup branches on the kind of close and hands a goodbye from the
 * peer to a second lookup by its reason code. Two variants sit on top: one swaps in a screen
 * recording text for a normal ending, the other picks pairing texts first and falls back to the
 * general lookup. The returned views point at string literals, so they stay valid for the life of
 * the program. Nothing here keeps state.
 */
#include "Tessalink/Client/SessionTexts.hpp"

#include "Tessalink/Core/Constants.hpp"

namespace Tessalink {
namespace {

constexpr std::string_view macEnded = "The computer ended the session.";
constexpr std::string_view differentVersion =
    "This computer runs a different version of Pelmaris. Update Pelmaris on both devices.";
constexpr std::string_view busy = "Another device is already connected to this computer.";
constexpr std::string_view connectionTimedOut = "The connection timed out.";
constexpr std::string_view notRecognised = "This computer doesn't recognise this iPad. Pair again to connect.";
constexpr std::string_view revoked = "This iPad's pairing was revoked on the computer. Pair again to connect.";
constexpr std::string_view macIsNewer = "This computer has a newer version of Pelmaris. Update Pelmaris on this iPad.";
constexpr std::string_view macIsOlder = "This computer has an older version of Pelmaris. Update Pelmaris on the computer.";
constexpr std::string_view failedCheck =
    "The connection failed a check. Make sure both devices run the latest Pelmaris.";
constexpr std::string_view notPaired = "This computer isn't paired with this iPad.";
constexpr std::string_view unreachable =
    "Couldn't reach the computer. Make sure Pelmaris is running on it and both are on the same network.";
constexpr std::string_view macClosed = "The computer closed the connection.";
constexpr std::string_view screenRecordingOff =
    "Screen Recording was turned off for Pelmaris on the computer. Allow it again by running Pelmaris in an X11 "
    "session (not Wayland), then reconnect.";

// These five texts are used by `pairingMessage` alone; the ones above also reach the user through
// `userMessage`.
constexpr std::string_view pairingTimedOut = "Pairing timed out.";
constexpr std::string_view pairingCancelled = "Pairing was cancelled on the computer.";
constexpr std::string_view pairingFailedCheck =
    "Pairing failed a security check. Someone may be interfering with your network.";
constexpr std::string_view notAcceptingIPads =
    "The computer isn't accepting new iPads. In the Pelmaris menu on the computer, choose Pair New iPad\u2026, then try "
    "again.";
constexpr std::string_view pairingIncomplete = "Pairing didn't complete.";

// There is no default label, so a compiler that checks enum switches can point out a new reason
// left without a text.
std::string_view byeText(ByeReason reason) {
    switch (reason) {
        case ByeReason::normal: return macEnded;
        case ByeReason::versionMismatch: return differentVersion;
        case ByeReason::busy: return busy;
        case ByeReason::timeout: return connectionTimedOut;
        // Shares the text of a normal ending, so the user can't tell the two apart by the message.
        case ByeReason::protocolError: return macEnded;
        case ByeReason::pairingRejected: return notRecognised;
        case ByeReason::revoked: return revoked;
    }
    // A ByeReason only ever holds one of its cases: the decoder refuses every other byte.
    return macEnded;
}

}  // namespace

// A `revoked` goodbye gives false here, although its text also asks the user to pair again.
bool meansNotPaired(const CloseReason& reason) {
    if (reason.is<CloseReason::UntrustedPeer>()) {
        return true;
    }
    const auto* bye = reason.get<CloseReason::PeerSaidBye>();
    return bye != nullptr && bye->reason == ByeReason::pairingRejected;
}

std::optional<std::string_view> userMessage(const CloseReason& reason) {
    using Text = std::optional<std::string_view>;
    // Each lambda names `Text` as its return type because `visit` needs one common type, and a
    // string view and `nullopt` don't share one by themselves.
    return reason.visit([](const CloseReason::PeerSaidBye& c) -> Text { return byeText(c.reason); },
                        [](const CloseReason::ProtocolErrorCase& c) -> Text {
                            // With a `protocolVersion` of 3, a reported 4 gives `macIsNewer` and a
                            // 2 gives `macIsOlder`. Protocol errors of other kinds get
                            // `failedCheck`.
                            if (const auto* version = c.error.get<ProtocolError::UnsupportedVersion>()) {
                                // The byte is the host's: in its helloAck or as a frame's version byte.
                                return version->version > protocolVersion ? macIsNewer : macIsOlder;
                            }
                            return failedCheck;
                        },
                        [](const CloseReason::UntrustedPeer&) -> Text { return notPaired; },
                        // The transport's own description means nothing to the user.
                        [](const CloseReason::Failed&) -> Text { return unreachable; },
                        [](const CloseReason::Local&) -> Text { return std::nullopt; },
                        [](const CloseReason::PeerClosed&) -> Text { return macClosed; },
                        [](const CloseReason::TimedOut&) -> Text { return connectionTimedOut; });
}

std::optional<std::string_view> userMessage(const CloseReason& reason, HostStatus hostStatus) {
    // Compares the whole reason, so a `protocolError` goodbye keeps the plain text even while the
    // status bit is set.
    if (reason == CloseReason::peerSaidBye(ByeReason::normal) &&
        hostStatus.contains(HostStatus::screenRecordingMissing)) {
        return screenRecordingOff;
    }
    return userMessage(reason);
}

// The order matters: the pairing cases must be tested before the fallback, which has a general
// text for the same reasons.
std::string_view pairingMessage(const CloseReason& reason) {
    // Either side may give up first: `TimedOut` is this side's own ending, the goodbye is the
    // host's.
    if (reason.is<CloseReason::TimedOut>() || reason == CloseReason::peerSaidBye(ByeReason::timeout)) {
        return pairingTimedOut;
    }
    // Left to the fallback, this goodbye would read as `notRecognised`, which tells the user to
    // pair again.
    if (reason == CloseReason::peerSaidBye(ByeReason::pairingRejected)) {
        return pairingCancelled;
    }
    if (const auto* error = reason.get<CloseReason::ProtocolErrorCase>()) {
        // A version mismatch passes through to the fallback, which says which device to update.
        if (!error->error.is<ProtocolError::UnsupportedVersion>()) {
            return pairingFailedCheck;
        }
    }
    // A host whose pairing window is closed refuses a new device's certificate during TLS,
    // which this side sees only as a failed or closed connection.
    if (reason.is<CloseReason::PeerClosed>() || reason.is<CloseReason::Failed>()) {
        return notAcceptingIPads;
    }
    // `Local` has no general text and becomes `pairingIncomplete`; a `busy` goodbye, for example,
    // keeps its usual one.
    return userMessage(reason).value_or(pairingIncomplete);
}

}  // namespace Tessalink
