// The client session against the real host server, both over TLS on loopback: pairing with
// the same code on both sides, reconnecting as a paired device, traffic both ways, and the
// endings a user reads about.

#include <optional>
#include <string>
#include <vector>

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "Tessalink/Client/ClientSession.hpp"
#include "Tessalink/Client/HostBrowser.hpp"
#include "Tessalink/Client/SessionTexts.hpp"
#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Host/HostServer.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Security/InMemorySecretStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "tests/support/AvahiNamespace.hpp"
#include "tests/support/ClientSessionWait.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/TestIdentity.hpp"
#include "tests/support/StreamWait.hpp"

namespace Tessalink {
// Plays a whole client and a whole host against each other in one process and checks both ends'
// event streams. The fixture starts the server before a test, opens sessions towards its port and
// pairs a device by letting both users accept. Each read takes one event off its stream, so the
// order matters: pair() takes the code from both sides, and the test goes on from there with
// paired, then connected on the client and session started on the host. The discovery fixture
// reaches the same server through its advertisement, which needs an Avahi daemon running first.
inline void PrintTo(const HostServerEvent& event, std::ostream* os) { *os << event.toString(); }
}  // namespace Tessalink

using namespace Tessalink;
using namespace Tessalink::Testing;
using namespace std::chrono_literals;
using Event = ClientSessionEvent;

namespace {

// Every call builds a store over fresh secrets of its own, so two tablets in one test share no
// trust.
std::shared_ptr<TrustStore> emptyTrust() { return *TrustStore::open(std::make_shared<InMemorySecretStore>()); }

/// One client device: its identity, what it trusts, and the hello it sends.
struct Tablet {
    // The one name serves both the identity and the hello; pair() later expects the host to show
    // it as the device's name.
    explicit Tablet(std::string name) : identity(makeIdentity(name)), hello{protocolVersion, name, 1180, 820, 2} {}

    DeviceIdentity identity;
    // Empty at first, so a connect needs either a pairing or an entry added by hand before it.
    std::shared_ptr<TrustStore> trust = emptyTrust();
    // open() copies this into the session's options, so a test that wants a different hello has to
    // change it before opening.
    Hello hello;
};

class ClientSessionEndToEndTest : public ::testing::Test {
protected:
    ClientSessionEndToEndTest() = default;
    // The bench takes its options when it is built, before SetUp runs, so a derived fixture has to
    // pass them through the constructor.
    explicit ClientSessionEndToEndTest(HostBench::Options options) : bench(options) {}

    // Zero means the server did not start. A fatal failure in SetUp makes googletest skip the test
    // body, so no test runs against a host that isn't there.
    void SetUp() override { ASSERT_NE(bench.start(), 0); }

    /// A started session to the bench's host, at 127.0.0.1 unless `endpoint` says otherwise.
    std::shared_ptr<ClientSession> open(Tablet& tablet, ClientSession::Mode mode,
                                        std::optional<Endpoint> endpoint = std::nullopt) {
        ClientSession::Options options;
        options.mode = mode;
        options.hello = tablet.hello;
        options.hostLabel = "Desk Mac";
        // Both limits lie ten minutes ahead on a clock these tests leave alone, so a setup timeout
        // cannot be what ends a session here.
        options.handshakeTimeout = 600s;
        options.pairingTimeout = 600s;
        // The bench's clocks stand still: heartbeats send their first ping only, and never
        // time out.
        auto session = ClientSession::create(bench.network, endpoint.value_or(Endpoint::hostPort("127.0.0.1", bench.port)),
                                             tablet.identity, tablet.trust, std::move(options),
                                             bench.clientClock.time());
        EXPECT_TRUE(session.has_value());
        (*session)->start();
        // The session is already running when the caller gets it; its first events may be waiting
        // in the stream by then.
        return std::move(*session);
    }

    /// The server's next event, round-trip times aside.
    HostServerEvent nextHostEvent() {
        // Round-trip reports can fall between any two other events, so leaving them in would make
        // the expected order depend on timing.
        while (auto event = bench.nextEvent()) {
            if (!event->is<HostServerEvent::Rtt>()) {
                return *event;
            }
        }
        ADD_FAILURE() << "the host server said nothing more";
        // The caller needs some event back, so it gets one that no test expects. Its own check
        // then fails too and prints this one.
        return HostServerEvent{HostServerEvent::ListenerFailed{"nothing"}};
    }

    /// Pairs `tablet` through the real exchange, both users accepting; returns the session,
    /// which goes on to connect.
    std::shared_ptr<ClientSession> pair(Tablet& tablet, std::optional<Endpoint> endpoint = std::nullopt) {
        // This has to come before the session asks: with the window shut the host turns the
        // request away, as PairingWhileTheMacIsNotAcceptingIsExplained shows.
        bench.server->pairingWindow()->open(120s);
        auto session = open(tablet, ClientSession::Mode::pair, std::move(endpoint));
        // Both codes are read before either side answers, because an answer counts only once a
        // code is shown.
        const auto shown = nextSessionEventBesidesRtt(*session);
        const auto hostShown = nextHostEvent();
        EXPECT_TRUE(shown.is<Event::PairingCode>()) << shown.toString();
        EXPECT_TRUE(hostShown.is<HostServerEvent::PairingCode>()) << hostShown.toString();
        // The expectations above let the function run on, since a fatal assertion cannot be used
        // where a value is returned. The kinds are therefore tested again before get() is
        // dereferenced.
        if (shown.is<Event::PairingCode>() && hostShown.is<HostServerEvent::PairingCode>()) {
            // The two users compare these.
            EXPECT_EQ(shown.get<Event::PairingCode>()->code, hostShown.get<HostServerEvent::PairingCode>()->code);
            // The client sends this name in its pair request, ahead of any hello.
            EXPECT_EQ(hostShown.get<HostServerEvent::PairingCode>()->deviceName, tablet.hello.deviceName);
            EXPECT_EQ(hostShown.get<HostServerEvent::PairingCode>()->device, tablet.identity.fingerprint());
        }
        // The host's answer is given first and not waited for, while the client's is waited for
        // through the future. Pairing needs both. The paired events are left unread on both
        // streams for the test to check.
        bench.server->confirmPairing(true);
        session->confirmPairing(true, asio::use_future).get();
        return session;
    }

    HostBench bench;  // the real server on loopback; outlives every session of a test
    // Bound to a member of the bench, so it has to stay declared below it.
    const DeviceIdentity& mac = bench.identity;
    // Has to match the name the bench's server puts in its hello answer, because the tests compare
    // whole connected events against it.
    const std::string hostName = "Test Host";
};

// One tablet opens two sessions in a row. The second works only because the first left trust
// behind on both sides.
TEST_F(ClientSessionEndToEndTest, PairsThenReconnectsAsAPairedDeviceAndTalksBothWays) {
    Tablet tablet("Ana's iPad");
    auto session = pair(tablet);

    const auto paired = nextSessionEventBesidesRtt(*session);
    ASSERT_TRUE(paired.is<Event::Paired>()) << paired.toString();
    EXPECT_EQ(paired.get<Event::Paired>()->device.fingerprint, mac.fingerprint());
    // The host's own name comes later, with its hello answer, so until then the stored name is the
    // label given in the options.
    EXPECT_EQ(paired.get<Event::Paired>()->device.name, "Desk Mac");
    const auto hostPaired = nextHostEvent();
    ASSERT_TRUE(hostPaired.is<HostServerEvent::Paired>()) << hostPaired.toString();
    EXPECT_EQ(hostPaired.get<HostServerEvent::Paired>()->device.fingerprint, tablet.identity.fingerprint());

    // Kept as a value because the second session must report exactly the same event without
    // pairing.
    const Event connected{Event::Connected{HelloAck{protocolVersion, hostName}, mac.fingerprint()}};
    EXPECT_EQ(nextSessionEventBesidesRtt(*session), connected);
    const auto started = nextHostEvent();
    ASSERT_TRUE(started.is<HostServerEvent::SessionStarted>()) << started.toString();
    EXPECT_EQ(started.get<HostServerEvent::SessionStarted>()->hello, tablet.hello);
    // The host is now listed under its own name, still with the date it was paired.
    EXPECT_EQ(tablet.trust->device(mac.fingerprint()),
              (PairedDevice{mac.fingerprint(), hostName, paired.get<Event::Paired>()->device.pairedAt}));
    // The window was opened for 120 seconds, yet one finished pairing has already shut it.
    EXPECT_FALSE(bench.server->pairingWindow()->isOpen());

    session->close();
    // The same ending looks different from each side: local for the one that closed, a normal bye
    // for the host that received it.
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
    EXPECT_EQ(nextHostEvent(), HostServerEvent{HostServerEvent::SessionEnded{CloseReason::peerSaidBye(ByeReason::normal)}});

    // The second time the devices know each other: no pairing, straight to the hello.
    auto again = open(tablet, ClientSession::Mode::connect);
    EXPECT_EQ(nextSessionEventBesidesRtt(*again), connected);
    ASSERT_TRUE(nextHostEvent().is<HostServerEvent::SessionStarted>());

    const DisplayList displays{{DisplayInfo{1, "Built-in", 3024, 1964, 2}}};
    ASSERT_TRUE(bench.server->outbound()->send(displays));
    EXPECT_EQ(nextSessionEventBesidesRtt(*again), Event{Event::Message{displays}});

    again->send(Clipboard{"from the iPad"});
    EXPECT_EQ(nextHostEvent(), HostServerEvent{HostServerEvent::Message{Clipboard{"from the iPad"}}});
    const KeyEvent key{4, true, KeyModifiers{KeyModifiers::command}};
    again->send(key);
    // Key events go to the bench's inputs and not to the event stream, so there is nothing to wait
    // for directly. The clipboard sent behind the key marks the spot: once it has arrived, the key
    // before it has been handled.
    again->send(Clipboard{"after the key"});
    EXPECT_EQ(nextHostEvent(), HostServerEvent{HostServerEvent::Message{Clipboard{"after the key"}}});
    EXPECT_EQ(bench.inputs(), (std::vector<Message>{key}));

    bench.server->endSession(ByeReason::normal);
    const auto reason = sessionEnding(*again);
    EXPECT_EQ(reason, CloseReason::peerSaidBye(ByeReason::normal));
    EXPECT_EQ(userMessage(reason), "The computer ended the session.");
    // An ending the host chose is not transient, unlike the busy answer a second device gets.
    EXPECT_FALSE(reason.isTransient());
}

TEST_F(ClientSessionEndToEndTest, ARevokedDeviceIsToldToPairAgain) {
    Tablet tablet("Ana's iPad");
    auto session = pair(tablet);
    // Both events are read first so that the revocation hits an established session and not one
    // still being set up.
    ASSERT_TRUE(nextSessionEventBesidesRtt(*session).is<Event::Paired>());
    ASSERT_TRUE(nextSessionEventBesidesRtt(*session).is<Event::Connected>());

    bench.server->revoke(tablet.identity.fingerprint());
    const auto reason = sessionEnding(*session);
    EXPECT_EQ(reason, CloseReason::peerSaidBye(ByeReason::revoked));
    EXPECT_EQ(userMessage(reason), "This iPad's pairing was revoked on the computer. Pair again to connect.");
    // The text asks the user to pair again, yet this does not count as not paired. An untrusted
    // host or a declined pairing does.
    EXPECT_FALSE(meansNotPaired(reason));
    EXPECT_FALSE(reason.isTransient());
}

TEST_F(ClientSessionEndToEndTest, ASecondDeviceFindsTheHostBusy) {
    Tablet first("Ana's iPad");
    auto session = pair(first);
    ASSERT_TRUE(nextSessionEventBesidesRtt(*session).is<Event::Paired>());
    ASSERT_TRUE(nextSessionEventBesidesRtt(*session).is<Event::Connected>());

    // Paired before, so the host lets its TLS through and then finds the slot taken.
    Tablet second("Ben's iPad");
    // Trust is written straight into both stores, which stands in for a pairing. Each side needs
    // the other's fingerprint, or TLS would fail before the host could answer busy.
    ASSERT_TRUE(second.trust->add(PairedDevice{mac.fingerprint(), hostName, 10}, asio::use_future).get().has_value());
    ASSERT_TRUE(bench.trust->add(PairedDevice{second.identity.fingerprint(), "Ben's iPad", 10}, asio::use_future).get().has_value());
    auto other = open(second, ClientSession::Mode::connect);
    const auto reason = sessionEnding(*other);
    EXPECT_EQ(reason, CloseReason::peerSaidBye(ByeReason::busy));
    EXPECT_EQ(userMessage(reason), "Another device is already connected to this computer.");
    EXPECT_TRUE(reason.isTransient());

    // The first session is untouched.
    session->send(Clipboard{"still here"});
    bool seen = false;
    // This test has read no host events since pair(), so paired and session started are still
    // queued ahead of the clipboard and are passed over. A session ended among them would mean the
    // newcomer had pushed the first device out.
    while (!seen) {
        const auto e = nextHostEvent();
        seen = e == HostServerEvent{HostServerEvent::Message{Clipboard{"still here"}}};
        ASSERT_FALSE(e.is<HostServerEvent::SessionEnded>()) << e.toString();
    }
    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

TEST_F(ClientSessionEndToEndTest, AHostOnAnotherProtocolVersionIsExplained) {
    Tablet tablet("Ana's iPad");
    // With trust on both sides, TLS goes through and the version is the first thing left to
    // disagree on.
    ASSERT_TRUE(tablet.trust->add(PairedDevice{mac.fingerprint(), hostName, 10}, asio::use_future).get().has_value());
    ASSERT_TRUE(bench.trust->add(PairedDevice{tablet.identity.fingerprint(), "Ana's iPad", 10}, asio::use_future).get().has_value());
    // This client speaks a version the host does not.
    tablet.hello.protocolVersion = protocolVersion + 1;
    auto session = open(tablet, ClientSession::Mode::connect);
    const auto reason = sessionEnding(*session);
    EXPECT_EQ(reason, CloseReason::peerSaidBye(ByeReason::versionMismatch));
    EXPECT_TRUE(reason.isVersionMismatch());
    // A bye carries no version number, so the text can't say which side is newer. When the client
    // itself sees the host's version, it can, as ClientSessionVersionTest checks.
    EXPECT_EQ(userMessage(reason), "This computer runs a different version of Pelmaris. Update Pelmaris on both devices.");
}

TEST_F(ClientSessionEndToEndTest, TheMacUserDecliningCancelsThePairing) {
    Tablet tablet("Ana's iPad");
    bench.server->pairingWindow()->open(120s);
    auto session = open(tablet, ClientSession::Mode::pair);
    ASSERT_TRUE(nextSessionEventBesidesRtt(*session).is<Event::PairingCode>());
    ASSERT_TRUE(nextHostEvent().is<HostServerEvent::PairingCode>());
    // Only the host answers here. Its refusal is enough to end the pairing while the client's user
    // is still looking at the code.
    bench.server->confirmPairing(false);
    const auto reason = sessionEnding(*session);
    EXPECT_EQ(reason, CloseReason::peerSaidBye(ByeReason::pairingRejected));
    EXPECT_EQ(pairingMessage(reason), "Pairing was cancelled on the computer.");
    EXPECT_FALSE(tablet.trust->isTrusted(mac.fingerprint()));
}

TEST_F(ClientSessionEndToEndTest, PairingWhileTheMacIsNotAcceptingIsExplained) {
    Tablet tablet("Ana's iPad");
    // The pairing window was not opened, and a fresh server starts with it shut.
    auto session = open(tablet, ClientSession::Mode::pair);
    const auto reason = sessionEnding(*session);
    EXPECT_EQ(pairingMessage(reason),
              "The computer isn't accepting new iPads. In the Pelmaris menu on the computer, choose Pair New iPad…, then try "
              "again.")
        << reason.toString();
    EXPECT_TRUE(reason.isTransient());
    EXPECT_FALSE(tablet.trust->isTrusted(mac.fingerprint()));
}

// The way a user reaches a host: the host advertises itself, the client browses, picks it by
// the hint of its fingerprint and pairs with it there, then says hello.
class ClientSessionDiscoveryTest : public ClientSessionEndToEndTest {
protected:
    ClientSessionDiscoveryTest() : ClientSessionEndToEndTest(advertised()) {}

    // Static because it runs before the base class is built, when no member may be used yet.
    static HostBench::Options advertised() {
        HostBench::Options options;
        options.advertise = true;
        return options;
    }

    void SetUp() override {
        // The daemon comes first: the server starts advertising as soon as it listens.
        world = startAvahiNamespaceForTest();
        if (!world) {
            return;
        }
        ClientSessionEndToEndTest::SetUp();
    }

    // Has to last as long as anything advertises or browses. As a member of the derived class it
    // is destroyed before the bench.
    std::unique_ptr<AvahiNamespace> world;
};

TEST_F(ClientSessionDiscoveryTest, PairsWithAHostFoundByBrowsingAndSaysHello) {
    HostBrowser browser;
    browser.start();
    const std::string hint = mac.fingerprint().shortHex();
    // The browser publishes a new list whenever its findings change, and early ones may not have
    // the host yet, so lists are read until one holds the hint.
    const auto hosts = readUntil(*browser.hosts(), [&](const HostBrowser::HostList& list) {
        return hostWithFingerprintHint(list, hint).has_value();
    });
    ASSERT_TRUE(hosts.has_value()) << world->logText();
    // A copy of the entry, so its endpoint stays usable after the browser has stopped.
    const DiscoveredHost host = *hostWithFingerprintHint(*hosts, hint);
    EXPECT_EQ(host.compatibility(), DiscoveredHost::Compatibility::compatible);
    // The session has to be given a service and not an address, or the check of its endpoint at
    // the end would prove nothing.
    ASSERT_NE(host.endpoint.get<Endpoint::Service>(), nullptr) << host.endpoint.description();
    browser.stop();

    Tablet tablet("Ana's iPad");
    auto session = pair(tablet, host.endpoint);
    const auto paired = nextSessionEventBesidesRtt(*session);
    ASSERT_TRUE(paired.is<Event::Paired>()) << paired.toString();
    EXPECT_EQ(paired.get<Event::Paired>()->device.fingerprint, mac.fingerprint());
    ASSERT_TRUE(nextHostEvent().is<HostServerEvent::Paired>());

    EXPECT_EQ(nextSessionEventBesidesRtt(*session),
              (Event{Event::Connected{HelloAck{protocolVersion, hostName}, mac.fingerprint()}}));
    const auto started = nextHostEvent();
    ASSERT_TRUE(started.is<HostServerEvent::SessionStarted>()) << started.toString();
    EXPECT_EQ(started.get<HostServerEvent::SessionStarted>()->hello, tablet.hello);
    // The service led to the host's address.
    EXPECT_EQ(session->endpoint(), Endpoint::hostPort("127.0.0.1", bench.port));

    session->close();
    EXPECT_EQ(sessionEnding(*session), CloseReason::local());
}

}  // namespace
