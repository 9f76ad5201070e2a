// Connections to a DNS-SD service, looked up through a real Avahi daemon in a private network
// namespace, next to connections to a host and port: they succeed, fail and time out alike.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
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
                                       clock.time());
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

// Moves the calling thread into the network namespace at `path`: the sockets it makes from
// then on live there.
bool joinNetworkNamespace(const std::string& path) {
    const int there = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
    if (there >= 0) {
        ::close(there);
    }
    return joined;
}

// The calling thread in the namespace at `path` while this lives, then back home.
class NamespaceVisit {
public:
    explicit NamespaceVisit(const std::string& path)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
          entered_(home_ >= 0 && joinNetworkNamespace(path)) {}
    ~NamespaceVisit() {
        if (entered_) {
            ::setns(home_, CLONE_NEWNET);
        }
        if (home_ >= 0) {
            ::close(home_);
        }
    }
    NamespaceVisit(const NamespaceVisit&) = delete;
    NamespaceVisit& operator=(const NamespaceVisit&) = delete;
    bool entered() const { return entered_; }

private:
    int home_;
    bool entered_;
};

TEST_F(ServiceConnection, EveryAddressIsTriedAndTheOneThatConnectsWins) {
    // With a veth pair the daemon knows the service five times: on lo at 127.0.0.1, and on
    // each end of the pair over IPv4 (10.9.0.1, 10.9.0.2) and IPv6 (link-local). The test and
    // the network thread join the namespace, so that every one of those addresses is real to
    // them; the peer listens on 127.0.0.1 only, and every other address refuses.
    if (!startWorld({.vethPair = true, .startDaemon = true})) {
        return;
    }
    NamespaceVisit visit(world_->netnsPath());
    ASSERT_TRUE(visit.entered());
    // The network thread stays there: it ends with the test.
    std::promise<bool> moved;
    asio::post(network.context().get_executor(), [&] { moved.set_value(joinNetworkNamespace(world_->netnsPath())); });
    ASSERT_TRUE(moved.get_future().get());

    RawTlsPeer peer(theirsTLS);
    const auto port = peer.listen();
    publish("Studio", port);

    // The lookup reports every address, a link-local one with the interface it is on.
    std::mutex mutex;
    std::vector<std::string> found;
    std::promise<std::optional<std::string>> finished;
    auto lookup = ServiceResolver::start(
        std::get<Endpoint::Service>(service("Studio").value),
        {[&](std::vector<Endpoint::HostPort> more) {
             std::lock_guard lock(mutex);
             for (const auto& address : more) {
                 EXPECT_EQ(address.port, port);
                 found.push_back(address.host);
             }
         },
         [&](std::optional<std::string> failure) { finished.set_value(std::move(failure)); }});
    auto outcome = finished.get_future();
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(outcome.get(), std::nullopt);
    lookup.reset();
    std::vector<std::string> kinds;
    for (const auto& host : found) {
        const auto percent = host.find('%');
        kinds.push_back(percent == std::string::npos ? host
                                                      : host.substr(0, 5) + "..." + host.substr(percent));
    }
    std::sort(kinds.begin(), kinds.end());
    const auto scoped = [](const char* name) { return "fe80:...%" + std::to_string(::if_nametoindex(name)); };
    std::vector<std::string> expected{"10.9.0.1", "10.9.0.2", "127.0.0.1", scoped("pv0"), scoped("pv1")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kinds, expected) << world_->logText();

    // Whichever address comes first, the connection ends up on the one that takes it, and
    // the refusals of the others do not end it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto connection = connectTo(service("Studio"));
        connection->start();
        ASSERT_TRUE(peer.acceptTls()) << world_->logText();
        const auto ready = nextEvent(*connection);
        ASSERT_TRUE(ready.has_value());
        EXPECT_TRUE(ready->is<ConnectionEvent::Ready>()) << ready->toString();
        EXPECT_EQ(connection->endpoint(), Endpoint::hostPort("127.0.0.1", port));
        connection->close(std::nullopt, CloseReason::local());
        EXPECT_EQ(endingOf(*connection), CloseReason::local());
        peer.close();
    }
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
    ASSERT_TRUE(clock.time()->waitForTimers(ManualTime::On::monotonic, 1));
    clock.advance(MessageConnection::setupDeadline);
    EXPECT_EQ(endingOf(*connection), CloseReason::timedOut());
}

}  // namespace
}  // namespace Tessalink
