// The update checker: feed reading and version order as tables, the announcing rules on a fake
// fetcher with manual time, and the real HTTPS fetcher against a local TLS server (openssl
// s_server) for the refusals a hostile feed server could try.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host-app/update/CurlFeedFetcher.hpp"
#include "host-app/update/Updater.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/SilentServer.hpp"
#include "tests/support/TempFolder.hpp"

using namespace std::chrono_literals;
using Pelmaris::UpdateRelease;
using Pelmaris::Updater;
using Pelmaris::Testing::ManualScheduler;
using Tessalink::Testing::LogCapture;

namespace {

// Builds a feed with one item for each version and link, in the order given. The version serves as
// title text and sparkle:version alike. Nothing is escaped, so a version or link containing & or <
// would break the XML. An empty list gives a well-formed channel without items, which is a
// different case from a broken feed.
std::string feedWith(const std::vector<std::pair<std::string, std::string>>& items) {
    std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><title>Pelmaris</title>)";
    for (const auto& [version, link] : items) {
        xml += "<item><title>Pelmaris " + version + "</title><link>" + link + "</link><sparkle:version>" + version +
               "</sparkle:version></item>";
    }
    return xml + "</channel></rss>";
}

}  // namespace

TEST(UpdateFeed, VersionsCompareNumericallyPartByPart) {
    // Parts compare as numbers: 0.10 is above 0.9 because 10 is above 9, though as text it would
    // sort below. Missing parts count as zero, so 1 equals 1.0.0, and a letter suffix ranks below
    // the bare number, so 1.0b comes before 1.0.
    const std::vector<std::tuple<std::string, std::string, int>> cases = {
        {"0.1.0", "0.1.0", 0}, {"0.10", "0.9", 1}, {"1", "1.0.0", 0},   {"1.0.1", "1", 1},
        {"2.0", "10.0", -1},   {"1.0b", "1.0", -1}, {"1.0.0", "1.0a", 1}, {"", "0.1", -1},
    };
    for (const auto& [a, b, expected] : cases) {
        // The results are compared for equality with -1, 0 and 1, so a function returning some
        // other positive or negative number would fail here. Asking again with the arguments
        // swapped checks that the order is consistent both ways.
        EXPECT_EQ(Pelmaris::compareVersions(a, b), expected) << a << " vs " << b;
        EXPECT_EQ(Pelmaris::compareVersions(b, a), -expected) << b << " vs " << a;
    }
}

TEST(UpdateFeed, PicksTheNewestItemAndKeepsOnlyHttpsPages) {
    // The newest item stands in the middle, so neither "take the first" nor "take the last"
    // passes. Comparing as text would wrongly prefer 0.9.0.
    auto parsed = Pelmaris::parseUpdateFeed(feedWith({{"0.9.0", "https://e.org/0.9"},
                                                      {"0.10.0", "https://e.org/0.10"},
                                                      {"0.2.0", "https://e.org/0.2"}}));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_TRUE(parsed->has_value());
    // The feed gives no separate display version, so the sparkle:version is expected in both
    // version fields.
    EXPECT_EQ(**parsed, (UpdateRelease{"0.10.0", "0.10.0", "https://e.org/0.10"}));

    // An unacceptable page address costs the release only its link: the parse still succeeds and
    // still yields a release.
    auto plain = Pelmaris::parseUpdateFeed(feedWith({{"1.0", "http://e.org/1.0"}}));
    ASSERT_TRUE(plain.has_value() && plain->has_value());
    EXPECT_EQ((*plain)->pageURL, "") << "a plain-http page must never be opened";

    // The result has two layers: the outer one tells whether the feed could be read, the inner one
    // whether it offered a release. A feed without items is a success with no release.
    auto none = Pelmaris::parseUpdateFeed(feedWith({}));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(UpdateFeed, RefusesWhatIsNotAFeed) {
    // The "too large" feed is well-formed XML, so only its size can get it refused: the spaces
    // alone fill the limit, and the two tags add 5 and 6 bytes, 11 over it. The entity cases are
    // refused although their documents are complete.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not xml", "Pelmaris 1.0 is out"},
        {"unclosed", "<rss><channel><item>"},
        {"empty", ""},
        {"entity expansion", R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><rss>&b;</rss>)"},
        {"external entity", R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><rss>&x;</rss>)"},
        {"too large", "<rss>" + std::string(Pelmaris::updateFeedLimit, ' ') + "</rss>"},
    };
    for (const auto& [name, xml] : cases) {
        auto parsed = Pelmaris::parseUpdateFeed(xml);
        EXPECT_FALSE(parsed.has_value()) << name;
    }
}

namespace {

// Keeps the callback instead of answering, so the test decides when, and whether, a fetch ends. It
// holds one callback at a time: a second fetch before an answer would replace the first.
class FakeFetcher final : public Pelmaris::UpdateFeedFetcher {
public:
    std::vector<std::string> urls;
    std::function<void(std::expected<std::string, std::string>)> pending;
    void fetch(const std::string& url, std::function<void(std::expected<std::string, std::string>)> done) override {
        urls.push_back(url);
        pending = std::move(done);
    }
    void answer(std::expected<std::string, std::string> body) {
        // The callback is taken out and the slot cleared before the call, so a callback that
        // starts another fetch can store its own without losing it. The explicit null is needed
        // because a moved-from std::function is not guaranteed to be empty, and tests read pending
        // as "a fetch is running". Answering with none pending throws std::bad_function_call.
        auto done = std::move(pending);
        pending = nullptr;
        done(std::move(body));
    }
};

// Turns each call into one line of text, so a single comparison checks how many dialogs were
// shown, in what order and with what content.
class RecordingPresenter final : public Pelmaris::UpdatePresenter {
public:
    std::vector<std::string> shown;
    void showAvailable(const UpdateRelease& r) override { shown.push_back("available " + r.displayVersion); }
    void showUpToDate(const std::string& v) override { shown.push_back("up to date " + v); }
    void showFailure(const std::string& d) override { shown.push_back("failure " + d); }
};

class MemoryStore final : public Pelmaris::UpdaterStore {
public:
    // No value means that no override is set, which differs from an override that is set to an
    // empty string.
    std::optional<std::string> override;
    bool automatic = true;
    std::optional<std::chrono::system_clock::time_point> last;
    std::optional<std::string> feedOverride() override { return override; }
    bool checksAutomatically() override { return automatic; }
    void setChecksAutomatically(bool on) override { automatic = on; }
    std::optional<std::chrono::system_clock::time_point> lastCheck() override { return last; }
    void setLastCheck(std::chrono::system_clock::time_point when) override { last = when; }
};

// An updater with its surroundings faked. The updater is made from the members above it and so
// must stay last: members are constructed in this order and destroyed in reverse. Its clock
// captures this, so a bench must not be copied or moved.
struct UpdaterBench {
    ManualScheduler main;
    FakeFetcher fetcher;
    RecordingPresenter presenter;
    MemoryStore store;
    // Wall time, 20000 days after the clock's epoch. It is separate from the scheduler's time:
    // advancing the scheduler does not move it, so a test that needs both to pass must change
    // both.
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{} + 24h * 20000;
    std::shared_ptr<Updater> updater = Updater::make(main, fetcher, presenter, store,
                                                     {"https://feed.example/appcast.xml", "0.1.0", [this] { return wall; }});
};

}  // namespace

TEST(Updater, AScheduledFindIsAnnouncedByTheAppAndAUserCheckShowsItsResult) {
    UpdaterBench bench;
    EXPECT_FALSE(bench.updater->canCheck.get()) << "nothing may be checked before start";
    bench.updater->start();
    EXPECT_TRUE(bench.updater->canCheck.get());

    // Reaching the delay starts the scheduled check by itself; no user request is involved.
    bench.main.advanceBy(Updater::firstCheckDelay);
    ASSERT_EQ(bench.fetcher.urls, std::vector<std::string>{"https://feed.example/appcast.xml"});
    EXPECT_FALSE(bench.updater->canCheck.get()) << "one check at a time";
    LogCapture log;
    // Answering only hands the result over. The updater posts it to the main scheduler, and
    // nothing changes until runPending carries it out, so the tests call the two together.
    bench.fetcher.answer(feedWith({{"0.2.0", "https://e.org/0.2"}}));
    bench.main.runPending();
    EXPECT_EQ(bench.updater->availableVersion.get(), std::optional<std::string>("0.2.0"));
    EXPECT_TRUE(log.contains("Pelmaris 0.2.0 is available"));
    EXPECT_TRUE(bench.presenter.shown.empty());

    // Choosing the menu's update item: a user check, which shows the release and clears the item.
    bench.updater->requestUpdateCheck();
    bench.fetcher.answer(feedWith({{"0.2.0", "https://e.org/0.2"}}));
    bench.main.runPending();
    // The scheduled find left the presenter untouched, so the one entry here comes from the user's
    // check. Showing the release also withdraws the announcement.
    EXPECT_EQ(bench.presenter.shown, std::vector<std::string>{"available 0.2.0"});
    EXPECT_EQ(bench.updater->availableVersion.get(), std::nullopt);
}

TEST(Updater, NoUpdateIsNotLoggedAndFailuresAre) {
    struct Case {
        const char* name;
        std::expected<std::string, std::string> body;
        bool logged;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"same version", feedWith({{"0.1.0", "https://e.org"}}), false, "up to date 0.1.0"},
        {"older version", feedWith({{"0.0.9", "https://e.org"}}), false, "up to date 0.1.0"},
        {"empty feed", feedWith({}), false, "up to date 0.1.0"},
        {"fetch failed", std::unexpected(std::string("Connection refused")), true, "failure Connection refused"},
        {"not xml", std::string("<html>oops"), true, ""},
    };
    // Each case gets a bench and a log capture of its own, so no state or log line carries over to
    // the next.
    for (const auto& c : cases) {
        UpdaterBench bench;
        bench.updater->start();
        bench.updater->requestUpdateCheck();
        LogCapture log;
        bench.fetcher.answer(c.body);
        bench.main.runPending();
        // Comparing with the flag checks both directions: a failure must be logged, and a check
        // that merely finds nothing newer must not be.
        EXPECT_EQ(log.containsFragment("Update check failed: "), c.logged) << c.name;
        ASSERT_EQ(bench.presenter.shown.size(), 1u) << c.name;
        // A case without an expected text skips only the comparison of the wording. That exactly
        // one dialog was shown has been checked already.
        if (!c.shown.empty()) {
            EXPECT_EQ(bench.presenter.shown[0], c.shown) << c.name;
        }
        EXPECT_EQ(bench.updater->availableVersion.get(), std::nullopt) << c.name;
        // Failed checks too must release the "one check at a time" hold, or the user could not try
        // again.
        EXPECT_TRUE(bench.updater->canCheck.get()) << c.name;
    }
}

// What the menu announced stays only while it is known to be there: a check the user started
// that finds nothing newer, or fails, withdraws it; a scheduled check that fails leaves it.
TEST(Updater, AnAnnouncementIsWithdrawnWhenTheUsersCheckFindsNothingNewer) {
    struct Case {
        const char* name;
        bool userStarted;
        std::expected<std::string, std::string> body;
        std::optional<std::string> announced;
    };
    const std::vector<Case> cases = {
        {"user: the feed offers nothing newer", true, feedWith({{"0.1.0", "https://e.org"}}), std::nullopt},
        {"user: the feed is empty", true, feedWith({}), std::nullopt},
        {"user: the fetch failed", true, std::unexpected(std::string("Connection refused")), std::nullopt},
        {"user: the feed is broken", true, std::string("<html>oops"), std::nullopt},
        {"scheduled: the fetch failed", false, std::unexpected(std::string("Connection refused")), "0.2.0"},
        {"scheduled: a newer one yet", false, feedWith({{"0.3.0", "https://e.org/0.3"}}), "0.3.0"},
    };
    // Each case first has a scheduled check announce 0.2.0, then runs a second check and looks at
    // what is left of that announcement.
    for (const auto& c : cases) {
        UpdaterBench bench;
        bench.updater->start();
        bench.main.advanceBy(Updater::firstCheckDelay);
        bench.fetcher.answer(feedWith({{"0.2.0", "https://e.org/0.2"}}));
        bench.main.runPending();
        ASSERT_EQ(bench.updater->availableVersion.get(), std::optional<std::string>("0.2.0")) << c.name;

        if (c.userStarted) {
            // "Check for Updates…" is not in the menu then, but the check is the same.
            bench.updater->requestUpdateCheck();
        } else {
            // Both times move on by one interval: the wall clock the updater reads and the
            // scheduler that starts the check.
            bench.wall += Updater::checkInterval;
            bench.main.advanceBy(Updater::checkInterval);
        }
        // Stops the test here if no second check began; answering an empty callback would throw
        // instead.
        ASSERT_TRUE(bench.fetcher.pending) << c.name;
        bench.fetcher.answer(c.body);
        bench.main.runPending();
        EXPECT_EQ(bench.updater->availableVersion.get(), c.announced) << c.name;
        // Whoever started the check decides whether a dialog appears, whatever the result: one for
        // the user's, none for the scheduler's.
        EXPECT_EQ(bench.presenter.shown.size(), c.userStarted ? 1u : 0u) << c.name;
    }
}

// "Update to Pelmaris 0.2.0…" chosen while a scheduled check runs: that check's result is the
// answer the user sees, once, and nothing is fetched twice.
TEST(Updater, TheUpdateItemChosenDuringACheckShowsThatChecksResult) {
    UpdaterBench bench;
    bench.updater->start();
    bench.main.advanceBy(Updater::firstCheckDelay);
    bench.fetcher.answer(feedWith({{"0.2.0", "https://e.org/0.2"}}));
    bench.main.runPending();
    bench.wall += Updater::checkInterval;
    bench.main.advanceBy(Updater::checkInterval);
    ASSERT_TRUE(bench.fetcher.pending);
    // A second scheduled check is now running, its answer still held by the fake fetcher.
    ASSERT_FALSE(bench.updater->canCheck.get());

    // canCheck is false at this point, yet the request is not dropped: it turns the running check
    // into the user's.
    bench.updater->requestUpdateCheck();
    EXPECT_EQ(bench.fetcher.urls.size(), 2u) << "the running check answers; no second fetch";
    bench.fetcher.answer(feedWith({{"0.2.0", "https://e.org/0.2"}}));
    bench.main.runPending();
    EXPECT_EQ(bench.presenter.shown, std::vector<std::string>{"available 0.2.0"});
    EXPECT_EQ(bench.updater->availableVersion.get(), std::nullopt) << "the user attended to it";

    // The next scheduled check is the scheduler's again: it announces, it shows nothing.
    bench.wall += Updater::checkInterval;
    bench.main.advanceBy(Updater::checkInterval);
    bench.fetcher.answer(feedWith({{"0.2.0", "https://e.org/0.2"}}));
    bench.main.runPending();
    // Still the one dialog from before, so the user's claim on the earlier check ended with that
    // check.
    EXPECT_EQ(bench.presenter.shown.size(), 1u);
    EXPECT_EQ(bench.updater->availableVersion.get(), std::optional<std::string>("0.2.0"));
}

// The fetch ends on its own thread, perhaps after the updater and the main thread it posted to
// are gone: it reaches no main thread then.
TEST(Updater, AFetchEndingAfterTheUpdaterIsGonePostsNothing) {
    UpdaterBench bench;
    bench.updater->start();
    bench.updater->requestUpdateCheck();
    ASSERT_TRUE(bench.fetcher.pending);
    // The bench lets go of the updater while the fake fetcher still holds the callback, as a real
    // fetch would that outlives it. The callback must cope with the updater being gone.
    bench.updater.reset();
    bench.fetcher.answer(feedWith({{"0.2.0", "https://e.org/0.2"}}));
    // The number of tasks run is the real check. An empty presenter alone would not show that
    // something had been posted and then done nothing.
    EXPECT_EQ(bench.main.runPending(), 0) << "posted to the main thread after the updater was gone";
    EXPECT_TRUE(bench.presenter.shown.empty());
}

TEST(Updater, ChecksOnceADayOnlyWhenSwitchedOnAndHonoursTheOverrideAsIs) {
    UpdaterBench bench;
    bench.store.automatic = false;
    bench.store.override = "";
    bench.updater->start();
    EXPECT_EQ(bench.updater->feedAddress(), std::optional<std::string>("")) << "an empty override is passed on unchanged";
    // Three days pass on the scheduler, and with checks switched off no fetch may start.
    bench.main.advanceBy(72h);
    EXPECT_TRUE(bench.fetcher.urls.empty()) << "automatic checks are off";

    // The override changes after start, and the fetch below must use the new value, so the address
    // cannot be fixed when the updater starts.
    bench.store.override = "https://staging.example/feed.xml";
    // Switching on while running is enough to schedule a check, which comes after the same delay
    // as after a start.
    bench.updater->setChecksAutomatically(true);
    bench.main.advanceBy(Updater::firstCheckDelay);
    ASSERT_EQ(bench.fetcher.urls.size(), 1u);
    EXPECT_EQ(bench.fetcher.urls[0], "https://staging.example/feed.xml");
    bench.fetcher.answer(feedWith({}));
    bench.main.runPending();
    // Stops one second short of the interval and then adds that second, which pins the moment of
    // the next check from both sides. No manual time passes between fetch and answer, so this does
    // not tell whether the interval counts from the start or the end of a check.
    bench.main.advanceBy(Updater::checkInterval - 1s);
    EXPECT_EQ(bench.fetcher.urls.size(), 1u);
    bench.main.advanceBy(1s);
    EXPECT_EQ(bench.fetcher.urls.size(), 2u);
}

// --- the real fetcher over HTTPS --------------------------------------------------------------

namespace {

// openssl s_server in -HTTP mode serves each file of its folder as a whole response, headers
// included, so a test can play any server: a feed, a redirect, an endless body.
class FeedServer {
public:
    // Makes a key and a self-signed certificate in the folder, starts s_server there and waits
    // until its port is known. Failures go into error, so a test must check that before it uses
    // url. The folder must outlive the server.
    explicit FeedServer(const std::filesystem::path& folder) : folder_(folder) {
        using Tessalink::Testing::shellQuoted;
        auto made = Tessalink::Testing::runCommand(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
            "-addext subjectAltName=IP:127.0.0.1 -days 2 -keyout " + shellQuoted((folder / "key.pem").string()) +
            " -out " + shellQuoted((folder / "cert.pem").string()));
        if (made.exitCode != 0) {
            error = made.output;
            return;
        }
        int out[2];
        if (::pipe(out) != 0) {
            error = "pipe";
            return;
        }
        // The child asks for port 0, so the system picks a free one and parallel runs do not
        // collide. The price is that the port must be read from s_server's output.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            // s_server looks for the files it serves, and for cert.pem and key.pem, relative to
            // its working directory.
            if (::chdir(folder.c_str()) != 0) {
                ::_exit(127);
            }
            ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", "cert.pem", "-key",
                     "key.pem", "-HTTP", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // Reads byte by byte until the port is found. The parent has closed its own writing end,
        // so if the child exits early the read ends, port stays 0 and error is set, instead of the
        // test hanging.
        std::string seen;
        char c;
        while (port == 0 && ::read(out[0], &c, 1) == 1) {
            seen += c;
            if (c == '\n') {
                if (auto at = seen.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
                    port = std::stoi(seen.substr(at + 17));
                }
                seen.clear();
            }
        }
        // The reading end stays open as long as the server runs; closing it would let a later
        // write by s_server end it with SIGPIPE.
        output_ = out[0];
        if (port == 0) {
            error = "s_server did not start";
        }
    }
    ~FeedServer() {
        // The check matters: pid_ is -1 when nothing was started or fork failed, and kill with -1
        // would signal every process this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) {
            ::close(output_);
        }
    }
    // The temporary stream is closed at the end of the statement, so the file is complete on
    // return. Responses can be added after the server has started, because s_server opens the file
    // on each request.
    void serve(const std::string& name, const std::string& response) { std::ofstream(folder_ / name) << response; }
    std::string url(const std::string& name) const { return "https://127.0.0.1:" + std::to_string(port) + "/" + name; }
    std::string caFile() const { return (folder_ / "cert.pem").string(); }

    int port = 0;
    std::string error;

private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int output_ = -1;
};

}  // namespace

TEST(CurlFeedFetcher, FetchesAFeedAndRefusesPlainHttpRedirectsAndEndlessBodies) {
    Tessalink::Testing::TempFolder folder;
    FeedServer server(folder.path());
    ASSERT_EQ(server.error, "");
    const std::string feed = feedWith({{"0.2.0", "https://e.org/0.2"}});
    server.serve("feed.xml", "HTTP/1.0 200 OK\r\nContent-Type: application/rss+xml\r\n\r\n" + feed);
    // The target is the server's own port with the scheme changed to http, so the address is what
    // gets it refused, not an unreachable host.
    server.serve("to-http", "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:" + std::to_string(server.port) +
                                "/feed.xml\r\n\r\n");
    // The counterpart that must work: a redirect as such is allowed as long as it stays on https.
    server.serve("to-https", "HTTP/1.0 302 Found\r\nLocation: " + server.url("feed.xml") + "\r\n\r\n");
    server.serve("missing", "HTTP/1.0 404 Not Found\r\n\r\n");
    {
        // 100 MB of body behind the headers, as a sparse file.
        std::ofstream(folder.path() / "huge") << "HTTP/1.0 200 OK\r\n\r\n";
        // The response carries no Content-Length, so the fetcher cannot refuse it from the headers
        // and has to stop while the body is arriving.
        std::filesystem::resize_file(folder.path() / "huge", 100ull * 1024 * 1024);
    }

    // The certificate is self-signed, so it serves as its own authority here.
    Pelmaris::CurlFeedFetcher fetcher({.caFile = server.caFile()});
    auto body = fetcher.fetchNow(server.url("feed.xml"));
    ASSERT_TRUE(body.has_value()) << body.error();
    EXPECT_EQ(*body, feed);
    auto followed = fetcher.fetchNow(server.url("to-https"));
    ASSERT_TRUE(followed.has_value()) << followed.error();
    EXPECT_EQ(*followed, feed);

    const std::vector<std::pair<std::string, std::string>> refusals = {
        {server.url("to-http"), "the feed server redirected to an address that is not https"},
        {server.url("huge"), "the feed is larger than 1048576 bytes"},
        {server.url("missing"), "the feed server answered with status 404"},
        {"http://127.0.0.1:" + std::to_string(server.port) + "/feed.xml", "the feed address is not an https address"},
    };
    // The reasons are compared word for word, so a refusal for another cause, such as a failed
    // connection, does not pass.
    for (const auto& [url, reason] : refusals) {
        auto refused = fetcher.fetchNow(url);
        ASSERT_FALSE(refused.has_value()) << url;
        EXPECT_EQ(refused.error(), reason) << url;
    }

    // An unknown certificate authority is refused as well: the feed is trusted only through TLS.
    Pelmaris::CurlFeedFetcher untrusting({});
    EXPECT_FALSE(untrusting.fetchNow(server.url("feed.xml")).has_value());
}

TEST(CurlFeedFetcher, ARefusedFeedReachesTheLogOnceThroughTheUpdater) {
    Tessalink::Testing::TempFolder folder;
    FeedServer server(folder.path());
    ASSERT_EQ(server.error, "");
    // The fetch itself succeeds with status 200. The failure arises only when the body is parsed,
    // so this follows the path through the updater and not the fetcher's own refusals.
    server.serve("feed.xml", "HTTP/1.0 200 OK\r\n\r\n<html><body>not a feed");
    Pelmaris::CurlFeedFetcher fetcher({.caFile = server.caFile()});
    ManualScheduler main;
    RecordingPresenter presenter;
    MemoryStore store;
    // With automatic checks off, the user's check is the only one that can fetch or log.
    store.automatic = false;
    auto updater = Updater::make(main, fetcher, presenter, store,
                                 {server.url("feed.xml"), "0.1.0", [] { return std::chrono::system_clock::time_point{}; }});
    updater->start();
    LogCapture log;
    updater->requestUpdateCheck();
    // The real fetch ends on another thread, and its result waits until this loop runs the
    // scheduler. 500 rounds of 10 ms allow it at least five seconds.
    for (int i = 0; i < 500 && presenter.shown.empty(); ++i) {
        main.runPending();
        std::this_thread::sleep_for(10ms);  // waits for the fetch's real I/O, not for time
    }
    ASSERT_EQ(presenter.shown.size(), 1u);
    // Only the beginning is compared, because what follows is detail about the particular error.
    EXPECT_TRUE(presenter.shown[0].starts_with("failure the feed is not well-formed XML")) << presenter.shown[0];
    int lines = 0;
    for (const auto& record : log.records()) {
        lines += record.text.starts_with("Update check failed: ") ? 1 : 0;
    }
    EXPECT_EQ(lines, 1);
}

TEST(CurlFeedFetcher, LettingGoEndsAFetchWaitingOnASilentServerAtOnce) {
    // A feed server that accepts and then never says a word: the TLS handshake waits on it.
    Tessalink::Testing::SilentServer server;
    ASSERT_NE(server.port(), 0);

    // Its own limit is far beyond the test's patience, so only letting go can end the fetch.
    auto fetcher = std::make_shared<Pelmaris::CurlFeedFetcher>(Pelmaris::CurlFeedFetcher::Options{.timeoutSeconds = 3600});
    // Shared with the callback, so the promise stays alive even if an assertion ends the test
    // while the fetch is still running. A second call of the callback would throw, as a promise
    // takes one value.
    auto result = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    fetcher->fetch(server.url(), [result](std::expected<std::string, std::string> body) { result->set_value(std::move(body)); });
    // Once the server has accepted, the fetch is certainly under way; letting go earlier might
    // only cancel one that had not connected yet.
    ASSERT_TRUE(server.accept(60s)) << "the fetch never reached the server";

    // Let go on a thread of its own, so a fetcher that waits on the server fails the test
    // instead of holding it up.
    auto gone = std::make_shared<std::promise<void>>();
    auto goneFuture = gone->get_future();
    // The pointer is moved in, which leaves this thread as the only owner, so reset destroys the
    // fetcher. The thread is detached because joining it would wait just as long as a stuck
    // fetcher.
    std::thread([fetcher = std::move(fetcher), gone]() mutable {
        fetcher.reset();
        gone->set_value();
    }).detach();
    ASSERT_EQ(goneFuture.wait_for(30s), std::future_status::ready) << "letting go waited on the silent server";
    auto ended = result->get_future();
    // Waiting for zero seconds demands that the callback has already run by the time letting go
    // returns, not merely that it runs some time later.
    ASSERT_EQ(ended.wait_for(0s), std::future_status::ready);
    const auto body = ended.get();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "the update check was stopped");
    EXPECT_TRUE(server.seesClosed(30s)) << "the connection was left open";
}
