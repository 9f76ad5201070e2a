// The client session against a host played by hand: a raw TLS peer that writes whatever a
// test tells it, over real TLS on loopback.

#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "Tessalink/Client/ClientSession.hpp"
#include "Tessalink/Client/SessionTexts.hpp"
#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Security/Pairing.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "tests/support/ClientSessionWait.hpp"
#include "tests/support/FakeSecretStore.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"
#include "tests/support/RawTlsPeer.hpp"
#include "tests/support/StreamWait.hpp"
#include "tests/support/TestIdentity.hpp"
#include "tests/support/WriteGate.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;
using namespace std::chrono_literals;
using Event = ClientSessionEvent;

namespace {

// Drives a client session from the far end of its connection: the test listens as the host, reads
// the frames the session sends and writes the replies, well formed or not. The fixture's helpers
// stop at different depths: begin() after TLS, connectMode() after the hello, pairedUpToCode()
// once the code is shown, while connectAndFeed() runs one session from start to end on a single
// reply. Time moves only when a test moves it, and the reading helpers leave out heartbeats so
// that messages can be compared exactly. The session works apart from the test, so a step that
// depends on another first waits for its event or message.
Bytes concatenated(std::initializer_list<Message> messages) {
    Bytes out;
    for (const auto& m : messages) {
        const auto frame = m.encoded();
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

class ClientSessionTest : public ::testing::Test {
protected:
    // A plain value that tests may alter before it is handed to a session. The label differs from
    // "Studio", the name the host gives for itself, so a stored name shows where it came from.
    ClientSession::Options options(ClientSession::Mode mode) {
        ClientSession::Options o;
        o.mode = mode;
        o.hello = hello;
        o.hostLabel = "Desk Mac";
        // Far beyond anything these tests wait for: the timer fires only when a test says so.
        o.handshakeTimeout = 600s;
        o.pairingTimeout = 600s;
        return o;
    }

    /// Starts a session towards the peer and lets the peer take the connection and TLS.
    std::shared_ptr<ClientSession> begin(ClientSession::Options o, bool expectTls = true) {
        // The peer has to listen before the session is made, since the endpoint needs its port.
        const auto port = host.listen();
        auto made = ClientSession::create(network, Endpoint::HostPort{"127.0.0.1", port}, device, trust,
                                          std::move(o), clock.time());
        EXPECT_TRUE(made.has_value());
        auto session = std::move(*made);
        session->start();
        // Waits for the handshake to finish either way. Tests pass false when the client is meant
        // to turn the host's certificate down.
        EXPECT_EQ(host.acceptTls(), expectTls);
        return session;
    }

    // Stops with the hello read and not yet answered: the session is not established and its setup
    // timer is still running.
    std::shared_ptr<ClientSession> connectMode() {
        // Without this entry the session would refuse the host during TLS, and no hello would
        // arrive.
        trustMac("Desk Mac");
        auto session = begin(options(ClientSession::Mode::connect));
        EXPECT_EQ(fromSession(), Message(hello));
        return session;
    }

    /// A pair-mode session whose host has revealed its nonce; `code` holds the shown code.
    /// `beforeReveal` runs once the nonces are exchanged, before the host reveals its own.
    std::shared_ptr<ClientSession> pairedUpToCode(std::string& code,
                                                  std::function<void(ClientSession&)> beforeReveal = nullptr) {
        // Pair mode needs no entry in the trust store: the host's certificate is accepted although
        // nothing knows it yet.
        auto session = begin(options(ClientSession::Mode::pair));
        EXPECT_EQ(fromSession(), Message(PairRequest{hello.deviceName}));
        auto exchange = hostExchange();
        // The host commits to its nonce before it sees the client's, so it cannot pick one
        // afterwards to steer the code.
        host.writeMessage(PairCommit{exchange.commitment()});
        const auto nonce = fromSession();
        EXPECT_TRUE(nonce && nonce->is<PairNonce>());
        // The host holds both nonces now and can work the code out already. The session can do so
        // only after the reveal, which makes the comparison below a check of two separate
        // calculations.
        code = *exchange.codeForClientNonce(nonce->get<PairNonce>()->nonce);
        if (beforeReveal) {
            beforeReveal(*session);
        }
        host.writeMessage(PairReveal{exchange.nonce});
        EXPECT_EQ(nextSessionEvent(*session), Event{Event::PairingCode{code}});
        return session;
    }

    /// A connect-mode session to a fresh peer that answers the hello with `bytes`: what the
    /// session then sent (heartbeat left out) and how it ended.
    std::pair<std::vector<Message>, CloseReason> connectAndFeed(const Bytes& bytes) {
        // A peer of its own for each call, so one test can feed many replies in turn. The caller
        // has to trust the host's identity beforehand.
        RawTlsPeer peer{tlsIdentity(mac)};
        const auto port = peer.listen();
        auto session = *ClientSession::create(network, Endpoint::HostPort{"127.0.0.1", port}, device, trust,
                                              options(ClientSession::Mode::connect), clock.time());
        session->start();
        EXPECT_TRUE(peer.acceptTls());
        // Written without waiting for the hello; the hello is still the first entry in what is
        // read back.
        peer.write(bytes);
        std::vector<Message> sent;
        // Runs until the session closes the stream, so the bytes have to be something that ends
        // it; a valid hello answer would leave it open.
        while (auto m = peer.readMessage()) {
            if (!m->is<Ping>()) {
                sent.push_back(*m);
            }
        }
        return {sent, sessionEnding(*session)};
    }

    // Both fingerprints go into the exchange, the host's first. The client's is known only from
    // its certificate, so this has to come after TLS.
    HostPairing hostExchange() { return HostPairing::start(mac.fingerprint(), *host.peerFingerprint()); }

    void trustMac(const std::string& name, double pairedAt = 1000) {
        // Waiting for the result matters: a session started before the entry is stored could
        // refuse the host.
        ASSERT_TRUE(trust->add(PairedDevice{mac.fingerprint(), name, pairedAt}, asio::use_future).get().has_value());
    }

    /// The next message the session sent, heartbeat left out; absent once the stream ended.
    std::optional<Message> fromSession() {
        while (auto message = host.readMessage()) {
            // Pongs are left out as well as pings, because a test may ping the session to learn
            // how far it has read.
            if (!message->is<Ping>() && !message->is<Pong>()) {
                return message;
            }
        }
        return std::nullopt;
    }

    /// Everything the session still sends, heartbeat left out, until it ends the stream.
    std::vector<Message> restFromSession() {
        std::vector<Message> rest;
        // Comes back only when the session ends the stream, so it also checks that the session
        // does end it.
        while (auto message = fromSession()) {
            rest.push_back(std::move(*message));
        }
        return rest;
    }

    /// The remaining events; checks that the stream ends right after `disconnected`.
    std::vector<Event> restOfEvents(ClientSession& session) {
        std::vector<Event> events;
        while (true) {
            // Reads on after disconnected on purpose, as that is how an event arriving too late
            // would show up.
            auto read = readNext(session.events());
            if (read.outcome != StreamRead::element) {
                // Anything other than a further event stops the loop, but only a proper end of the
                // stream passes.
                EXPECT_EQ(read.outcome, StreamRead::ended);
                EXPECT_FALSE(events.empty() || !events.back().is<Event::Disconnected>()) << "no disconnected last";
                return events;
            }
            events.push_back(*read.value);
        }
    }

    NetworkThread network;  // first: outlives everything that runs on it
    LogCapture logs;
    // Frozen: the heartbeats send their one first ping and never time out unless a test moves it.
    ManualClock clock;
    DeviceIdentity device = makeIdentity("Tablet");
    // The host's identity is kept apart from its peer so that further peers can present the same
    // fingerprint and count as the same computer.
    DeviceIdentity mac = makeIdentity("Studio");
    // Held here besides in the trust store so that tests can list its writes, make them fail or
    // hold them up.
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    // Built from the secrets above, so the order of these two members matters.
    std::shared_ptr<TrustStore> trust = *TrustStore::open(secrets);
    RawTlsPeer host{tlsIdentity(mac)};
    Hello hello{protocolVersion, "Ana's iPad", 1180, 820, 2};
};

// ------------------------------------------------------------------ connect mode

TEST_F(ClientSessionTest, ConnectsExchangesMessagesAndEndsLocally) {
    auto session = connectMode();
    EXPECT_FALSE(session->isEstablished());
    // Dropped and not queued for later. The read after connecting proves it, since the first text
    // to arrive is a different one.
    session->send(Text{"too early"});
    EXPECT_TRUE(logs.contains("Dropping text sent before the session was established"));

    host.writeMessage(HelloAck{protocolVersion, "Studio"});
    EXPECT_EQ(nextSessionEvent(*session), (Event{Event::Connected{HelloAck{protocolVersion, "Studio"}, mac.fingerprint()}}));
    EXPECT_TRUE(session->isEstablished());
    EXPECT_TRUE(logs.containsFragment("Connected to "));

    session->send(Text{"hello Mac"});
    // The early message never went out: the first thing after the hello is this one.
    EXPECT_EQ(fromSession(), Message(Text{"hello Mac"}));

    const DisplayList displays{{DisplayInfo{1, "Built-in", 3024, 1964, 2}}};
    host.writeMessage(displays);
    EXPECT_EQ(nextSessionEvent(*session), Event{Event::Message{displays}});

    session->close();
    // Closing sends a normal bye and nothing else before the stream ends.
    EXPECT_EQ(restFromSession(), (std::vector<Message>{Bye{ByeReason::normal}}));
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
    EXPECT_FALSE(session->isEstablished());
    session->send(Text{"too late"});
    // The log text is the same as for the early message: what counts is whether the session is
    // established at that moment.
    EXPECT_TRUE(logs.contains("Dropping text sent before the session was established"));
}

TEST_F(ClientSessionTest, RoundTripTimesOnlyOnceConnected) {
    auto session = connectMode();
    // The first ping goes out at the first tick; its pong reaches the session before the ack.
    clock.advance(MessageConnection::tickInterval);
    // Reads from the peer directly, because fromSession() would throw the ping away.
    auto ping = host.readMessage();
    while (ping && !ping->is<Ping>()) {
        ping = host.readMessage();
    }
    ASSERT_TRUE(ping);
    // Both frames go out in one write with the pong first, so the session has the round trip in
    // hand before it connects. The next event has to be connected, which shows that the early
    // measurement was not reported.
    host.write(concatenated({Pong{*ping->get<Ping>()}, HelloAck{protocolVersion, "Studio"}}));
    EXPECT_TRUE(nextSessionEvent(*session).is<Event::Connected>());

    // Long enough for the heartbeat to send its next ping.
    clock.advance(1s);
    auto second = host.readMessage();
    while (second && !second->is<Ping>()) {
        second = host.readMessage();
    }
    ASSERT_TRUE(second);
    // The ping was sent at the clock's present reading, so moving 3 ms on before answering gives a
    // round trip of exactly 3 ms.
    clock.advance(3ms);
    host.writeMessage(Pong{*second->get<Ping>()});
    EXPECT_EQ(nextSessionEvent(*session), Event{Event::Rtt{3ms}});
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

// A version the host claims and the text the user should then read.
struct VersionCase {
    std::uint8_t version;
    std::string text;
};

class ClientSessionVersionTest : public ClientSessionTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(ClientSessionVersionTest, HostWithAnotherProtocolVersionIsToldAndExplained) {
    auto session = connectMode();
    host.writeMessage(HelloAck{GetParam().version, "Studio"});
    // The host is told why before the connection goes down, although the fault was found on this
    // side.
    EXPECT_EQ(restFromSession(), (std::vector<Message>{Bye{ByeReason::versionMismatch}}));
    const auto reason = sessionEnding(*session);
    // The session keeps the host's number in its own reason, where a bye would carry none. That is
    // how the text can tell a newer host from an older one.
    EXPECT_EQ(reason, CloseReason::protocolError(ProtocolError::unsupportedVersion(GetParam().version)));
    EXPECT_EQ(userMessage(reason), GetParam().text);
    EXPECT_FALSE(session->isEstablished());
}

// One version on each side of the client's own: 8 has to read as newer and 6 as older, so the pair
// fits a protocolVersion of 7 and has to move along with it.
INSTANTIATE_TEST_SUITE_P(
    NewerAndOlder, ClientSessionVersionTest,
    ::testing::Values(VersionCase{8, "This computer has a newer version of Pelmaris. Update Pelmaris on this iPad."},
                      VersionCase{6, "This computer has an older version of Pelmaris. Update Pelmaris on the computer."}),
    [](const ::testing::TestParamInfo<VersionCase>& info) {
        // Gives names such as hostVersion8; googletest allows only letters, digits and underscores
        // here.
        return "hostVersion" + std::to_string(info.param.version);
    });

TEST_F(ClientSessionTest, FramesTheClientCannotReadEndTheSessionWithTheirOwnText) {
    // What the host writes, what the session tells it in return, and what the session reports on
    // its own side.
    struct Case {
        Bytes bytes;
        ByeReason bye;
        CloseReason reason;
        std::string text;
    };
    // A frame starts with the version, the type and four bytes of length. In the last case the
    // length is 3 and three bytes follow, so the frame itself is whole and it is reading its
    // payload that runs short. In the first, the version alone is enough to end the session,
    // before the payload matters.
    const std::vector<Case> cases = {
        // A newer host's frame header, before any hello answer.
        {Bytes{8, 2, 0, 0, 0, 0}, ByeReason::versionMismatch,
         CloseReason::protocolError(ProtocolError::unsupportedVersion(8)),
         "This computer has a newer version of Pelmaris. Update Pelmaris on this iPad."},
        {Bytes{protocolVersion, 99, 0, 0, 0, 0}, ByeReason::protocolError,
         CloseReason::protocolError(ProtocolError::unknownMessageType(99)),
         "The connection failed a check. Make sure both devices run the latest Pelmaris."},
        // A helloAck whose name is cut short.
        {Bytes{protocolVersion, 2, 0, 0, 0, 3, 7, 0, 0}, ByeReason::protocolError,
         CloseReason::protocolError(ProtocolError::truncated()),
         "The connection failed a check. Make sure both devices run the latest Pelmaris."},
    };
    // Done once, as every round presents the same host identity.
    trustMac("Desk Mac");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason.toString());
        const auto [sent, reason] = connectAndFeed(c.bytes);
        // The hello had gone out before the bad frame was dealt with, so it comes first and the
        // bye second.
        EXPECT_EQ(sent, (std::vector<Message>{hello, Bye{c.bye}}));
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(userMessage(reason), c.text);
    }
}

TEST_F(ClientSessionTest, GarbledMessagesOfEveryKindEndTheSessionCleanly) {
    trustMac("Desk Mac");
    // A fixed seed, so a failing run can be repeated with the same bytes.
    std::mt19937 random(20261216);
    // Goes through the enumeration itself, so a message type added later is covered without
    // touching this test.
    for (const auto type : EnumCases<MessageType>::all) {
        // An answer, and the heartbeat the connection handles by itself, would not end it.
        if (type == MessageType::helloAck || type == MessageType::ping || type == MessageType::pong) {
            continue;
        }
        SCOPED_TRACE(std::string(name(type)));
        // From 0 to 47 bytes, so an empty payload can come up too.
        Bytes payload(random() % 48);
        for (auto& byte : payload) {
            byte = static_cast<std::uint8_t>(random());
        }
        // The header is correct and only the payload is random, which gets the bytes past the
        // framing and into the decoder of that message type.
        const auto [sent, reason] = connectAndFeed(Framing::encode(Frame{rawValue(type), payload}, protocolVersion));
        // Most types fail to decode or are out of turn here. Random bytes can also form a readable
        // bye, which then ends the session as the host's own doing.
        EXPECT_TRUE(reason.is<CloseReason::ProtocolErrorCase>() || reason.is<CloseReason::PeerSaidBye>())
            << reason.toString();
        EXPECT_TRUE(userMessage(reason).has_value());
    }
}

TEST_F(ClientSessionTest, AnAckAfterAWrongVersionInTheSameReadDoesNotConnect) {
    auto session = connectMode();
    // One write, so the good answer may already be buffered when the bad one is handled. The
    // session has to stop at the first and leave the rest unread.
    host.write(concatenated({HelloAck{9, "Studio"}, HelloAck{protocolVersion, "Studio"}}));
    EXPECT_EQ(sessionEnding(*session), CloseReason::protocolError(ProtocolError::unsupportedVersion(9)));
    EXPECT_FALSE(session->isEstablished());
}

TEST_F(ClientSessionTest, AnythingButHelloAckBeforeConnectingIsRejected) {
    // Each of these decodes without fault; it is their timing that is wrong.
    const std::vector<Message> strays = {DisplayList{}, PairCommit{Bytes(32, 1)}, Hello{hello}, PairConfirm{true},
                                         Clipboard{"x"}};
    trustMac("Desk Mac");
    for (const auto& stray : strays) {
        SCOPED_TRACE(std::string(name(stray.type())));
        const auto [sent, reason] = connectAndFeed(stray.encoded());
        EXPECT_EQ(sent, (std::vector<Message>{hello, Bye{ByeReason::protocolError}}));
        // The error names the message that came out of turn, for example "unexpected pairConfirm".
        EXPECT_EQ(reason, CloseReason::protocolError(ProtocolError::invalidValue(
                              std::string("unexpected ") + std::string(name(stray.type())))));
        EXPECT_EQ(userMessage(reason),
                  "The connection failed a check. Make sure both devices run the latest Pelmaris.");
    }
}

TEST_F(ClientSessionTest, UntrustedHostIsRefusedDuringTLS) {
    // No trustMac() here, so the host's fingerprint is unknown and the handshake is expected to
    // fail.
    auto session = begin(options(ClientSession::Mode::connect), false);
    const auto reason = sessionEnding(*session);
    // The reason carries the fingerprint the host presented, so it names the computer that was
    // refused.
    EXPECT_EQ(reason, CloseReason::untrustedPeer(mac.fingerprint()));
    EXPECT_TRUE(meansNotPaired(reason));
    EXPECT_EQ(userMessage(reason), "This computer isn't paired with this iPad.");
}

TEST_F(ClientSessionTest, OnceConnectedEveryMessagePassesOnAndVideoGoesToTheSink) {
    std::mutex mutex;
    std::vector<Message> sunk;
    auto o = options(ClientSession::Mode::connect);
    o.videoSink = [&](const Message& m) {
        // The sink can be called from the network's thread while the test looks at the list, so
        // both take the lock.
        std::lock_guard lock(mutex);
        sunk.push_back(m);
    };
    trustMac("Desk Mac");
    auto session = begin(std::move(o));
    EXPECT_EQ(fromSession(), Message(hello));
    host.writeMessage(HelloAck{protocolVersion, "Studio"});
    ASSERT_TRUE(nextSessionEvent(*session).is<Event::Connected>());

    const VideoConfig config{VideoCodec::h264, 1180, 820, {Bytes{0x67, 1}, Bytes{0x68, 2}}};
    const VideoFrame frame{1234, true, 0, 0, Bytes{0, 0, 0, 1, 0x65}};
    // What the session would refuse before connecting it now hands on without judging.
    const std::vector<Message> others = {Hello{hello}, HelloAck{protocolVersion, "Studio"}, PairNonce{Bytes(32, 2)},
                                         HostStatus{HostStatus::accessibilityMissing}};
    // The two video messages sit between the others, so a wrong route for either would show up as
    // an extra event in the loop below.
    host.write(concatenated({config, others[0], frame, others[1], others[2], others[3]}));
    // Exactly these four, in the order they were sent: no video reaches the events when there is a
    // sink.
    for (const auto& m : others) {
        EXPECT_EQ(nextSessionEvent(*session), Event{Event::Message{m}});
    }
    {
        std::lock_guard lock(mutex);
        // No waiting is needed. The last event read was sent behind both video messages, so the
        // sink has had them by now.
        EXPECT_EQ(sunk, (std::vector<Message>{config, frame}));
    }
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

TEST_F(ClientSessionTest, WithoutASinkVideoArrivesAsEvents) {
    auto session = connectMode();
    host.writeMessage(HelloAck{protocolVersion, "Studio"});
    ASSERT_TRUE(nextSessionEvent(*session).is<Event::Connected>());
    const VideoFrame frame{99, false, 5, 700, Bytes{0, 0, 0, 1, 0x41}};
    host.writeMessage(frame);
    EXPECT_EQ(nextSessionEvent(*session), Event{Event::Message{frame}});
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

TEST_F(ClientSessionTest, TheHostsOwnNameReplacesTheStoredOneAndKeepsItsDate) {
    auto session = connectMode();
    // Forgets the write that trusting the host caused in connectMode(), so that only writes from
    // the session itself are counted.
    secrets->clearRecord();
    host.writeMessage(HelloAck{protocolVersion, "Studio"});
    ASSERT_TRUE(nextSessionEvent(*session).is<Event::Connected>());
    // Looked up straight after connected, so the rename has to be finished before that event is
    // announced. "Desk Mac" has become "Studio", while the 1000 from trustMac() stays.
    EXPECT_EQ(trust->device(mac.fingerprint()), (PairedDevice{mac.fingerprint(), "Studio", 1000}));
    // One write, and so one rename, for the whole connection.
    EXPECT_EQ(secrets->writes(), (std::vector<std::string>{"paired-devices"}));
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

TEST_F(ClientSessionTest, AnUnchangedNameWritesNothingAndAFailedRenameIsHarmless) {
    // Stored under the very name the host is about to give, so there is nothing to change.
    trustMac("Studio");
    secrets->clearRecord();
    auto session = begin(options(ClientSession::Mode::connect));
    EXPECT_EQ(fromSession(), Message(hello));
    host.writeMessage(HelloAck{protocolVersion, "Studio"});
    ASSERT_TRUE(nextSessionEvent(*session).is<Event::Connected>());
    EXPECT_TRUE(secrets->writes().empty());
    session->close();
    // Waits for the first session to be over before the next begins; how it ended is not the point
    // here.
    sessionEnding(*session);

    RawTlsPeer second{tlsIdentity(mac)};
    const auto port = second.listen();
    // From here on the rename that the new name calls for cannot be saved.
    secrets->failWrites("paired-devices", SecurityError::keychain(-25293));
    auto again = *ClientSession::create(network, Endpoint::HostPort{"127.0.0.1", port}, device, trust,
                                        options(ClientSession::Mode::connect), clock.time());
    again->start();
    ASSERT_TRUE(second.acceptTls());
    second.writeMessage(HelloAck{protocolVersion, "Studio (2)"});
    EXPECT_TRUE(nextSessionEvent(*again).is<Event::Connected>());
    // A failed write leaves the entry in memory as it was, so memory and storage still agree, and
    // the session connects all the same.
    EXPECT_EQ(trust->device(mac.fingerprint())->name, "Studio");
    again->close();
    EXPECT_EQ(sessionEnding(*again), CloseReason::local());
}

TEST_F(ClientSessionTest, ConfirmingAPairingOutsidePairingDoesNothing) {
    auto session = connectMode();
    // The session is waiting for a hello answer, so there is no code to accept. The future
    // completes nevertheless.
    session->confirmPairing(true, asio::use_future).get();
    host.writeMessage(HelloAck{protocolVersion, "Studio"});
    ASSERT_TRUE(nextSessionEvent(*session).is<Event::Connected>());
    // Even a refusal is ignored once connected, and does not end the session.
    session->confirmPairing(false, asio::use_future).get();
    session->send(Text{"still here"});
    // This is the first thing to arrive since the hello, so neither answer sent a confirmation.
    EXPECT_EQ(fromSession(), Message(Text{"still here"}));
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
    // After the end the future still has to complete, or this would hang.
    session->confirmPairing(true, asio::use_future).get();
}

TEST_F(ClientSessionTest, SetupTimerEndsASlowHelloAndIsDisarmedOnceConnected) {
    auto slow = connectMode();
    // Sleep moves the clock that the setup timer follows and leaves alone the one the heartbeat
    // uses, so the heartbeat cannot be what ends this session.
    clock.sleep(600s);
    EXPECT_TRUE(logs.contains("Session setup timed out after 600s"));
    EXPECT_EQ(restFromSession(), (std::vector<Message>{Bye{ByeReason::timeout}}));
    const auto reason = sessionEnding(*slow);
    EXPECT_EQ(reason, CloseReason::timedOut());
    EXPECT_TRUE(reason.isTransient());

    RawTlsPeer second{tlsIdentity(mac)};
    const auto port = second.listen();
    auto session = *ClientSession::create(network, Endpoint::HostPort{"127.0.0.1", port}, device, trust,
                                          options(ClientSession::Mode::connect), clock.time());
    session->start();
    ASSERT_TRUE(second.acceptTls());
    second.writeMessage(HelloAck{protocolVersion, "Studio"});
    ASSERT_TRUE(nextSessionEvent(*session).is<Event::Connected>());
    // A timer cancelled by the ack must not fire late.
    clock.sleep(600s);
    // Its arrival shows that the session outlived the full 600 seconds.
    second.writeMessage(Clipboard{"after"});
    EXPECT_EQ(nextSessionEvent(*session), Event{Event::Message{Clipboard{"after"}}});
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

TEST_F(ClientSessionTest, SetupTimerCountsTimeTheMachineSleptThroughAndEndsASilentHost) {
    auto o = options(ClientSession::Mode::connect);
    o.handshakeTimeout = 200ms;
    trustMac("Desk Mac");
    const auto port = host.listen();
    auto session = *ClientSession::create(network, Endpoint::HostPort{"127.0.0.1", port}, device, trust,
                                          std::move(o), clock.time());
    session->start();
    // The host stays silent after TLS; the monotonic clock, which sleep leaves alone, keeps the
    // heartbeat quiet.
    ASSERT_TRUE(host.acceptTls());
    // The timer has to be set before time moves. If the sleep came first, the deadline would be
    // counted from the later reading and the sums below would be wrong.
    ASSERT_TRUE(clock.time()->waitForTimers(Testing::ManualTime::On::continuous, 1));
    // One nanosecond short of the limit, where nothing may happen yet.
    clock.sleep(200ms - 1ns);
    EXPECT_FALSE(logs.containsFragment("timed out"));
    // This brings the total to 200 ms exactly, so the timer has to fire at its limit and not only
    // after it.
    clock.sleep(1ns);
    EXPECT_EQ(sessionEnding(*session), CloseReason::timedOut());
    EXPECT_TRUE(logs.contains("Session setup timed out after 200ms"));
}

// ------------------------------------------------------------------ pair mode

TEST_F(ClientSessionTest, PairsWhenTheUserAcceptsFirstThenConnects) {
    std::string code;
    auto session = pairedUpToCode(code);
    EXPECT_EQ(code.size(), 6U);
    // Showing the code grants nothing; the trust comes with the confirmations from both sides.
    EXPECT_FALSE(trust->isTrusted(mac.fingerprint()));

    session->confirmPairing(true, asio::use_future).get();
    EXPECT_EQ(fromSession(), Message(PairConfirm{true}));
    // The host has not confirmed yet: nothing is stored and nothing announced.
    EXPECT_FALSE(session->events().tryNext().has_value());
    EXPECT_FALSE(trust->isTrusted(mac.fingerprint()));

    host.writeMessage(PairConfirm{true});
    const auto paired = nextSessionEvent(*session);
    ASSERT_TRUE(paired.is<Event::Paired>()) << paired.toString();
    const auto& stored = paired.get<Event::Paired>()->device;
    EXPECT_EQ(stored.fingerprint, mac.fingerprint());
    EXPECT_EQ(stored.name, "Desk Mac");
    // The date comes from the clock handed to the session and not from the machine, so it can be
    // compared exactly.
    EXPECT_EQ(stored.pairedAt, referenceSeconds(clock.time()->wallNow()));
    EXPECT_EQ(trust->device(mac.fingerprint()), stored);
    EXPECT_TRUE(logs.containsFragment("Paired with "));

    // The hello follows on the same connection; pairing needs no second one.
    EXPECT_EQ(fromSession(), Message(hello));
    host.writeMessage(HelloAck{protocolVersion, "Studio"});
    EXPECT_EQ(nextSessionEvent(*session), (Event{Event::Connected{HelloAck{protocolVersion, "Studio"}, mac.fingerprint()}}));
    EXPECT_EQ(trust->device(mac.fingerprint())->name, "Studio");
    // The rename that came with the hello answer left the pairing date alone.
    EXPECT_EQ(trust->device(mac.fingerprint())->pairedAt, stored.pairedAt);
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

TEST_F(ClientSessionTest, PairsWhenTheHostConfirmsFirst) {
    std::string code;
    auto session = pairedUpToCode(code);
    // Not waited for, so it may reach the session just before or just after the user's answer.
    // Both orders have to lead to the same result.
    host.writeMessage(PairConfirm{true});
    // The host's word alone stores nothing; the user's answer completes the pairing.
    session->confirmPairing(true, asio::use_future).get();
    const auto paired = nextSessionEvent(*session);
    ASSERT_TRUE(paired.is<Event::Paired>()) << paired.toString();
    // The confirmation still goes out first although the host's was there already. The host needs
    // it before it can take the hello.
    EXPECT_EQ(fromSession(), Message(PairConfirm{true}));
    EXPECT_EQ(fromSession(), Message(hello));
    EXPECT_TRUE(trust->isTrusted(mac.fingerprint()));
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

TEST_F(ClientSessionTest, WhileTheUsersAnswerIsBeingStoredTheHostIsHeardAfterIt) {
    std::string code;
    auto session = pairedUpToCode(code);
    // Holds the store's write at a known point, so the test can look at the session while the
    // pairing is half saved.
    WriteGate gate;
    secrets->beforeWrite = [&gate](std::string_view) { gate.pass(); };
    host.writeMessage(PairConfirm{true});
    // The ping is answered after the confirmation was handed to the session, so once its pong
    // is back, the session has the host's confirmation before the user's answer.
    host.writeMessage(Ping{5, 5});
    std::optional<Message> reply;
    // Skips the session's own ping and whatever else comes first, until the pong with the same
    // values is back.
    do {
        reply = host.readMessage();
    } while (reply && *reply != Message(Pong{Ping{5, 5}}));
    ASSERT_TRUE(reply);

    // The future is kept and not waited for here: it completes only after the write, which is
    // stuck until the gate opens.
    auto answered = session->confirmPairing(true, asio::use_future);
    // Returns once one write is being held, so everything below happens in the middle of the
    // store.
    ASSERT_TRUE(gate.holds(1));
    // The confirmation went out before the store began, and the host may answer at once; what
    // it says waits until the store is done.
    EXPECT_EQ(fromSession(), Message(PairConfirm{true}));
    // Gives the name the host is already stored under, so no rename follows and no further write
    // is needed. If the session took this in at once, it would arrive during pairing, where a
    // hello answer is a fault.
    host.writeMessage(HelloAck{protocolVersion, "Desk Mac"});
    EXPECT_FALSE(session->events().tryNext().has_value());
    gate.open();
    answered.get();
    // Paired still comes before connected, although the answer to the hello was sent before the
    // store was done.
    EXPECT_TRUE(nextSessionEvent(*session).is<Event::Paired>());
    EXPECT_EQ(nextSessionEvent(*session), (Event{Event::Connected{HelloAck{protocolVersion, "Desk Mac"},
                                                                   mac.fingerprint()}}));
    EXPECT_EQ(fromSession(), Message(hello));
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

TEST_F(ClientSessionTest, AcceptingTwiceConfirmsTwiceAndAnEarlyAnswerIsIgnored) {
    std::string code;
    // Runs between the exchange of nonces and the host's reveal, when the session cannot have
    // worked out a code.
    auto session = pairedUpToCode(code, [](ClientSession& early) {
        // No code is shown yet: an answer now means nothing.
        early.confirmPairing(true, asio::use_future).get();
    });

    session->confirmPairing(true, asio::use_future).get();
    // A second acceptance is sent again and does no harm; the host has not confirmed yet, so the
    // pairing is still open.
    session->confirmPairing(true, asio::use_future).get();
    host.writeMessage(PairConfirm{true});
    ASSERT_TRUE(nextSessionEvent(*session).is<Event::Paired>());
    // Two confirmations for the two later answers, then the hello. A third would have shown that
    // the early answer was not ignored.
    EXPECT_EQ(fromSession(), Message(PairConfirm{true}));
    EXPECT_EQ(fromSession(), Message(PairConfirm{true}));
    EXPECT_EQ(fromSession(), Message(hello));
    session->close();
    sessionEnding(*session);
}

TEST_F(ClientSessionTest, TheUserDecliningEndsWithoutAConfirmation) {
    std::string code;
    auto session = pairedUpToCode(code);
    session->confirmPairing(false, asio::use_future).get();
    // The refusal travels as a bye and not as a confirmation holding false.
    EXPECT_EQ(restFromSession(), (std::vector<Message>{Bye{ByeReason::pairingRejected}}));
    const auto reason = sessionEnding(*session);
    // The decision was made on this side, so the session reports a local end even though the bye
    // it sent names a rejection.
    EXPECT_EQ(reason, CloseReason::local());
    EXPECT_EQ(pairingMessage(reason), "Pairing didn't complete.");
    EXPECT_FALSE(trust->isTrusted(mac.fingerprint()));
    // Answers after the end change nothing.
    session->confirmPairing(true, asio::use_future).get();
}

TEST_F(ClientSessionTest, TheHostDecliningEndsWithoutABye) {
    std::string code;
    auto session = pairedUpToCode(code);
    session->confirmPairing(true, asio::use_future).get();
    EXPECT_EQ(fromSession(), Message(PairConfirm{true}));
    host.writeMessage(PairConfirm{false});
    // The host has already turned the pairing down, so there is nothing left to tell it and the
    // stream just ends.
    EXPECT_TRUE(restFromSession().empty());
    const auto reason = sessionEnding(*session);
    // A confirmation holding false is reported just like a bye with the same meaning, so the texts
    // need only one case for both.
    EXPECT_EQ(reason, CloseReason::peerSaidBye(ByeReason::pairingRejected));
    EXPECT_EQ(pairingMessage(reason), "Pairing was cancelled on the computer.");
    EXPECT_TRUE(meansNotPaired(reason));
    EXPECT_FALSE(trust->isTrusted(mac.fingerprint()));
}

TEST_F(ClientSessionTest, AHostThatCannotBeStoredEndsThePairing) {
    std::string code;
    auto session = pairedUpToCode(code);
    // Set only after the code is shown, so the exchange goes well and the saving alone fails.
    secrets->failWrites("paired-devices", SecurityError::keychain(-25293));
    session->confirmPairing(true, asio::use_future).get();
    host.writeMessage(PairConfirm{true});
    // The confirmation leaves before the store is tried, so it can't be taken back when the write
    // fails. The bye that follows tells the host not to count on the pairing.
    EXPECT_EQ(restFromSession(), (std::vector<Message>{PairConfirm{true}, Bye{ByeReason::pairingRejected}}));
    const auto reason = sessionEnding(*session);
    // The reason holds the store's own error in words, which makes it more than a plain rejection.
    EXPECT_EQ(reason, CloseReason::failed("Couldn't save pairing: secretService(-25293)"));
    EXPECT_FALSE(trust->isTrusted(mac.fingerprint()));
}

TEST_F(ClientSessionTest, ThePairingTimerEndsAPairingThatTakesTooLong) {
    std::string code;
    auto session = pairedUpToCode(code);
    // Nobody has answered the code; the session's time for pairing runs out with it still showing.
    clock.sleep(600s);
    EXPECT_EQ(restFromSession(), (std::vector<Message>{Bye{ByeReason::timeout}}));
    const auto reason = sessionEnding(*session);
    EXPECT_EQ(reason, CloseReason::timedOut());
    EXPECT_EQ(pairingMessage(reason), "Pairing timed out.");
}

// What a host says out of turn, or falsely, during pairing. Each script starts right after the
// session's pair request and returns once the host has said its piece.
struct PairingFault {
    std::string label;
    // Gets the peer, the host's side of the exchange and a way to read the session's messages
    // without heartbeats.
    std::function<void(RawTlsPeer&, HostPairing&, const std::function<std::optional<Message>()>&)> script;
    // The text inside the invalidValue error, which tells the faults apart; the user reads the
    // same sentence for all of them.
    std::string error;
    // Absent where the session writes no line of its own that the test should look for.
    std::optional<std::string> log;
};

class ClientSessionPairingFaultTest : public ClientSessionTest,
                                      public ::testing::WithParamInterface<PairingFault> {};

TEST_P(ClientSessionPairingFaultTest, EndsWithTheFaultNamedAndNothingStored) {
    auto session = begin(options(ClientSession::Mode::pair));
    EXPECT_EQ(fromSession(), Message(PairRequest{hello.deviceName}));
    auto exchange = hostExchange();
    // The scripts are free functions and can't call the fixture's protected reader, so it is
    // handed to them.
    GetParam().script(host, exchange, [this] { return fromSession(); });

    std::vector<Message> sent;
    for (auto& m : restFromSession()) {
        // Some scripts stop before reading the client's nonce, so it may still be in the stream.
        // It is no part of how the session ends.
        if (!m.is<PairNonce>()) {
            sent.push_back(std::move(m));
        }
    }
    EXPECT_EQ(sent, (std::vector<Message>{Bye{ByeReason::protocolError}}));
    auto events = restOfEvents(*session);
    ASSERT_FALSE(events.empty());
    const auto reason = events.back().get<Event::Disconnected>()->reason;
    events.pop_back();
    // Faults that come after the reveal leave a code event behind. Anything else here, above all
    // paired, would mean the session had gone too far.
    for (const auto& e : events) {
        EXPECT_TRUE(e.is<Event::PairingCode>()) << e.toString();
    }
    EXPECT_EQ(reason, CloseReason::protocolError(ProtocolError::invalidValue(GetParam().error)));
    EXPECT_EQ(pairingMessage(reason),
              "Pairing failed a security check. Someone may be interfering with your network.");
    if (GetParam().log) {
        EXPECT_TRUE(logs.contains(*GetParam().log));
    }
    EXPECT_FALSE(trust->isTrusted(mac.fingerprint()));
}

using Reader = std::function<std::optional<Message>()>;

// Plays the host's first turn. Reading the nonce makes sure the session has accepted the
// commitment before the script goes on.
void commitAndTakeNonce(RawTlsPeer& host, HostPairing& exchange, const Reader& read) {
    host.writeMessage(PairCommit{exchange.commitment()});
    const auto nonce = read();
    ASSERT_TRUE(nonce && nonce->is<PairNonce>());
}

// Completes an honest exchange, so the next message meets a session that is already showing its
// code.
void revealCode(RawTlsPeer& host, HostPairing& exchange, const Reader& read) {
    commitAndTakeNonce(host, exchange, read);
    host.writeMessage(PairReveal{exchange.nonce});
}

// Shared by the cases with a bad reveal, which all log this line even where the error itself says
// something else.
const std::string interception = "Pairing commitment check failed: possible interception";

// The faults run through the stages of the exchange: before the commitment, between commitment and
// reveal, and after the code. What is allowed changes at each, so the same message can fail for
// different reasons.
INSTANTIATE_TEST_SUITE_P(
    HostFaults, ClientSessionPairingFaultTest,
    ::testing::Values(
        PairingFault{"nonceFromHost",
                     [](RawTlsPeer& h, HostPairing&, const Reader&) { h.writeMessage(PairNonce{Bytes(32, 7)}); },
                     "unexpected pairNonce", std::nullopt},
        PairingFault{"secondCommitment",
                     [](RawTlsPeer& h, HostPairing& x, const Reader& read) {
                         commitAndTakeNonce(h, x, read);
                         // The very same commitment as before, so it is refused for being the
                         // second and not for what it holds.
                         h.writeMessage(PairCommit{x.commitment()});
                     },
                     "second pairing commitment",
                     "Rejected pairing commitment: invalidValue(\"second pairing commitment\")"},
        PairingFault{"shortCommitment",
                     [](RawTlsPeer& h, HostPairing&, const Reader&) { h.writeMessage(PairCommit{Bytes(31, 1)}); },
                     "pairing commitment of 31 bytes",
                     "Rejected pairing commitment: invalidValue(\"pairing commitment of 31 bytes\")"},
        PairingFault{"revealBeforeCommitment",
                     [](RawTlsPeer& h, HostPairing& x, const Reader&) { h.writeMessage(PairReveal{x.nonce}); },
                     "pairing reveal does not match commitment", interception},
        PairingFault{"revealOfAnotherNonce",
                     [](RawTlsPeer& h, HostPairing& x, const Reader& read) {
                         commitAndTakeNonce(h, x, read);
                         // A fresh nonce of the right length, which leaves only the comparison
                         // with the commitment to catch it.
                         h.writeMessage(PairReveal{makePairingNonce()});
                     },
                     "pairing reveal does not match commitment", interception},
        PairingFault{"shortReveal",
                     [](RawTlsPeer& h, HostPairing& x, const Reader& read) {
                         commitAndTakeNonce(h, x, read);
                         // The first 16 bytes of the true nonce. The error names the length, so
                         // that is found before the commitment is compared.
                         h.writeMessage(PairReveal{Bytes(x.nonce.begin(), x.nonce.begin() + 16)});
                     },
                     "pairing nonce of 16 bytes", interception},
        PairingFault{"helloAckWhilePairing",
                     [](RawTlsPeer& h, HostPairing&, const Reader&) {
                         // The same answer would connect a session in connect mode; while pairing
                         // it must not serve as a way around the code.
                         h.writeMessage(HelloAck{protocolVersion, "Studio"});
                     },
                     "unexpected helloAck", std::nullopt},
        PairingFault{"confirmBeforeCode",
                     [](RawTlsPeer& h, HostPairing& x, const Reader& read) {
                         commitAndTakeNonce(h, x, read);
                         // The host agrees before it has revealed its nonce, when no code exists
                         // that its user could have compared.
                         h.writeMessage(PairConfirm{true});
                     },
                     "unexpected pairConfirm", std::nullopt},
        PairingFault{"commitmentAfterCode",
                     [](RawTlsPeer& h, HostPairing& x, const Reader& read) {
                         revealCode(h, x, read);
                         // Also a second commitment, but the error is a different one from the
                         // case further up: once the code is shown, no commitment is expected at
                         // all.
                         h.writeMessage(PairCommit{x.commitment()});
                     },
                     "unexpected pairCommit", std::nullopt},
        PairingFault{"revealAfterCode",
                     [](RawTlsPeer& h, HostPairing& x, const Reader& read) {
                         revealCode(h, x, read);
                         // Even the correct nonce is refused the second time, because the code on
                         // screen is already settled.
                         h.writeMessage(PairReveal{x.nonce});
                     },
                     "unexpected pairReveal", std::nullopt},
        PairingFault{"pairRequestFromHost",
                     [](RawTlsPeer& h, HostPairing&, const Reader&) { h.writeMessage(PairRequest{"Studio"}); },
                     "unexpected pairRequest", std::nullopt}),
    [](const ::testing::TestParamInfo<PairingFault>& info) { return info.param.label; });

}  // namespace
