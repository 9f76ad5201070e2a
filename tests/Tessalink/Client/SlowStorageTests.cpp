// A secret store that takes its time (a keyring waiting to be unlocked) must never hold up
// the one network thread: while a pairing and a revocation wait for their writes, a session
// on the same thread keeps streaming with its heartbeat answered on time, and both ends of the
// pairing come to the same outcome.

#include <future>

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "Tessalink/Client/ClientSession.hpp"
#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Host/HostServer.hpp"
#include "tests/support/ClientSessionWait.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/StreamWait.hpp"
#include "tests/support/WriteGate.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;
using namespace std::chrono_literals;

namespace {

/// The next event other than a round-trip time.
std::optional<HostServerEvent> nextBesidesRtt(HostServer& server) {
    while (true) {
        auto read = readNext(server.events(), 30s);
        if (read.outcome != StreamRead::element) {
            return std::nullopt;
        }
        if (!read.value->is<HostServerEvent::Rtt>()) {
            return read.value;
        }
    }
}

class SlowStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(bench.start(), 0);
        bench.trustDevice(streamingIdentity, "Streaming iPad");
        streaming = bench.establish(streamingIdentity, "Streaming iPad");

        // A second host in the same process, on the same network thread, for the tablet to pair
        // with while the first host streams.
        secondTrust = *TrustStore::open(secondSecrets);
        HostServer::Settings settings{"Second Mac", ListenerOptions{0, false, true}, 600s, 600s, nullptr,
                                      bench.hostClock.time()};
        second = *HostServer::make(bench.network, secondIdentity, secondTrust, std::move(settings));
        second->start();
        auto listening = readNext(second->events(), 30s);
        ASSERT_TRUE(listening.value && listening.value->is<HostServerEvent::Listening>());
        secondPort = listening.value->get<HostServerEvent::Listening>()->port;

        secondSecrets->beforeWrite = [this](std::string_view) { hostGate.pass(); };
        tabletSecrets->beforeWrite = [this](std::string_view) { tabletGate.pass(); };
    }

    void TearDown() override {
        hostGate.open();
        tabletGate.open();
        if (tablet) {
            tablet->close();
            while (readNext(tablet->events(), 30s).outcome == StreamRead::element) {
            }
        }
        if (second) {
            second->stop();
            while (readNext(second->events(), 30s).outcome == StreamRead::element) {
            }
        }
    }

    /// Three seconds on every clock, a second at a time, with the streaming session carrying
    /// a frame and completing a heartbeat round trip each way in every one of them.
    void streamThroughThreeSeconds() {
        for (int second = 1; second <= 3; ++second) {
            SCOPED_TRACE(second);
            bench.hostClock.advance(1s);
            bench.clientClock.advance(1s);
            const Message frame(VideoFrame{static_cast<std::uint64_t>(second), false, 0, 0, Bytes(20'000, 0x3C)});
            ASSERT_TRUE(bench.server->outbound()->send(frame));
            EXPECT_EQ(streaming->nextMessage(), frame);
            EXPECT_TRUE(streaming->waitForRtt()) << "the device's ping went unanswered";
            EXPECT_TRUE(bench.expectEvent<HostServerEvent::Rtt>()) << "the host's ping went unanswered";
        }
    }

    HostBench bench;
    DeviceIdentity streamingIdentity = makeIdentity("Streaming iPad");
    std::unique_ptr<TestDevice> streaming;

    WriteGate hostGate;
    WriteGate tabletGate;
    DeviceIdentity secondIdentity = makeIdentity("Second Mac");
    std::shared_ptr<FakeSecretStore> secondSecrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<TrustStore> secondTrust;
    std::shared_ptr<HostServer> second;
    std::uint16_t secondPort = 0;

    DeviceIdentity tabletIdentity = makeIdentity("Ana's iPad");
    std::shared_ptr<FakeSecretStore> tabletSecrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<TrustStore> tabletTrust = *TrustStore::open(tabletSecrets);
    std::shared_ptr<ClientSession> tablet;
};

TEST_F(SlowStorageTest, PairingAndRevokingWhileTheStoreIsSlowLeaveOtherSessionsStreaming) {
    second->pairingWindow()->open(600s);
    ClientSession::Options options;
    options.mode = ClientSession::Mode::pair;
    options.hello = Hello{protocolVersion, "Ana's iPad", 1180, 820, 2};
    options.hostLabel = "Second Mac";
    options.handshakeTimeout = 600s;
    options.pairingTimeout = 600s;
    tablet = *ClientSession::create(bench.network, Endpoint::HostPort{"127.0.0.1", secondPort}, tabletIdentity,
                                    tabletTrust, std::move(options), bench.clientClock.time());
    tablet->start();
    const auto shown = nextSessionEventBesidesRtt(*tablet);
    const auto hostShown = nextBesidesRtt(*second);
    ASSERT_TRUE(shown.is<ClientSessionEvent::PairingCode>()) << shown.toString();
    ASSERT_TRUE(hostShown && hostShown->is<HostServerEvent::PairingCode>());
    EXPECT_EQ(shown.get<ClientSessionEvent::PairingCode>()->code,
              hostShown->get<HostServerEvent::PairingCode>()->code);

    // Both users accept; each side's confirmation goes out before its own write, and both
    // writes are then held in their stores at once.
    second->confirmPairing(true);
    auto tabletAnswered = tablet->confirmPairing(true, asio::use_future);
    ASSERT_TRUE(hostGate.holds(1)) << "the host should be storing the pairing";
    ASSERT_TRUE(tabletGate.holds(1)) << "the tablet should be storing the pairing";
    EXPECT_FALSE(secondTrust->isTrusted(tabletIdentity.fingerprint()));
    streamThroughThreeSeconds();

    // The tablet's store finishes first: it reports the pairing and says hello, which the host
    // keeps until its own store has finished.
    tabletGate.open();
    tabletAnswered.get();
    const auto paired = nextSessionEventBesidesRtt(*tablet);
    ASSERT_TRUE(paired.is<ClientSessionEvent::Paired>()) << paired.toString();
    EXPECT_EQ(paired.get<ClientSessionEvent::Paired>()->device.fingerprint, secondIdentity.fingerprint());
    streamThroughThreeSeconds();
    EXPECT_FALSE(secondTrust->isTrusted(tabletIdentity.fingerprint()));

    // Once the host has stored it too, both ends agree and the session starts.
    hostGate.open();
    const auto hostPaired = nextBesidesRtt(*second);
    ASSERT_TRUE(hostPaired && hostPaired->is<HostServerEvent::Paired>());
    EXPECT_EQ(hostPaired->get<HostServerEvent::Paired>()->device.fingerprint, tabletIdentity.fingerprint());
    EXPECT_TRUE(nextSessionEventBesidesRtt(*tablet).is<ClientSessionEvent::Connected>());
    const auto started = nextBesidesRtt(*second);
    ASSERT_TRUE(started && started->is<HostServerEvent::SessionStarted>());
    EXPECT_TRUE(secondTrust->isTrusted(tabletIdentity.fingerprint()));
    EXPECT_TRUE(tabletTrust->isTrusted(secondIdentity.fingerprint()));

    // Revoking the tablet: it is disconnected at once, and its removal waits for the store
    // while the other host keeps streaming.
    hostGate.close();
    std::promise<std::expected<void, SecurityError>> revoked;
    second->revoke(tabletIdentity.fingerprint(), [&](auto result) { revoked.set_value(result); });
    EXPECT_EQ(sessionEnding(*tablet), CloseReason::peerSaidBye(ByeReason::revoked));
    ASSERT_TRUE(hostGate.holds(1));
    streamThroughThreeSeconds();
    EXPECT_TRUE(secondTrust->isTrusted(tabletIdentity.fingerprint())) << "memory changes only once stored";
    hostGate.open();
    EXPECT_TRUE(revoked.get_future().get().has_value());
    EXPECT_FALSE(secondTrust->isTrusted(tabletIdentity.fingerprint()));

    // Through all of it the streaming session never ended.
    EXPECT_TRUE(bench.server->outbound()->hasConnection());
    const Message last(Clipboard{"still streaming"});
    streaming->send(last);
    const auto reached = readUntil(bench.server->events(), [](const HostServerEvent& event) {
        return !event.is<HostServerEvent::Rtt>();
    });
    ASSERT_TRUE(reached);
    EXPECT_EQ(*reached, HostServerEvent{HostServerEvent::Message{last}});
}

}  // namespace
