// The launch-time services: the move to Applications (on injected paths and a recording
// environment) and the login item (on a real autostart folder of a temporary home).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "host-app/app/AppMover.hpp"
#include "host-app/app/LoginItem.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/StalledWriter.hpp"
#include "tests/support/TempFolder.hpp"

using Pelmaris::AppMover;
using Pelmaris::LoginItem;
using Pelmaris::Testing::ManualScheduler;

namespace {

// Checks AppMover by the calls it makes on a fake environment, and LoginItem by the files it
// leaves on disk. The fake notes the side effects in one `calls` list, so a test compares a whole
// run, order included, with the list it expects; preset errors and answers steer the run into its
// other branches. AppMover also gets a ManualScheduler, and the quit shows up in the list once
// runPending() has run, so tests call that before comparing the full sequence. The login item
// tests go through real files, since what must survive or vanish there is the point.
class RecordingEnvironment final : public AppMover::Environment {
public:
    std::filesystem::path bundle;
    std::vector<int> answers;  // one per alert, in order
    bool destinationExists = false;
    // An unset error means the step succeeds; a set one is handed back as that step's failure
    // text.
    std::optional<std::string> trashError;
    std::optional<std::string> copyError;
    std::optional<std::string> openError;
    std::vector<std::string> calls;
    std::vector<AppMover::Alert> alerts;

    std::filesystem::path bundlePath() override { return bundle; }
    void activate() override { calls.push_back("activate"); }
    int runAlert(const AppMover::Alert& alert) override {
        // The list of calls holds just the word "alert", so the alert itself is kept here for
        // checks of its texts and buttons.
        alerts.push_back(alert);
        calls.push_back("alert");
        // With no answers left the alert returns 0, the index of the first button, so a test that
        // presets nothing accepts the move. With answers {1} the first alert returns 1 and a
        // second one would return 0.
        const int answer = answers.empty() ? 0 : answers.front();
        if (!answers.empty()) {
            answers.erase(answers.begin());
        }
        return answer;
    }
    // Answers for whatever path is asked and records nothing, so these queries never appear in the
    // expected call lists.
    bool exists(const std::filesystem::path&) override { return destinationExists; }
    std::expected<void, std::string> trash(const std::filesystem::path& path) override {
        // Recorded before the preset error is looked at, so a failed attempt still stands in the
        // list.
        calls.push_back("trash " + path.string());
        if (trashError) {
            return std::unexpected(*trashError);
        }
        return {};
    }
    std::expected<void, std::string> copy(const std::filesystem::path& from, const std::filesystem::path& to) override {
        calls.push_back("copy " + from.string() + " -> " + to.string());
        if (copyError) {
            return std::unexpected(*copyError);
        }
        return {};
    }
    void openNewInstance(const std::filesystem::path& path,
                         std::function<void(std::optional<std::string>)> completion) override {
        calls.push_back("open " + path.string());
        // The completion runs inside this call, before openNewInstance returns, and nullopt tells
        // it that the copy opened.
        completion(openError);
    }
    void terminate() override { calls.push_back("terminate"); }
};

}  // namespace

TEST(AppMover, OffersTheMoveOnlyFromAVolumeOrATranslocatedCopy) {
    // The pairs sit close to the edges of the rule: a longer name that merely begins with
    // /Volumes, /Volumes with nothing below it, and lower-case spellings are all refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/Applications/Pelmaris.app", false},
        {"/home/ana/Downloads/Pelmaris.app", false},
        {"/usr/bin/pelmaris-host", false},
        {"/Volumes/Pelmaris/Pelmaris.app", true},
        {"/VolumesX/Pelmaris.app", false},
        {"/Volumes", false},
        {"/volumes/Pelmaris/Pelmaris.app", false},
        {"/private/var/folders/x/AppTranslocation/1234/d/Pelmaris.app", true},
        {"/private/var/folders/x/apptranslocation/1234/Pelmaris.app", false},
    };
    for (const auto& [path, offered] : cases) {
        EXPECT_EQ(AppMover::offersMove(path), offered) << path;
    }
}

TEST(AppMover, DecliningChangesNothingAndAnOrdinaryPathIsNotAsked) {
    ManualScheduler main;
    RecordingEnvironment environment;
    environment.bundle = "/home/ana/Pelmaris.app";
    AppMover(environment, main).moveIfNeeded();
    EXPECT_TRUE(environment.calls.empty());

    environment.bundle = "/Volumes/Pelmaris/Pelmaris.app";
    // Index 1 is "Not Now" in the button list checked below.
    environment.answers = {1};
    AppMover(environment, main).moveIfNeeded();
    main.runPending();
    EXPECT_EQ(environment.calls, (std::vector<std::string>{"activate", "alert"}));
    ASSERT_EQ(environment.alerts.size(), 1u);
    EXPECT_EQ(environment.alerts[0].message, "Move Pelmaris to Applications?");
    EXPECT_EQ(environment.alerts[0].buttons, (std::vector<std::string>{"Move to Applications", "Not Now"}));
}

TEST(AppMover, AcceptingTrashesTheOldCopyCopiesOpensAndQuitsEvenWhenOpeningFails) {
    ManualScheduler main;
    RecordingEnvironment environment;
    environment.bundle = "/Volumes/Pelmaris/Pelmaris.app";
    environment.destinationExists = true;
    environment.openError = "The application could not be launched";
    Tessalink::Testing::LogCapture log;
    // The mover is a temporary and is gone before runPending() runs, so work it leaves on the
    // scheduler must not refer to it; the environment and the scheduler outlive both.
    AppMover(environment, main).moveIfNeeded();
    // Opening is already the last call while the scheduler has not run, which shows that the quit
    // is not made directly from the completion but waits for the main queue.
    EXPECT_EQ(environment.calls.back(), "open /Applications/Pelmaris.app");
    main.runPending();
    // The old copy goes to the trash before the new one is copied to the same path. The final
    // terminate comes even though opening reported an error.
    EXPECT_EQ(environment.calls,
              (std::vector<std::string>{"activate", "alert", "trash /Applications/Pelmaris.app",
                                        "copy /Volumes/Pelmaris/Pelmaris.app -> /Applications/Pelmaris.app",
                                        "open /Applications/Pelmaris.app", "terminate"}));
    EXPECT_TRUE(log.contains("Couldn't open the moved copy: The application could not be launched"));
}

TEST(AppMover, AFailedMoveIsLoggedShownAndTheApplicationRunsOn) {
    struct Case {
        const char* name;
        bool exists;
        std::optional<std::string> trashError, copyError;
        std::vector<std::string> calls;
    };
    // Each case fails at one step, and the list must end with the second alert: after a failed
    // trash nothing is copied, and after either failure there is neither an open nor a terminate.
    const std::vector<Case> cases = {
        {"trash fails", true, "Permission denied", std::nullopt,
         {"activate", "alert", "trash /Applications/Pelmaris.app", "alert"}},
        {"copy fails", false, std::nullopt, "Permission denied",
         {"activate", "alert", "copy /Volumes/P/Pelmaris.app -> /Applications/Pelmaris.app", "alert"}},
    };
    for (const auto& c : cases) {
        ManualScheduler main;
        RecordingEnvironment environment;
        environment.bundle = "/Volumes/P/Pelmaris.app";
        environment.destinationExists = c.exists;
        environment.trashError = c.trashError;
        environment.copyError = c.copyError;
        Tessalink::Testing::LogCapture log;
        AppMover(environment, main).moveIfNeeded();
        main.runPending();
        EXPECT_EQ(environment.calls, c.calls) << c.name;
        // The first alert is the offer, accepted by the default answer 0, and the second reports
        // the failure.
        ASSERT_EQ(environment.alerts.size(), 2u) << c.name;
        EXPECT_EQ(environment.alerts[1].message, "Pelmaris couldn't move itself");
        EXPECT_EQ(environment.alerts[1].informativeText,
                  "Quit Pelmaris, drag it to the Applications folder, and open it from there.\n\nPermission denied");
        EXPECT_TRUE(environment.alerts[1].buttons.empty());
        EXPECT_TRUE(log.contains("Couldn't move to Applications: Permission denied")) << c.name;
    }
}

TEST(LoginItem, ExecQuotingFollowsTheDesktopEntryRules) {
    // A backslash passes through both rounds: one becomes two by the Exec rules and four by the
    // string rules. A line break is written as a single \n, so its backslash must not be doubled.
    // A percent sign is doubled without calling for quotes, while an empty argument needs them to
    // remain an argument at all.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"/usr/bin/pelmaris-host"}, "/usr/bin/pelmaris-host"},
        {{"/opt/My Apps/pelmaris-host"}, R"("/opt/My Apps/pelmaris-host")"},
        {{"/opt/100%/pelmaris-host", "--x"}, "/opt/100%%/pelmaris-host --x"},
        // Inside quotes: \" \` \$ \\ by the Exec rules, then every \ doubled by the string rules.
        {{"/tmp/a\"b"}, R"("/tmp/a\\"b")"},
        {{"/tmp/$HOME`id`"}, R"("/tmp/\\$HOME\\`id\\`")"},
        {{"/tmp/back\\slash"}, R"("/tmp/back\\\\slash")"},
        {{"/tmp/semi;colon"}, R"("/tmp/semi;colon")"},
        {{"/tmp/new\nline"}, R"("/tmp/new\nline")"},
        {{""}, R"("")"},
    };
    for (const auto& [command, exec] : cases) {
        EXPECT_EQ(LoginItem::execLine(command), exec) << command[0];
    }
}

TEST(LoginItem, RegistersAndUnregistersItsOwnEntryAtomically) {
    Tessalink::Testing::TempFolder home;
    // Neither folder is created here, so registering has to make both, and the status must cope
    // with their absence.
    const auto folder = home.path() / "config" / "autostart";
    LoginItem item(folder, {"/opt/Pelmaris Host/pelmaris-host"});
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);

    item.setOpenAtLogin(true);
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    std::ifstream in(item.path());
    std::stringstream text;
    text << in.rdbuf();
    // The search runs from the key to the line break, so extra arguments or missing quotes around
    // the path with a space would fail it.
    EXPECT_NE(text.str().find("Exec=\"/opt/Pelmaris Host/pelmaris-host\"\n"), std::string::npos) << text.str();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1)
        << "no temporary file may be left beside the entry";

    item.setOpenAtLogin(true);  // twice on is still one entry
    item.setOpenAtLogin(false);
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_FALSE(std::filesystem::exists(item.path()));
}

TEST(LoginItem, NeverReplacesOrDeletesAnEntryItDidNotWrite) {
    Tessalink::Testing::TempFolder home;
    LoginItem item(home.path(), {"/usr/bin/pelmaris-host"});
    const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/something-else\n";
    // The foreign entry takes the very path the item would use, so its name alone cannot tell
    // whose it is.
    std::ofstream(item.path()) << foreign;

    // Switching on must not overwrite the file, and switching off must not delete it.
    for (bool enabled : {true, false}) {
        // A fresh capture for each pass, so the message of the first cannot satisfy the check of
        // the second.
        Tessalink::Testing::LogCapture log;
        const auto changed = item.setOpenAtLogin(enabled);
        EXPECT_TRUE(log.containsFragment("Login item change failed: ")) << enabled;
        ASSERT_FALSE(changed.has_value()) << "the failure is returned for the window to show";
        EXPECT_TRUE(changed.error().ends_with(": not written by Pelmaris, left as it is")) << changed.error();
        std::ifstream in(item.path());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), foreign);
        // A file at the entry's path does not count as registered when its content is foreign.
        EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    }
}

TEST(LoginItem, AFolderThatCannotBeWrittenIsLoggedAndLeavesItOff) {
    Tessalink::Testing::TempFolder home;
    const auto blocked = home.path() / "autostart";
    // A plain file at the folder's path makes creating the folder fail whatever the permissions,
    // even for root.
    std::ofstream(blocked) << "a file where the folder should be";
    LoginItem item(blocked, {"/usr/bin/pelmaris-host"});
    Tessalink::Testing::LogCapture log;
    item.setOpenAtLogin(true);
    EXPECT_TRUE(log.containsFragment("Login item change failed: "));
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
}

// "Open at Login" killed in the middle of its write leaves a temporary file in the autostart
// folder; the next start removes it, and only it, while a write still under way is left alone.
TEST(LoginItem, AnEntryWriteKilledHalfwayLeavesNothingOnceTheHostStartsAgain) {
    Tessalink::Testing::TempFolder home;
    const auto folder = home.path() / "autostart";
    std::filesystem::create_directories(folder);
    // Near misses of a leftover's name: another entry's name, no leading dot, and a letter after
    // the number. A cleanup that matched more loosely would delete one of them.
    const std::string others[] = {".other.desktop.tmp-12", std::string(LoginItem::fileName) + ".tmp-12",
                                  "." + std::string(LoginItem::fileName) + ".tmp-12x"};
    for (const auto& name : others) {
        std::ofstream(folder / name) << "kept";
    }
    auto names = [&folder] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            found.push_back(entry.path().filename().string());
        }
        // Directory iteration has no fixed order, so the lists are sorted to be comparable.
        std::sort(found.begin(), found.end());
        return found;
    };
    const auto before = names();

    Tessalink::Testing::StalledWriter writer(
        [&folder] { LoginItem(folder, {"/usr/bin/pelmaris-host"}).setOpenAtLogin(true); });
    if (!writer.stalled()) {
        GTEST_SKIP() << "no seccomp filter on this system";
    }
    const auto during = names();
    // The stalled write has added exactly one file, the temporary one.
    ASSERT_EQ(during.size(), before.size() + 1);
    // A host starting while the write is under way leaves it alone.
    LoginItem(folder, {"/usr/bin/pelmaris-host"});
    EXPECT_EQ(names(), during);

    writer.kill();
    // Set up before the item below, because the cleanup happens in the constructor and logs there.
    Tessalink::Testing::LogCapture log;
    LoginItem item(folder, {"/usr/bin/pelmaris-host"});
    // The leftover is gone and the three near misses are still in place.
    EXPECT_EQ(names(), before);
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    EXPECT_TRUE(log.containsFragment("Removed 1 temporary file(s) of interrupted login item writes"));
}
