/*
 * Runs a real HostBrowser against a private Avahi daemon and checks the host lists and statuses it
 * streams. SetUp builds the world before a test body starts; publish then launches an advertiser
 * inside it, and hostsWhere reads the host stream until a list satisfies the test. Two derived
 * fixtures change the starting world, one by leaving the daemon out, the other by adding a veth
 * pair. Announcements arrive in their own time, so the tests wait for a condition instead of
 * counting lists.
 */
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <avahi-common/error.h>

#include "Tessalink/Client/HostBrowser.hpp"
#include "tests/support/AvahiNamespace.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/StreamWait.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;

namespace Tessalink {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of the
// type. Without it a failed comparison would not show the status as text.
void PrintTo(const HostBrowser::Status& status, std::ostream* os) { *os << status.toString(); }
}  // namespace Tessalink

namespace {

using HostList = HostBrowser::HostList;
using Status = HostBrowser::Status;

// The result points into the given list and is valid only as long as that list is. Several wait
// conditions return it directly, with null counting as "not yet".
const DiscoveredHost* named(const HostList& hosts, const std::string& name) {
    for (const auto& h : hosts) {
        if (h.name == name) {
            return &h;
        }
    }
    return nullptr;
}

std::vector<std::string> names(const HostList& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) {
        out.push_back(h.name);
    }
    return out;
}

// Each test gets its own namespace, bus and daemon; the browser under test is a real Avahi
// client of that daemon, and the advertisements come from avahi-publish.
class HostBrowserWithAvahi : public testing::Test {
protected:
    void startWorld(AvahiNamespace::Options options) { world_ = startAvahiNamespaceForTest(options); }

    void SetUp() override { startWorld({}); }

    // The arguments follow avahi-publish's own order: name, type, port, then any TXT strings. A
    // spawn that fails is recorded as a test failure and gives a null pointer.
    std::shared_ptr<NamespaceProcess> publish(std::vector<std::string> args) {
        std::vector<std::string> argv{"avahi-publish", "-s"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto process = world_->spawn(argv);
        EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().reason);
        return process ? *process : nullptr;
    }

    // Returns the first list that the condition accepts, so later checks look at that snapshot and
    // not at whatever the browser holds by then. Giving up records a failure that does not end the
    // test, which is why callers that go on to use the list assert on the result.
    std::optional<HostList> hostsWhere(HostBrowser& browser, std::function<bool(const HostList&)> accept) {
        auto found = readUntil(*browser.hosts(), accept);
        if (!found) {
            ADD_FAILURE() << "the list never got there; daemon log:\n" << world_->logText();
        }
        return found;
    }

    std::unique_ptr<AvahiNamespace> world_;
    // Built with the fixture, before SetUp and the test body, so it is already in place when a
    // browser starts.
    LogCapture log_;
};

// Starts the world without a daemon, so that a test can begin with the failure and bring the
// daemon up when it chooses.
class HostBrowserWithAvahiLater : public HostBrowserWithAvahi {
protected:
    void SetUp() override { startWorld({.vethPair = false, .startDaemon = false}); }
};

class HostBrowserOnTwoLinks : public HostBrowserWithAvahi {
protected:
    void SetUp() override { startWorld({.vethPair = true, .startDaemon = true}); }
};

}  // namespace

TEST_F(HostBrowserWithAvahi, FindsAnAdvertisedHostWithItsHintAndVersion) {
    HostBrowser browser;
    browser.start();
    // The condition accepts anything, so this takes the first status read and requires it to be
    // browsing. A failure reported before it would show up here.
    EXPECT_EQ(readUntil(*browser.status(), [](const Status&) { return true; }), Status::browsing());
    auto publisher = publish({"Studio Mac", "_pelmaris._tcp", "51920", "fp=0123456789abcdef", "pv=7"});

    auto hosts = hostsWhere(browser, [](const HostList& l) { return named(l, "Studio Mac") != nullptr; });
    ASSERT_TRUE(hosts);
    ASSERT_EQ(hosts->size(), 1U);
    const auto& studio = hosts->front();
    EXPECT_EQ(studio.fingerprintHint, "0123456789abcdef");
    EXPECT_EQ(studio.protocolVersion, 7);
    EXPECT_EQ(studio.compatibility(), DiscoveredHost::Compatibility::compatible);
    EXPECT_EQ(studio.endpoint, Endpoint::service("Studio Mac", "_pelmaris._tcp", "local"));
    // The lookup returns a whole host, so this compares every field with the listed one, not just
    // the hint.
    EXPECT_EQ(hostWithFingerprintHint(*hosts, "0123456789abcdef"), studio);
}

TEST_F(HostBrowserWithAvahi, SeesAHostGoAndComeBackUnderANewName) {
    HostBrowser browser;
    browser.start();
    auto first = publish({"Old Name", "_pelmaris._tcp", "51920", "fp=aaaa", "pv=7"});
    ASSERT_TRUE(hostsWhere(browser, [](const HostList& l) { return named(l, "Old Name"); }));

    first->stop();
    // The empty list has to be seen before the new name is published. Otherwise the wait for a
    // non-empty list below could be met by one that still holds "Old Name".
    ASSERT_TRUE(hostsWhere(browser, [](const HostList& l) { return l.empty(); }));

    auto renamed = publish({"New Name", "_pelmaris._tcp", "51920", "fp=aaaa", "pv=7"});
    auto hosts = hostsWhere(browser, [](const HostList& l) { return !l.empty(); });
    ASSERT_TRUE(hosts);
    EXPECT_EQ(names(*hosts), std::vector<std::string>{"New Name"});
    // The hint is the same under both names, so a lookup by hint still finds the host after it was
    // renamed.
    EXPECT_EQ(hostWithFingerprintHint(*hosts, "aaaa")->name, "New Name");
}

TEST_F(HostBrowserWithAvahi, IgnoresOtherServiceTypes) {
    HostBrowser browser;
    browser.start();
    auto other = publish({"Printer", "_ipp._tcp", "631"});
    auto ours = publish({"Studio", "_pelmaris._tcp", "51920", "pv=7"});
    auto hosts = hostsWhere(browser, [](const HostList& l) { return named(l, "Studio"); });
    ASSERT_TRUE(hosts);
    EXPECT_EQ(names(*hosts), std::vector<std::string>{"Studio"});
}

TEST_F(HostBrowserOnTwoLinks, ListsEachServiceOnceInFileBrowserOrder) {
    // With a veth pair next to lo, Avahi reports every service on three interfaces and over
    // both address families: five reports for each of these.
    HostBrowser browser;
    browser.start();
    auto newer = publish({"Mac 10", "_pelmaris._tcp", "51920", "fp=1010", "pv=8"});
    // Upper-case keys and the plus sign take the full path through the daemon here, and must still
    // read as hint 0202 and version 7.
    auto shouting = publish({"Mac 2", "_pelmaris._tcp", "51921", "FP=0202", "PV=+7"});
    auto silent = publish({"alpha", "_pelmaris._tcp", "51922"});

    auto hosts = hostsWhere(browser, [](const HostList& l) { return l.size() >= 3; });
    ASSERT_TRUE(hosts);
    // Letter case is ignored and digits compare as numbers, so alpha comes first and 2 precedes
    // 10. Plain byte order would give "Mac 10", "Mac 2", "alpha".
    EXPECT_EQ(names(*hosts), (std::vector<std::string>{"alpha", "Mac 2", "Mac 10"}));
    EXPECT_EQ((*hosts)[0].fingerprintHint, std::nullopt);
    EXPECT_EQ((*hosts)[0].compatibility(), DiscoveredHost::Compatibility::hostNeedsUpdate);
    EXPECT_EQ((*hosts)[1].fingerprintHint, "0202");
    EXPECT_EQ((*hosts)[1].compatibility(), DiscoveredHost::Compatibility::compatible);
    EXPECT_EQ((*hosts)[2].compatibility(), DiscoveredHost::Compatibility::clientNeedsUpdate);

    // Withdrawn on every interface at once: gone, not left behind on one of them.
    shouting->stop();
    auto after = hostsWhere(browser, [](const HostList& l) { return l.size() == 2; });
    ASSERT_TRUE(after);
    EXPECT_EQ(names(*after), (std::vector<std::string>{"alpha", "Mac 10"}));
}

TEST_F(HostBrowserWithAvahiLater, WaitsForTheDaemonAndForgetsWhatItSaidWhenItGoes) {
    HostBrowser browser;
    browser.start();
    EXPECT_TRUE(log_.contains("Browser: Daemon not running"));

    // The status is not read until the daemon is up and a host was found: by then the status
    // stream holds only its newest element, not the failure that came before it.
    ASSERT_TRUE(world_->startDaemon().has_value()) << world_->logText();
    auto publisher = publish({"Studio", "_pelmaris._tcp", "51920", "pv=7"});
    ASSERT_TRUE(hostsWhere(browser, [](const HostList& l) { return named(l, "Studio"); }));
    // tryNext takes what is buffered without waiting. One element followed by nothing shows that
    // the newer status replaced the failure instead of queueing behind it.
    EXPECT_EQ(browser.status()->tryNext(), Status::browsing());
    EXPECT_EQ(browser.status()->tryNext(), std::nullopt);

    // The daemon goes: the hosts it reported go with it, and the browser waits for the next.
    world_->stopDaemon();
    EXPECT_TRUE(hostsWhere(browser, [](const HostList& l) { return l.empty(); }));
    // This also takes the failure out of the stream, so the next status read after the restart has
    // to be the new browsing one.
    EXPECT_TRUE(readUntil(*browser.status(), [](const Status& s) { return s == Status::failed("Daemon not running"); }));

    ASSERT_TRUE(world_->startDaemon().has_value()) << world_->logText();
    EXPECT_EQ(readUntil(*browser.status(), [](const Status&) { return true; }), Status::browsing());
    // avahi-publish lost its daemon too; a fresh one advertises on the new daemon.
    auto again = publish({"Studio Again", "_pelmaris._tcp", "51920", "pv=7"});
    EXPECT_TRUE(hostsWhere(browser, [](const HostList& l) { return named(l, "Studio Again"); }));
}

TEST_F(HostBrowserWithAvahiLater, ReportsADaemonThatIsNotThere) {
    HostBrowser browser;
    browser.start();
    EXPECT_EQ(readUntil(*browser.status(), [](const Status&) { return true; }), Status::failed("Daemon not running"));
    EXPECT_TRUE(log_.contains("Browser: Daemon not running"));
}

TEST_F(HostBrowserWithAvahi, StopEndsBothStreams) {
    HostBrowser browser;
    // Both streams are taken before the start and kept, because the test goes on reading them
    // after the browser has stopped.
    auto hosts = browser.hosts();
    auto status = browser.status();
    browser.start();
    EXPECT_EQ(readUntil(*status, [](const Status&) { return true; }), Status::browsing());
    browser.stop();
    // Whatever was still buffered comes first, then the end.
    EXPECT_EQ(readUntil(*status, [](const Status&) { return false; }), std::nullopt);
    EXPECT_TRUE(status->isFinished());
    EXPECT_EQ(readUntil(*hosts, [](const HostList&) { return false; }), std::nullopt);
    EXPECT_TRUE(hosts->isFinished());
    // A stopped browser stays stopped.
    browser.start();
    // Starting again neither reopens the old stream nor puts a new status in it.
    EXPECT_EQ(readNext(*status).outcome, StreamRead::ended);
}

// Both permission errors map to the one denied status, while the other errors keep Avahi's own
// message as the reason. That text is part of the value, so two failures with different reasons
// are not equal.
TEST(HostBrowserStatus, ErrorsAndTheirTextForms) {
    EXPECT_EQ(HostBrowser::statusForError(AVAHI_ERR_ACCESS_DENIED), Status::localNetworkDenied());
    EXPECT_EQ(HostBrowser::statusForError(AVAHI_ERR_NOT_PERMITTED), Status::localNetworkDenied());
    EXPECT_EQ(HostBrowser::statusForError(AVAHI_ERR_NO_DAEMON), Status::failed("Daemon not running"));
    EXPECT_EQ(HostBrowser::statusForError(AVAHI_ERR_DISCONNECTED), Status::failed("Daemon connection failed"));
    EXPECT_EQ(Status::failed("Daemon not running").toString(), "failed(\"Daemon not running\")");
    EXPECT_EQ(Status::browsing().toString(), "browsing");
    EXPECT_EQ(Status::localNetworkDenied().toString(), "localNetworkDenied");
}

TEST_F(HostBrowserWithAvahi, TheAvahiWorldLeavesNothingBehind) {
    // The support every Avahi test stands on: only lo in the namespace, and nothing left once
    // the world goes, not even a program a test forgot to stop.
    ASSERT_TRUE(world_->run({"ip", "-o", "link", "show", "up"}).has_value());
    EXPECT_NE(world_->logText().find(": lo:"), std::string::npos) << world_->logText();
    // Loopback is listed as link/loopback, so link/ether would mean that an Ethernet-type device
    // such as a veth is up.
    EXPECT_EQ(world_->logText().find("link/ether"), std::string::npos) << world_->logText();

    auto forgotten = world_->spawn({"sleep", "infinity"});
    ASSERT_TRUE(forgotten.has_value());
    // The pid and the path are copied now because the world they come from is destroyed below.
    const pid_t pid = (*forgotten)->pid();
    const std::string netns = world_->netnsPath();
    // Signal 0 delivers nothing and only tests that the process exists. This proves the program
    // was running, so finding it gone later means something.
    ASSERT_EQ(kill(pid, 0), 0);
    world_.reset();
    EXPECT_FALSE((*forgotten)->isRunning());
    EXPECT_NE(access(netns.c_str(), F_OK), 0) << "the namespace holder still runs";
    // D-Bus clients read this variable to find the system bus. If it still named the destroyed
    // world, later clients in this process would look for a bus that is gone.
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_TRUE(bus == nullptr || std::string_view(bus).find("pelmaris-avahi") == std::string_view::npos) << bus;
}
