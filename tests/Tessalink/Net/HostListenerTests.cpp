// The host listener on loopback, and its advertisement as seen by avahi-browse in a private
// Avahi world.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Net/HostListener.hpp"
#include "Tessalink/Net/MessageConnection.hpp"
#include "Tessalink/Net/SessionOutbound.hpp"
#include "tests/support/AvahiNamespace.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/ListeningSockets.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/SizedMessage.hpp"
#include "tests/support/StreamWait.hpp"
#include "tests/Tessalink/Net/NetTestFixture.hpp"

namespace Tessalink {
namespace {

using namespace std::chrono_literals;
using Testing::AvahiNamespace;
using Testing::LogCapture;
using Testing::makeIdentity;
using Testing::readNext;
using Testing::StreamRead;

// Builds a listener whose TLS check accepts any fingerprint, since these tests are about sockets
// and events. A construction error is recorded as a test failure and gives nullptr, so callers
// must check the result before they use it.
std::shared_ptr<HostListener> makeListener(NetworkThread& network, const DeviceIdentity& identity,
                                           HostListener::Settings settings,
                                           std::shared_ptr<TimeSource> time = systemTime()) {
    TLSConfig tls(identity, [](const Fingerprint&) { return true; });
    auto listener = HostListener::make(network, tls, std::move(settings), std::move(time));
    if (!listener) {
        ADD_FAILURE() << listener.error().toString();
        return nullptr;
    }
    return *listener;
}

// Waits up to 30 s of real time for the next event. An empty result means no event was there to
// return, so callers test it before they look at its kind.
std::optional<ListenerEvent> nextEvent(HostListener& listener) {
    return readNext(listener.events(), 30s).value;
}

// A listener on loopback timed by `clock`, started and accepting: it and its port, or no
// listener (the failure reported).
std::pair<std::shared_ptr<HostListener>, std::uint16_t> acceptingOnLoopback(NetworkThread& network,
                                                                            Testing::ManualClock& clock) {
    // Port 0 lets the kernel pick a free port, so tests do not collide. The other settings turn
    // advertising off, give no TXT entries and keep the listener to loopback.
    auto listener =
        makeListener(network, makeIdentity("Host"), {0, false, {}, true, "_pelmaris._tcp"}, clock.time());
    if (!listener) {
        return {};
    }
    listener->start();
    auto ready = nextEvent(*listener);
    if (!ready || !ready->is<ListenerEvent::Ready>()) {
        ADD_FAILURE() << "no ready: " << (ready ? ready->toString() : "nothing");
        return {};
    }
    // The ready event carries the port the kernel chose, which the settings do not know.
    return {listener, ready->get<ListenerEvent::Ready>()->port};
}

// Construction must succeed although the port is taken; the failure arrives later, as an event of
// the started listener. An owner therefore has to watch the event stream and cannot rely on the
// result of make alone.
TEST(HostListener, APortInUseFailsAtStartNotAtConstruction) {
    NetworkThread network;
    // Occupies a port for as long as it is in scope, so it has to outlive the listener's attempt
    // to bind.
    Testing::PortHolder holder;
    ASSERT_NE(holder.port, 0);
    LogCapture logs;
    auto listener = makeListener(network, makeIdentity("Host"), {holder.port, false, {}, true, "_pelmaris._tcp"});
    ASSERT_TRUE(listener);
    listener->start();
    auto event = nextEvent(*listener);
    ASSERT_TRUE(event);
    // The user must learn which port is taken, not only that an address is.
    const std::string text = "Port " + std::to_string(holder.port) + " is in use by another program";
    EXPECT_EQ(*event, ListenerEvent{ListenerEvent::Failed{text}});
    EXPECT_TRUE(logs.contains("Listener failed: " + text));
    listener->stop();
    // The outcome is "ended" only if nothing else is queued, so this also shows that the failure
    // was reported once.
    EXPECT_EQ(readNext(listener->events(), 30s).outcome, StreamRead::ended);
}

// The same failure seen one layer up: the server passes the listener's text on unchanged in its
// own event.
TEST(HostListener, AServerReportsAPortInUseAsListenerFailed) {
    Testing::HostBench::Options options;
    Testing::PortHolder holder;
    options.port = holder.port;
    Testing::HostBench bench(options);
    bench.server->start();
    auto failed = bench.expectEvent<HostServerEvent::ListenerFailed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->description, "Port " + std::to_string(holder.port) + " is in use by another program");
}

// A listening socket shut down under a running listener can never accept again: the listener
// fails, as when its port is taken, once for both of its sockets, and closes; it does not retry
// for good while looking as if it waited.
TEST(HostListener, ARunningListenerWhoseSocketsAreShutDownFailsOnceAndCloses) {
    NetworkThread network;
    Testing::ManualClock clock;
    LogCapture logs;
    const auto [listener, port] = acceptingOnLoopback(network, clock);
    ASSERT_TRUE(listener);

    // At least one and not exactly two, because a machine without IPv6 may have just the IPv4
    // socket.
    ASSERT_GE(Testing::shutDownListeningSockets(port), 1);
    auto failed = nextEvent(*listener);
    ASSERT_TRUE(failed);
    // On Linux, accept on a socket that no longer listens fails with EINVAL, so the event is
    // expected to carry the system's text for that code.
    const std::string text = std::error_code(EINVAL, std::system_category()).message();
    EXPECT_EQ(*failed, ListenerEvent{ListenerEvent::Failed{text}});
    EXPECT_TRUE(logs.contains("Listener failed: " + text));
    EXPECT_FALSE(logs.containsFragment("Accept failed")) << "treated as a passing accept error";
    // A passing accept error would leave a retry timer on the clock; a final one must leave none.
    EXPECT_EQ(clock.time()->pendingTimers(), 0) << "a retry is waiting";
    EXPECT_EQ(Testing::shutDownListeningSockets(port), 0) << "a socket still listens";

    listener->stop();
    const auto rest = readNext(listener->events(), 30s);
    EXPECT_EQ(rest.outcome, StreamRead::ended) << "a second failure or a connection came";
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

// While it lives, every descriptor number below the (lowered) soft limit is taken, so the next
// accept fails with "Too many open files".
class DescriptorsTaken {
public:
    // Finds the highest descriptor in use, sets the soft limit a little above it, then opens
    // /dev/null until open fails. With 20 as the highest, the limit becomes 28, and the loop fills
    // 21 to 27 as well as any gaps below. Lowering the limit first keeps the number of files to
    // open small; descriptors already open are not affected by it.
    DescriptorsTaken() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        // Copies the hard limit too and changes only the soft one, so the saved limit can be
        // restored without privileges.
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            taken_.push_back(fd);
        }
    }
    ~DescriptorsTaken() { release(); }
    // May run twice: the test calls it early and the destructor calls it again. The second call
    // finds an empty list and sets the same limit once more, so no descriptor is closed twice,
    // which could otherwise hit a number that has since been reused.
    void release() {
        for (const int fd : taken_) {
            ::close(fd);
        }
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// Lets one accept fail for want of a descriptor and checks that the listener neither spins nor
// gives up: it logs once, waits for acceptRetryPause on the manual clock, then takes the waiting
// connection.
TEST(HostListener, AFailedAcceptPausesOnTheClockThenAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
    // With every descriptor taken, the sanitizers' own checks cannot open the pipe they probe
    // memory with, and report sound objects as broken. The plain build runs this test.
    GTEST_SKIP() << "the sanitizer runtime needs free descriptors while this test holds them all";
#endif
    NetworkThread network;
    Testing::ManualClock clock;
    LogCapture logs;
    const auto [listener, port] = acceptingOnLoopback(network, clock);
    ASSERT_TRUE(listener);

    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // made before the numbers run out
    ASSERT_GE(peer, 0);
    DescriptorsTaken taken;
    // The kernel completes the handshake; only the listener's accept finds no number left.
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);

    // The loop stops at the failure and waits on the clock, so without time passing it fails
    // exactly once however long the descriptors stay taken.
    ASSERT_TRUE(clock.time()->waitForTimers(Testing::ManualTime::On::monotonic, 1));
    // EMFILE is the per-process limit on open descriptors, the one DescriptorsTaken has lowered.
    const std::string failure = "Accept failed: " + std::error_code(EMFILE, std::system_category()).message();
    const auto failures = [&logs, &failure] {
        const auto records = logs.records();
        return std::count_if(records.begin(), records.end(), [&failure](const auto& r) { return r.text == failure; });
    };
    EXPECT_EQ(failures(), 1);
    // Frees the descriptors before the clock moves, so that the retry finds a number for the
    // accepted socket.
    taken.release();

    // One nanosecond short of the pause: the timer must still be pending, which pins the pause to
    // its exact length.
    clock.advance(HostListener::acceptRetryPause - 1ns);
    EXPECT_EQ(clock.time()->pendingTimers(), 1);
    clock.advance(1ns);
    // No second connect is needed: the handshake was completed earlier and the connection has been
    // waiting in the listen queue, so the retry picks up the same peer.
    auto incoming = nextEvent(*listener);
    ASSERT_TRUE(incoming && incoming->is<ListenerEvent::Connection>());
    EXPECT_EQ(failures(), 1);
    ::close(peer);

    listener->stop();
    EXPECT_EQ(readNext(listener->events(), 30s).outcome, StreamRead::ended);
}

// Whether a plain TCP connect to `address` (IPv4 or IPv6 text) on `port` is taken.
bool tcpConnects(const std::string& address, std::uint16_t port) {
    // Large enough for either family. Both typed pointers look at the same storage, and the branch
    // that parses the text sets the family, which then selects the socket type through ss_family.
    sockaddr_storage target{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        ADD_FAILURE() << "not an address: " << address;
        return false;
    }
    const int fd = ::socket(target.ss_family, SOCK_STREAM, 0);
    // A socket that cannot be created counts as not connected, just like a refused connect.
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

// An address of this machine that is not loopback (IPv4 or global/ULA IPv6), if it has one.
std::optional<std::string> nonLoopbackAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    // Stops at the first usable address but leaves the loop normally, so the list is freed on this
    // path too.
    for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
        // An interface may have no address at all, so the null check must come before the family
        // is read.
        if (!entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK) || !(entry->ifa_flags & IFF_UP)) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            found = text;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto& address = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
            // A link-local address needs a scope id to connect to, and the text from inet_ntop has
            // none.
            if (!IN6_IS_ADDR_LINKLOCAL(&address)) {
                ::inet_ntop(AF_INET6, &address, text, sizeof text);
                found = text;
            }
        }
    }
    ::freeifaddrs(list);
    return found;
}

// Creating an IPv6 socket can succeed even where ::1 is not configured, so the test is a bind to
// ::1. The port stays 0, which means the bind cannot fail because of a port in use.
bool hasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(HostListener, LoopbackOnlyTakesBothLoopbacksAndNothingElse) {
    NetworkThread network;
    const auto outside = nonLoopbackAddress();
    // One row per mode and address. The outside address is the one whose result changes with the
    // mode: refused with loopbackOnly, taken without it.
    struct Case {
        bool loopbackOnly;
        std::optional<std::string> address;
        bool taken;
    };
    const Case cases[] = {
        {true, "127.0.0.1", true},
        {true, "::1", true},
        {true, outside, false},
        {false, "127.0.0.1", true},
        {false, "::1", true},
        {false, outside, true},
    };
    for (const auto& c : cases) {
        // A colon marks IPv6 text, as IPv4 text has none. The check for a missing address comes
        // first, because the optional is dereferenced right after it.
        if (!c.address || (c.address->find(':') != std::string::npos && !hasIPv6Loopback())) {
            continue;  // this machine has no such address
        }
        SCOPED_TRACE(*c.address + (c.loopbackOnly ? ", loopback only" : ", every interface"));
        // Each row gets a new listener, since the mode is part of the settings given at
        // construction.
        auto listener = makeListener(network, makeIdentity("Host"), {0, false, {}, c.loopbackOnly, "_pelmaris._tcp"});
        ASSERT_TRUE(listener);
        listener->start();
        auto ready = nextEvent(*listener);
        ASSERT_TRUE(ready && ready->is<ListenerEvent::Ready>());
        const std::uint16_t port = ready->get<ListenerEvent::Ready>()->port;

        EXPECT_EQ(tcpConnects(*c.address, port), c.taken);
        if (c.taken) {
            // Takes the connection event out of the stream, so that the last check of the row can
            // find the end of the stream.
            auto incoming = nextEvent(*listener);
            EXPECT_TRUE(incoming && incoming->is<ListenerEvent::Connection>());
        }
        listener->stop();
        EXPECT_EQ(readNext(listener->events(), 30s).outcome, StreamRead::ended);
    }
}

TEST(SessionOutbound, SendsOnlyWhileAConnectionIsSet) {
    NetworkThread network;
    SessionOutbound outbound;
    // Without a connection a message is refused, not kept for later: the pending count stays at
    // zero.
    EXPECT_FALSE(outbound.send(Message(RequestKeyframe{})));
    EXPECT_EQ(outbound.pendingBytes(), 0);

    const auto identity = makeIdentity("Device");
    // Nothing needs to listen on this port, as the connection is never started.
    auto connection = MessageConnection::connect(network, Endpoint::HostPort{"127.0.0.1", 9},
                                                 TLSConfig(identity, [](const Fingerprint&) { return true; }));
    ASSERT_TRUE(connection);
    outbound.setConnection(*connection);
    // Never started: what it was given stays pending.
    (*connection)->send(Testing::messageOfSize(1000));
    EXPECT_EQ(outbound.pendingBytes(), 1000);
    // Taken even when the connection then drops it for its size.
    EXPECT_TRUE(outbound.send(Message(ClipboardImage{Bytes(17'000'000, 0)})));
    EXPECT_EQ(outbound.pendingBytes(), 1000);
    outbound.setConnection(nullptr);
    // The 1000 bytes belong to the connection, not to the outbound. Once the connection is unset,
    // the outbound reports zero and refuses messages again.
    EXPECT_FALSE(outbound.send(Message(RequestKeyframe{})));
    EXPECT_EQ(outbound.pendingBytes(), 0);
}

// ------------------------------------------------------------------ the advertisement

struct BrowsedService {
    std::string name;
    std::uint16_t port = 0;
    // The rest of the line after the port, with avahi-browse's quotes kept. That is why the test
    // searches for entries with the quotes included, which also stops a longer entry from matching
    // by its beginning.
    std::string txt;
};

// One `avahi-browse -rtp` run inside the namespace: every resolved service.
std::vector<BrowsedService> browse(AvahiNamespace& world) {
    // Together with the process id, the counter gives each run its own file, both within one test
    // program and between several running at once.
    static int run = 0;
    const auto file = std::filesystem::temp_directory_path() /
                      ("pelmaris-browse-" + std::to_string(::getpid()) + "-" + std::to_string(++run));
    // The shell is there for the redirection. The -t flag makes avahi-browse exit once it has
    // listed what it knows; without it, the wait below would not return.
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
        // The size check comes first, so after nine fields the loop stops without reading a tenth.
        // What remains in the stream is the whole TXT part, even if it contains semicolons itself.
        for (std::string field; fields.size() < 9 && std::getline(split, field, ';');) {
            fields.push_back(field);
        }
        std::string txt;
        std::getline(split, txt);
        // Shorter lines are skipped, which keeps the indices valid. In the sample line above,
        // field 3 is Name and field 8 is 51920.
        if (fields.size() == 9) {
            services.push_back({fields[3], static_cast<std::uint16_t>(std::stoi(fields[8])), txt});
        }
    }
    std::filesystem::remove(file);
    return services;
}

// Browses again until the predicate holds or 30 s of real time have passed; the Avahi daemon does
// not follow a manual clock. The last result is returned even when the predicate never held, so
// callers must check it themselves. The time is looked at between runs, so the final run can end
// after the limit.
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
    auto world = Testing::startAvahiNamespaceForTest();
    if (!world) {
        return;
    }
    // A listener given TXT entries but not asked to advertise publishes nothing.
    NetworkThread network;
    const auto identity = makeIdentity("Quiet");
    // Set up to be reachable on every interface and given a service type and TXT entries, so the
    // missing advertise flag is what keeps it unpublished. Had it been published, its port would
    // fail the comparison made for each service below.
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

    auto services = browseUntil(*world, [](const auto& found) { return !found.empty(); });
    ASSERT_FALSE(services.empty()) << world->logText();
    // The same service can be listed several times, once per interface and protocol, so the
    // entries are checked one by one and not counted.
    for (const auto& service : services) {
        EXPECT_EQ(service.port, port);
        EXPECT_NE(service.txt.find("\"fp=" + shortHex + "\""), std::string::npos) << service.txt;
        EXPECT_NE(service.txt.find("\"pv=7\""), std::string::npos) << service.txt;
        EXPECT_FALSE(service.name.empty());
    }

    // Stopping the server withdraws it.
    bench.server->stop();
    // The quiet listener is still running here, so an empty list also confirms that it published
    // nothing.
    services = browseUntil(*world, [](const auto& found) { return found.empty(); });
    EXPECT_TRUE(services.empty());
    quiet->stop();
}

}  // namespace
}  // namespace Tessalink
