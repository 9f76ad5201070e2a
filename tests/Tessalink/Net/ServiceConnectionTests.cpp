// Connections to a DNS-SD service, looked up through a real Avahi daemon in a private network
// namespace, next to connections to a host and port: they succeed, fail and time out alike.

#include <arpa/inet.h>

#include <thread>

#include <gtest/gtest.h>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Net/ServiceResolver.hpp"
#include "tests/Tessalink/Net/NetTestFixture.hpp"
#include "tests/support/AvahiNamespace.hpp"

namespace Tessalink {
namespace {

using namespace std::chrono_literals;
using namespace Testing;

Bytes ipv6(const char* text) {
    Bytes bytes(16);
    EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return bytes;
}

TEST(ServiceAddresses, ALinkLocalAddressCarriesItsInterface) {
    struct Case {
        Bytes address;
        std::uint32_t interface;
        std::string text;
    };
    const Case cases[] = {
        {Bytes{127, 0, 0, 1}, 1, "127.0.0.1"},
        {Bytes{192, 168, 1, 20}, 4, "192.168.1.20"},
        {ipv6("fe80::1c2:3ff:fe04:506"), 3, "fe80::1c2:3ff:fe04:506%3"},
        {ipv6("febf::1"), 12, "febf::1%12"},
        {ipv6("fec0::1"), 3, "fec0::1"},
        {ipv6("fd12:3456::1"), 3, "fd12:3456::1"},
        {ipv6("2001:db8::7"), 3, "2001:db8::7"},
        {ipv6("::1"), 1, "::1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serviceAddressText(c.address, c.interface), c.text);
    }
    // The text is one a connection takes: the interface becomes the address's scope.
    std::error_code error;
    const auto scoped = asio::ip::make_address("fe80::1%3", error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(scoped.to_v6().scope_id(), 3u);
}

TEST(ServiceAddresses, LinkLocalIPv6IsTriedFirstThenIPv4) {
    using HP = Endpoint::HostPort;
    const std::vector<HP> found{{"10.0.0.5", 1}, {"fd00::5", 2}, {"fe80::5%2", 3},
                                {"192.168.1.5", 4}, {"fe80::6%3", 5}, {"2001:db8::5", 6}};
    const std::vector<HP> ordered{{"fe80::5%2", 3}, {"fe80::6%3", 5}, {"fd00::5", 2},
                                  {"2001:db8::5", 6}, {"10.0.0.5", 1}, {"192.168.1.5", 4}};
    EXPECT_EQ(connectionOrder(found), ordered);
}

// A loopback port that nothing listens on.
std::uint16_t closedPort() {
    return PortHolder().port;
}

class ServiceConnection : public NetTest {
protected:
    // Each test starts its own; it returns at once when none could be made.
    bool startWorld(AvahiNamespace::Options options = {}) {
        world_ = startAvahiNamespaceForTest(options);
        return world_ != nullptr;
    }

    // Advertises `name` at `port` of `host` (the daemon's own name when empty) until the test ends.
    void publish(const std::string& name, std::uint16_t port, const std::string& host = {}) {
        std::vector<std::string> argv{"avahi-publish", "-s"};
        if (!host.empty()) {
            argv.insert(argv.end(), {"-H", host});
        }
        argv.insert(argv.end(), {name, std::string(bonjourServiceType), std::to_string(port), "pv=7"});
        auto process = world_->spawn(argv);
        ASSERT_TRUE(process.has_value()) << process.error().reason;
        publishers_.push_back(*process);
        // A lookup started before the daemon holds the service would rightly find nothing.
        const std::string established = "Established under name '" + name + "'";
        const auto guard = std::chrono::steady_clock::now() + 30s;
        while (world_->logText().find(established) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), guard) << "not published: " << world_->logText();
            std::this_thread::sleep_for(10ms);
        }
    }

    std::shared_ptr<MessageConnection> connectTo(Endpoint endpoint) {
        auto connection =
            MessageConnection::connect(network, std::move(endpoint), TLSConfig(ours, only(theirsTLS.fingerprint)),
                                       clock.clock());
        EXPECT_TRUE(connection.has_value());
        return std::move(*connection);
    }

    std::optional<CloseReason> endingOf(MessageConnection& connection) {
        const auto events = eventsUntilClosed(connection);
        EXPECT_EQ(events.size(), 1u) << "only closed was expected";
        return closeReason(events);
    }

    static Endpoint service(const std::string& name) {
        return Endpoint::service(name, std::string(bonjourServiceType), "local");
    }

    std::unique_ptr<AvahiNamespace> world_;
    std::vector<std::shared_ptr<NamespaceProcess>> publishers_;
};

TEST_F(ServiceConnection, AnAdvertisedServiceIsLookedUpAndSecured) {
    if (!startWorld()) {
        return;
    }
    RawTlsPeer peer(theirsTLS);
    const auto port = peer.listen();
    publish("Studio", port);

    auto connection = connectTo(service("Studio"));
    connection->start();
    ASSERT_TRUE(peer.acceptTls()) << world_->logText();
    const auto ready = nextEvent(*connection);
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, ConnectionEvent{ConnectionEvent::Ready{theirsTLS.fingerprint}});
    // Once connected, the endpoint is the address the lookup led to.
    EXPECT_EQ(connection->endpoint(), Endpoint::hostPort("127.0.0.1", port));

    connection->send(Message(Text{"over the looked-up address"}));
    EXPECT_EQ(readNonHeartbeat(peer), Message(Text{"over the looked-up address"}));
    connection->close(ByeReason::normal, CloseReason::local());
    EXPECT_EQ(endingOf(*connection), CloseReason::local());
}

TEST_F(ServiceConnection, FailsAsAHostAndPortDoes) {
    if (!startWorld()) {
        return;
    }
    const auto port = closedPort();
    publish("Refused", port);
    auto byService = connectTo(service("Refused"));
    auto byAddress = connectTo(Endpoint::hostPort("127.0.0.1", port));
    byService->start();
    byAddress->start();
    const auto refused = CloseReason::failed(std::error_code(ECONNREFUSED, std::system_category()).message());
    EXPECT_EQ(endingOf(*byAddress), refused);
    EXPECT_EQ(endingOf(*byService), refused) << world_->logText();

    // A service nobody advertises fails with the lookup's own reason.
    auto missing = connectTo(service("Nobody"));
    missing->start();
    EXPECT_EQ(endingOf(*missing), CloseReason::failed("Not found"));
}

TEST_F(ServiceConnection, WithoutADaemonTheLookupFails) {
    if (!startWorld({.vethPair = false, .startDaemon = false})) {
        return;
    }
    auto connection = connectTo(service("Studio"));
    connection->start();
    EXPECT_EQ(endingOf(*connection), CloseReason::failed("Daemon not running"));
}

TEST_F(ServiceConnection, TheSetUpDeadlineCoversTheLookup) {
    if (!startWorld()) {
        return;
    }
    // The service's host has no address, so its lookup waits on Avahi's own timeout.
    publish("Ghost", 9, "ghost.local");
    auto connection = connectTo(service("Ghost"));
    connection->start();
    clock.advance(std::chrono::nanoseconds(MessageConnection::setupDeadline));
    connection->tickForTest();
    EXPECT_EQ(endingOf(*connection), CloseReason::timedOut());
}

}  // namespace
}  // namespace Tessalink
