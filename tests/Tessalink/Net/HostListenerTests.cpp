// The host listener on loopback, and its advertisement as seen by avahi-browse in a private
// Avahi world.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Net/HostListener.hpp"
#include "Tessalink/Net/MessageConnection.hpp"
#include "Tessalink/Net/SessionOutbound.hpp"
#include "tests/support/AvahiNamespace.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/StreamWait.hpp"

namespace Tessalink {
namespace {

using namespace std::chrono_literals;
using Testing::AvahiNamespace;
using Testing::LogCapture;
using Testing::makeIdentity;
using Testing::readNext;
using Testing::StreamRead;

std::shared_ptr<HostListener> makeListener(NetworkThread& network, const DeviceIdentity& identity,
                                           HostListener::Settings settings) {
    TLSConfig tls(identity, [](const Fingerprint&) { return true; });
    auto listener = HostListener::make(network, tls, std::move(settings));
    if (!listener) {
        ADD_FAILURE() << listener.error().toString();
        return nullptr;
    }
    return *listener;
}

std::optional<ListenerEvent> nextEvent(HostListener& listener) {
    return readNext(listener.events(), 30s).value;
}

// A socket holding a loopback port, as another program would.
struct PortHolder {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    PortHolder() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~PortHolder() { ::close(fd); }
};

TEST(HostListener, APortInUseFailsAtStartNotAtConstruction) {
    NetworkThread network;
    PortHolder holder;
    ASSERT_NE(holder.port, 0);
    LogCapture logs;
    auto listener = makeListener(network, makeIdentity("Host"), {holder.port, false, {}, true, "_pelmaris._tcp"});
    ASSERT_TRUE(listener);
    listener->start();
    auto event = nextEvent(*listener);
    ASSERT_TRUE(event);
    const std::string text = std::error_code(EADDRINUSE, std::system_category()).message();
    EXPECT_EQ(*event, ListenerEvent{ListenerEvent::Failed{text}});
    EXPECT_TRUE(logs.contains("Listener failed: " + text));
    listener->stop();
    EXPECT_EQ(readNext(listener->events(), 30s).outcome, StreamRead::ended);
}

TEST(HostListener, AServerReportsAPortInUseAsListenerFailed) {
    Testing::HostBench::Options options;
    PortHolder holder;
    options.port = holder.port;
    Testing::HostBench bench(options);
    bench.server->start();
    auto failed = bench.expectEvent<HostServerEvent::ListenerFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->description, std::error_code(EADDRINUSE, std::system_category()).message());
}

TEST(HostListener, ReportsTheBoundPortAndEachConnection) {
    NetworkThread network;
    auto listener = makeListener(network, makeIdentity("Host"), {0, false, {}, true, "_pelmaris._tcp"});
    ASSERT_TRUE(listener);
    listener->start();
    auto ready = nextEvent(*listener);
    ASSERT_TRUE(ready && ready->is<ListenerEvent::Ready>());
    const std::uint16_t port = ready->get<ListenerEvent::Ready>()->port;
    EXPECT_NE(port, 0);

    Testing::MuteSocket peer("127.0.0.3", port);
    ASSERT_TRUE(peer.isConnected());
    auto incoming = nextEvent(*listener);
    ASSERT_TRUE(incoming && incoming->is<ListenerEvent::Connection>());
    const auto& connection = incoming->get<ListenerEvent::Connection>()->connection;
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->endpoint(), Endpoint::hostPort("127.0.0.3", std::stoi(peer.localText().substr(10))));

    listener->stop();
    EXPECT_EQ(readNext(listener->events(), 30s).outcome, StreamRead::ended);
}

TEST(SessionOutbound, SendsOnlyWhileAConnectionIsSet) {
    NetworkThread network;
    SessionOutbound outbound;
    EXPECT_FALSE(outbound.send(Message(RequestKeyframe{})));
    EXPECT_EQ(outbound.pendingBytes(), 0);

    const auto identity = makeIdentity("Device");
    auto connection = MessageConnection::connect(network, Endpoint::HostPort{"127.0.0.1", 9},
                                                 TLSConfig(identity, [](const Fingerprint&) { return true; }));
    ASSERT_TRUE(connection);
    outbound.setConnection(*connection);
    (*connection)->addPendingBytesForTest(1000);
    EXPECT_EQ(outbound.pendingBytes(), 1000);
    // Taken even when the connection then drops it for its size.
    EXPECT_TRUE(outbound.send(Message(ClipboardImage{Bytes(17'000'000, 0)})));
    EXPECT_EQ(outbound.pendingBytes(), 1000);
    outbound.setConnection(nullptr);
    EXPECT_FALSE(outbound.send(Message(RequestKeyframe{})));
    EXPECT_EQ(outbound.pendingBytes(), 0);
}

// ------------------------------------------------------------------ the advertisement

struct BrowsedService {
    std::string name;
    std::uint16_t port = 0;
    std::string txt;
};

// One `avahi-browse -rtp` run inside the namespace: every resolved service.
std::vector<BrowsedService> browse(AvahiNamespace& world) {
    static int run = 0;
    const auto file = std::filesystem::temp_directory_path() /
                      ("pelmaris-browse-" + std::to_string(::getpid()) + "-" + std::to_string(++run));
    auto process = world.spawn({"sh", "-c", "avahi-browse -rtp _pelmaris._tcp > " + file.string()});
    if (!process || (*process)->wait() != 0) {
        ADD_FAILURE() << "avahi-browse failed: " << world.logText();
        return {};
    }
    std::vector<BrowsedService> services;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // =;lo;IPv4;Name;_pelmaris._tcp;local;host.local;127.0.0.1;51920;"pv=7" "fp=..."
        if (line.rfind("=;", 0) != 0) {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; fields.size() < 9 && std::getline(split, field, ';');) {
            fields.push_back(field);
        }
        std::string txt;
        std::getline(split, txt);
        if (fields.size() == 9) {
            services.push_back({fields[3], static_cast<std::uint16_t>(std::stoi(fields[8])), txt});
        }
    }
    std::filesystem::remove(file);
    return services;
}

template <typename Predicate>
std::vector<BrowsedService> browseUntil(AvahiNamespace& world, Predicate done) {
    const auto guard = std::chrono::steady_clock::now() + 30s;
    auto services = browse(world);
    while (!done(services) && std::chrono::steady_clock::now() < guard) {
        services = browse(world);
    }
    return services;
}

TEST(HostListener, AServerAdvertisesItsPortAndTXTRecordUntilStopped) {
    auto world = AvahiNamespace::start();
    if (!world) {
        if (world.error().unavailable) {
            GTEST_SKIP() << "No Avahi namespace on this machine: " << world.error().reason;
        }
        FAIL() << world.error().reason;
    }
    // A listener given TXT entries but not asked to advertise publishes nothing.
    NetworkThread network;
    const auto identity = makeIdentity("Quiet");
    auto quiet = makeListener(network, identity,
                              {0, false, {{"fp", identity.fingerprint().shortHex()}, {"pv", "7"}}, false,
                               std::string(bonjourServiceType)});
    ASSERT_TRUE(quiet);
    quiet->start();
    auto quietReady = nextEvent(*quiet);
    ASSERT_TRUE(quietReady && quietReady->is<ListenerEvent::Ready>());

    Testing::HostBench::Options options;
    options.advertise = true;
    options.loopbackOnly = false;
    Testing::HostBench bench(options);
    const std::uint16_t port = bench.start();
    ASSERT_NE(port, 0);
    const std::string shortHex = bench.identity.fingerprint().shortHex();

    auto services = browseUntil(**world, [](const auto& found) { return !found.empty(); });
    ASSERT_FALSE(services.empty()) << (*world)->logText();
    for (const auto& service : services) {
        EXPECT_EQ(service.port, port);
        EXPECT_NE(service.txt.find("\"fp=" + shortHex + "\""), std::string::npos) << service.txt;
        EXPECT_NE(service.txt.find("\"pv=7\""), std::string::npos) << service.txt;
        EXPECT_FALSE(service.name.empty());
    }

    // Stopping the server withdraws it.
    bench.server->stop();
    services = browseUntil(**world, [](const auto& found) { return found.empty(); });
    EXPECT_TRUE(services.empty());
    quiet->stop();
}

}  // namespace
}  // namespace Tessalink
