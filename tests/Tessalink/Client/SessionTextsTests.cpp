/*
 * Checks the text and flags that go with each way a session can end. One table, everyEnding, pairs
 * a CloseReason with its expected user text, pairing text, not-paired flag and transience, and
 * every test here draws on it. Two tests compare the table directly, one adds host status flags to
 * see when they change the user text, and one checks the characters of the texts. A new ending
 * needs a row in the table, or none of these tests will see it.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Client/SessionTexts.hpp"
#include "Tessalink/Net/CloseReason.hpp"

using namespace Tessalink;

namespace {

// The texts as the user reads them, typed out here rather than shared with the code, so a
// slip in either copy fails.
const std::string macEnded = "The computer ended the session.";
const std::string differentVersion = "This computer runs a different version of Pelmaris. Update Pelmaris on both devices.";
const std::string busy = "Another device is already connected to this computer.";
const std::string timedOut = "The connection timed out.";
const std::string notRecognised = "This computer doesn't recognise this iPad. Pair again to connect.";
const std::string revoked = "This iPad's pairing was revoked on the computer. Pair again to connect.";
const std::string newer = "This computer has a newer version of Pelmaris. Update Pelmaris on this iPad.";
const std::string older = "This computer has an older version of Pelmaris. Update Pelmaris on the computer.";
const std::string failedCheck = "The connection failed a check. Make sure both devices run the latest Pelmaris.";
const std::string notPaired = "This computer isn't paired with this iPad.";
const std::string unreachable =
    "Couldn't reach the computer. Make sure Pelmaris is running on it and both are on the same network.";
const std::string macClosed = "The computer closed the connection.";
const std::string screenRecordingOff =
    "Screen Recording was turned off for Pelmaris on the computer. Allow it again by running Pelmaris in an X11 session "
    "(not Wayland), then reconnect.";
const std::string pairingTimedOut = "Pairing timed out.";
const std::string pairingCancelled = "Pairing was cancelled on the computer.";
const std::string pairingFailedCheck = "Pairing failed a security check. Someone may be interfering with your network.";
const std::string notAccepting =
    "The computer isn't accepting new iPads. In the Pelmaris menu on the computer, choose Pair New iPad…, then try again.";
const std::string pairingIncomplete = "Pairing didn't complete.";

Fingerprint someFingerprint(std::uint8_t fill) { return Fingerprint{Bytes(32, fill)}; }

// One row of the table. An empty user means that no message is shown at all, which differs from an
// empty message; the pairing text has no such case and is always present.
struct Ending {
    CloseReason reason;
    std::optional<std::string> user;
    std::string pairing;
    bool notPaired;
    bool transient;
};

// Inside this function the bare name notPaired is the string constant above, not the field of
// Ending. Several endings have different texts in the two columns: a timeout, for example, reads
// "The connection timed out." in a session but "Pairing timed out." while pairing.
std::vector<Ending> everyEnding() {
    using B = ByeReason;
    using P = ProtocolError;
    // These hold the factory functions themselves, so the rows can call them by a short name.
    const auto bye = CloseReason::peerSaidBye;
    const auto proto = CloseReason::protocolError;
    // The version rows test both sides of the split: 8 and above read as a newer computer, 7 and
    // below as an older one, with 255 and 0 as far ends. Among the goodbyes only pairingRejected
    // sets the not-paired flag; revoked does not, though its text also asks to pair again. Rows
    // that differ only in their payload, such as failed with and without a text, show that the
    // payload does not leak into the message.
    return {
        {bye(B::normal), macEnded, macEnded, false, false},
        {bye(B::versionMismatch), differentVersion, differentVersion, false, false},
        {bye(B::busy), busy, busy, false, true},
        {bye(B::timeout), timedOut, pairingTimedOut, false, true},
        {bye(B::protocolError), macEnded, macEnded, false, false},
        {bye(B::pairingRejected), notRecognised, pairingCancelled, true, false},
        {bye(B::revoked), revoked, revoked, false, false},
        {proto(P::unsupportedVersion(8)), newer, newer, false, false},
        {proto(P::unsupportedVersion(255)), newer, newer, false, false},
        {proto(P::unsupportedVersion(7)), older, older, false, false},
        {proto(P::unsupportedVersion(6)), older, older, false, false},
        {proto(P::unsupportedVersion(0)), older, older, false, false},
        {proto(P::unknownMessageType(99)), failedCheck, pairingFailedCheck, false, false},
        {proto(P::frameTooLarge(20'000'000)), failedCheck, pairingFailedCheck, false, false},
        {proto(P::trailingBytes(3)), failedCheck, pairingFailedCheck, false, false},
        {proto(P::invalidValue("unexpected pairNonce")), failedCheck, pairingFailedCheck, false, false},
        {proto(P::invalidValue("")), failedCheck, pairingFailedCheck, false, false},
        {proto(P::truncated()), failedCheck, pairingFailedCheck, false, false},
        {proto(P::invalidString()), failedCheck, pairingFailedCheck, false, false},
        {CloseReason::untrustedPeer(someFingerprint(0xAB)), notPaired, notPaired, true, false},
        {CloseReason::untrustedPeer(Fingerprint{}), notPaired, notPaired, true, false},
        {CloseReason::failed("Connection refused"), unreachable, notAccepting, false, true},
        {CloseReason::failed(""), unreachable, notAccepting, false, true},
        {CloseReason::failed("The other device stopped receiving data."), unreachable, notAccepting, false, true},
        {CloseReason::local(), std::nullopt, pairingIncomplete, false, false},
        {CloseReason::peerClosed(), macClosed, notAccepting, false, true},
        {CloseReason::timedOut(), timedOut, pairingTimedOut, false, true},
    };
}

// Copies the view into a string that can be compared with the table and printed on failure. An
// absent text stays nullopt, so it cannot pass for an empty one.
std::optional<std::string> owned(std::optional<std::string_view> text) {
    if (!text) {
        return std::nullopt;
    }
    return std::string(*text);
}

}  // namespace

TEST(SessionTexts, EveryEndingHasItsTexts) {
    for (const auto& ending : everyEnding()) {
        // Every row fails on the same source line, so the trace is what tells which ending was at
        // fault.
        SCOPED_TRACE(ending.reason.toString());
        EXPECT_EQ(owned(userMessage(ending.reason)), ending.user);
        EXPECT_EQ(std::string(pairingMessage(ending.reason)), ending.pairing);
        EXPECT_EQ(meansNotPaired(ending.reason), ending.notPaired);
    }
}

// Two conditions must hold together: the peer said a normal goodbye, and the screen recording flag
// is set. Other flags neither trigger the special text nor suppress it, so a status with all three
// flags gives the same result as the one flag alone.
TEST(SessionTexts, HostStatusOnlyChangesANormalEndingWithScreenRecordingMissing) {
    const HostStatus screen{HostStatus::screenRecordingMissing};
    const HostStatus everything{HostStatus::screenRecordingMissing, HostStatus::accessibilityMissing,
                                HostStatus::noDisplay};
    const HostStatus accessibility{HostStatus::accessibilityMissing};
    const auto normal = CloseReason::peerSaidBye(ByeReason::normal);

    EXPECT_EQ(owned(userMessage(normal, screen)), screenRecordingOff);
    EXPECT_EQ(owned(userMessage(normal, everything)), screenRecordingOff);
    // Undefined bits alongside the flag change nothing.
    EXPECT_EQ(owned(userMessage(normal, HostStatus(0xF1))), screenRecordingOff);
    EXPECT_EQ(owned(userMessage(normal, accessibility)), macEnded);
    EXPECT_EQ(owned(userMessage(normal, HostStatus{})), macEnded);

    // Every other ending reads as it does without a status, whatever the status holds.
    for (const auto& ending : everyEnding()) {
        // The normal goodbye is left out because its text does change with these statuses, as
        // checked above.
        if (ending.reason == normal) {
            continue;
        }
        SCOPED_TRACE(ending.reason.toString());
        EXPECT_EQ(owned(userMessage(ending.reason, everything)), ending.user);
        EXPECT_EQ(owned(userMessage(ending.reason, screen)), ending.user);
    }
}

// Compares bytes, since different characters can look alike on screen.
TEST(SessionTexts, NonASCIIPunctuationIsTheExactCodePoint) {
    // U+2026 in UTF-8; a look-alike ("...") would read the same on screen.
    const std::string pairing(pairingMessage(CloseReason::peerClosed()));
    // A hex escape takes in as many hex digits as follow it. The comma after A6 ends it here; a
    // letter from a to f in that place would be read as part of the escape.
    EXPECT_NE(pairing.find("iPad\xE2\x80\xA6, then"), std::string::npos);
    // Every other text is plain ASCII with the ASCII apostrophe.
    for (const auto& ending : everyEnding()) {
        // An ending without a user text becomes an empty string, which has no characters to check.
        for (const auto& text : {ending.user.value_or(""), ending.pairing}) {
            // This is the one text that contains the ellipsis, so it is exempt from the ASCII
            // check.
            if (text == notAccepting) {
                continue;
            }
            // The character has to be unsigned: where plain char is signed, a byte such as 0xE2
            // would be negative and pass the comparison with 0x80.
            for (unsigned char c : text) {
                EXPECT_LT(c, 0x80) << text;
            }
        }
    }
}

// Busy, timeouts, failed connections and a connection closed by the peer are transient. A normal
// goodbye, a rejected or revoked pairing, protocol and version errors, an untrusted peer and a
// local close are not, since trying again unchanged would not help or is not wanted.
TEST(CloseReasonTransience, OnlyEndingsWorthAnotherAttemptAreTransient) {
    for (const auto& ending : everyEnding()) {
        SCOPED_TRACE(ending.reason.toString());
        EXPECT_EQ(ending.reason.isTransient(), ending.transient);
    }
}
