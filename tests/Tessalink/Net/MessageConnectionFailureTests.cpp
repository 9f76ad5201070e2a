// How a connection ends, one row per way, each against a hand-written TLS peer.

#include <functional>

#include "Tessalink/Core/Constants.hpp"
#include "tests/Tessalink/Net/NetTestFixture.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/SizedMessage.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;
using namespace std::chrono_literals;

namespace {

// Joins frames into one buffer so that a single write carries them all, which lets the receiver
// find later frames behind a bye in the same read.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Builds a frame without going through Message, so a row can send a version, type or payload that
// the normal encoder would not produce. The length field matches the payload, which leaves the
// chosen bytes as the only thing wrong with the frame.
Bytes rawFrame(std::uint8_t version, std::uint8_t type, Bytes payload) {
    Bytes frame(Framing::headerSize);
    Framing::writeHeader(frame.data(), version, type, static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Decides how a row starts and also how the peer's side is checked: decoded messages after a
// handshake, raw bytes without one.
enum class Setup {
    /// Our outgoing connection and a TLS peer, both past the handshake.
    ready,
    /// Our host-side connection, accepted from a peer that connected and never speaks TLS.
    neverSecured,
};

// Lends the test's own objects to a row's action. These are references, so an action must not keep
// them after it returns.
struct Scene {
    MessageConnection& connection;
    RawTlsPeer& peer;
    ManualClock& clock;
};

// One way for a connection to end: how to start, what to do, and what the owner, the peer and the
// log must show afterwards.
struct FailureCase {
    const char* name;
    Setup setup;
    std::function<void(Scene&)> act;
    CloseReason expected;
    /// What the owner received before `closed`.
    std::vector<Message> delivered;
    /// Non-heartbeat messages the peer received before the stream ended.
    std::vector<Message> peerReceived;
    /// A log line that must have been written.
    std::string logLine;
    /// The ids of the pings the peer received, where the row is about them.
    std::optional<std::vector<std::uint32_t>> pingIds = std::nullopt;
};

// GoogleTest prints a parameter with this operator, so a failing row is reported by its name.
std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
    return out << c.name;
}

// The rows share no state: the test builds a new peer and connection for each of them.
const FailureCase failureCases[] = {
    {"ByeEndsTheConnectionAndLaterFramesInTheSameReadAreNotDelivered", Setup::ready,
     [](Scene& s) {
         s.peer.write(concat({Message(Text{"before"}).encoded(), Message(Bye{ByeReason::revoked}).encoded(),
                              Message(Text{"after"}).encoded()}));
     },
     CloseReason::peerSaidBye(ByeReason::revoked), {Message(Text{"before"})}, {},
     "Connection closed: peerSaidBye(revoked)"},

    {"VersionByteSixIsAVersionMismatch", Setup::ready,
     [](Scene& s) { s.peer.write(rawFrame(6, rawValue(MessageType::text), {0, 0, 0, 0})); },
     CloseReason::protocolError(ProtocolError::unsupportedVersion(6)), {}, {Message(Bye{ByeReason::versionMismatch})},
     "Protocol error: unsupportedVersion(6)"},

    {"UnknownMessageTypeIsAProtocolError", Setup::ready,
     [](Scene& s) { s.peer.write(rawFrame(protocolVersion, 99, {})); },
     CloseReason::protocolError(ProtocolError::unknownMessageType(99)), {}, {Message(Bye{ByeReason::protocolError})},
     "Protocol error: unknownMessageType(99)"},

    {"UndecodablePayloadIsAProtocolError", Setup::ready,
     [](Scene& s) { s.peer.write(rawFrame(protocolVersion, rawValue(MessageType::bye), {9})); },
     CloseReason::protocolError(ProtocolError::invalidValue("ByeReason 9")), {},
     {Message(Bye{ByeReason::protocolError})}, "Connection closed: protocolError(invalidValue(\"ByeReason 9\"))"},

    {"SilenceAfterReadyPingsThenSaysTimeout", Setup::ready,
     [](Scene& s) {
         // Ticks every 250 ms from the start: pings at 250 ms, 1250 ms and 2250 ms, then the
         // tick at 2500 ms finds 2.5 s of silence since ready.
         s.clock.advance(2499ms);
         EXPECT_FALSE(s.connection.events().tryNext().has_value()) << "closed before 2.5 s of silence";
         s.clock.advance(1ms);
     },
     CloseReason::timedOut(), {}, {Message(Bye{ByeReason::timeout})}, "Peer silent for 2500 ms, closing",
     std::vector<std::uint32_t>{1, 2, 3}},

    {"NeverSecuredTimesOutFiveSecondsAfterConstructionAndSendsNothing", Setup::neverSecured,
     [](Scene& s) {
         // Together the two steps make exactly 5 s, so the deadline is pinned to the nanosecond.
         s.clock.advance(4'999'999'999ns);
         EXPECT_FALSE(s.connection.events().tryNext().has_value()) << "closed before the deadline";
         s.clock.advance(1ns);
     },
     CloseReason::timedOut(), {}, {}, "Connection closed: timedOut"},

    {"CloseBeforeReadySendsNothing", Setup::neverSecured,
     [](Scene& s) { s.connection.close(ByeReason::busy, CloseReason::local()); }, CloseReason::local(), {}, {},
     "Connection closed: local"},

    {"TwoClosesGiveOneClosedWithTheFirstReason", Setup::ready,
     [](Scene& s) {
         // The calls differ in both bye and reason, so a trace of the second one in the event, on
         // the wire or in the log would show.
         s.connection.close(ByeReason::normal, CloseReason::local());
         s.connection.close(ByeReason::busy, CloseReason::timedOut());
     },
     CloseReason::local(), {}, {Message(Bye{ByeReason::normal})}, "Connection closed: local"},

    {"SendAtTheBacklogLimitGivesUpOnThePeer", Setup::neverSecured,
     [](Scene& s) {
         // Nothing leaves before the handshake: the back-log is exactly what was sent.
         for (const auto& m : messagesTotalling(MessageConnection::sendBacklogLimit)) {
             s.connection.send(m);
         }
         // Reaching the limit exactly is still allowed. The next send finds the back-log already
         // there and ends the connection, however small its message is.
         EXPECT_EQ(s.connection.pendingSendBytes(), MessageConnection::sendBacklogLimit);
         EXPECT_FALSE(s.connection.events().tryNext().has_value()) << "gave up below the limit";
         s.connection.send(Message(Text{"one more"}));
     },
     CloseReason::failed("The other device stopped receiving data."), {}, {},
     "Connection closed: failed(\"The other device stopped receiving data.\")"},

    {"EndOfStreamIsPeerClosed", Setup::ready, [](Scene& s) { s.peer.close(); }, CloseReason::peerClosed(), {}, {},
     "Connection closed: peerClosed"},
};

class ConnectionFailure : public NetTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConnectionFailure, EndsAsTheTableSays) {
    const FailureCase& c = GetParam();
    // Created before the connection, so lines logged during set-up are captured as well.
    LogCapture log;
    RawTlsPeer peer(theirsTLS);
    std::shared_ptr<MessageConnection> connection;
    if (c.setup == Setup::ready) {
        connection = readyClientWith(peer);
    } else {
        peer.connectTcp(listenPort());  // the listen queue holds it until the accept
        connection = acceptOne(only(theirsTLS.fingerprint));
        connection->start();
        // The first tick is armed asynchronously. If the clock moved before that, the ticks would
        // be counted from a later time and the rows with exact times would not hold.
        ASSERT_TRUE(clock.time()->waitForTimers(ManualTime::On::monotonic, 1)) << "never started ticking";
    }
    Scene scene{*connection, peer, clock};
    c.act(scene);

    const auto events = eventsUntilClosed(*connection);
    // The comparison uses the optional itself, so a missing closed event fails. The fallback to
    // local affects just the printed text.
    EXPECT_EQ(closeReason(events), c.expected) << closeReason(events).value_or(CloseReason::local()).toString();
    EXPECT_EQ(deliveredMessages(events), c.delivered);
    if (c.setup == Setup::ready) {
        // Kept unfiltered, because the ping ids are taken from the same list after the heartbeat
        // has been left out of the comparison.
        const auto received = peer.readMessagesUntilClosed();
        EXPECT_EQ(withoutHeartbeat(received), c.peerReceived);
        // Rows without ids leave the pings unchecked.
        if (c.pingIds) {
            std::vector<std::uint32_t> ids;
            for (const auto& m : received) {
                if (const auto* ping = m.get<Ping>()) {
                    ids.push_back(ping->id);
                }
            }
            EXPECT_EQ(ids, *c.pingIds);
        }
    } else {
        // Compares raw bytes, so even a partial handshake or an alert would count as something
        // sent.
        EXPECT_EQ(peer.readUntilClosed(), Bytes{}) << "a connection that never became ready sent bytes";
    }
    EXPECT_TRUE(peer.sawEnd());
    EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
}

// The row name becomes part of the test name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, ConnectionFailure, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
