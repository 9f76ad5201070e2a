// The guard's events, grace period and log lines, as a table of event sequences on a store in
// memory and the manual scheduler.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host-app/input/UniversalControlGuard.hpp"
#include "tests/support/InMemoryUniversalControlStore.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualScheduler.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris;
using Pelmaris::Testing::ManualScheduler;
using Tessalink::Testing::InMemoryUniversalControlStore;
using Tessalink::Testing::LogCapture;

namespace {

// Drives the guard through scripted sessions and compares the log lines of category "input", the
// published pause value and the state of the store with what each row expects. A row seeds an
// in-memory store, then its steps call the guard and move the manual clock in order, so a grace
// period passes without real waiting. The tests after the table cover what a row can't express:
// notifications to observers, destruction during the grace period, and a guard with a null store.
struct Step {
    std::string what;
    std::function<void(UniversalControlGuard&, ManualScheduler&)> run;
};

Step started() { return {"start", [](auto& g, auto&) { g.sessionStarted(); }}; }
// The flag is captured by value because the step runs long after this function has returned; a
// reference to the parameter would dangle by then.
Step ended(bool transient) { return {"end", [=](auto& g, auto&) { g.sessionEnded(transient); }}; }
Step setting(bool on) { return {"setting", [=](auto& g, auto&) { g.settingChanged(on); }}; }
Step quit() { return {"quit", [](auto& g, auto&) { g.appWillTerminate(); }}; }
// Only this step moves the clock. All other steps in a row happen at the instant the previous wait
// reached.
Step wait(std::chrono::milliseconds d) { return {"wait", [=](auto&, auto& m) { m.advanceBy(d); }}; }

const std::string pausedForSession = "Paused Universal Control for the session";
// The figure in this text has to agree with the waits in the table: after 14999 ms the pause still
// holds, after 15 s it is over.
const std::string grace = "Keeping Universal Control paused for 15 seconds in case the iPad reconnects";

// Rows fill these fields by position, so two of the neighbouring flags swapped would still compile
// and quietly test another case.
struct GuardCase {
    std::string name;
    // Read together with `disabled` at launch: both set is a leftover pause and gets undone, the
    // marker alone means the user already turned it back on, and `disabled` alone is the user's
    // own choice and stays.
    bool marker = false;
    bool disabled = false;
    bool enabled = true;
    std::vector<Step> steps;
    std::vector<std::string> lines;  // the input logger's lines, in order
    bool pausedAtEnd = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// `GuardCase`.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// In the reconnect row the grace begins at 0 s, the new session starts at 10 s and the clock ends
// at 40 s. The 15 s mark passes with no resume line, and the second start logs no second pause.
std::vector<GuardCase> guardCases() {
    return {
        {"LaunchUndoesALeftoverPause", true, true, true, {}, {"Turned Universal Control back on at launch"}, false},
        {"LaunchWithAMarkerTheUserUndid", true, false, true, {},
         {"Universal Control was turned back on by the user; leaving it at launch"}, false},
        {"SessionPausesAndANormalEndResumes", false, false, true, {started(), ended(false)},
         {pausedForSession, "Turned Universal Control back on after the session"}, false},
        {"DisabledSettingLeavesItAlone", false, false, false, {started(), ended(false)}, {}, false},
        {"AlreadyOffByTheUser", false, true, true, {started(), ended(false)},
         {"Universal Control is already off; leaving it for the session"}, false},
        {"TransientEndResumesAfterTheGrace", false, false, true, {started(), ended(true), wait(14999ms)},
         {pausedForSession, grace}, true},
        {"TransientEndResumesWhenTheGraceRunsOut", false, false, true, {started(), ended(true), wait(15s)},
         {pausedForSession, grace, "Turned Universal Control back on after the iPad didn't reconnect"}, false},
        {"ReconnectWithinTheGraceKeepsThePause", false, false, true,
         {started(), ended(true), wait(10s), started(), wait(30s)}, {pausedForSession, grace}, true},
        {"QuitDuringTheGraceResumesAtOnce", false, false, true, {started(), ended(true), wait(1s), quit(), wait(30s)},
         {pausedForSession, grace, "Turned Universal Control back on because Pelmaris is quitting"}, false},
        {"SettingOffDuringTheGraceResumesAndEndsIt", false, false, true,
         {started(), ended(true), setting(false), wait(30s)},
         {pausedForSession, grace, "Turned Universal Control back on after the setting changed"}, false},
        {"SettingOnDuringTheGraceLetsItRun", false, false, true, {started(), ended(true), setting(true), wait(15s)},
         {pausedForSession, grace, "Turned Universal Control back on after the iPad didn't reconnect"}, false},
        {"SettingOnDuringASessionPauses", false, false, false, {started(), setting(true)},
         {"Paused Universal Control after the setting changed"}, true},
        {"TransientEndWithoutAPauseHasNoGrace", false, false, false, {started(), ended(true), wait(30s)}, {}, false},
    };
}

class GuardEvents : public testing::TestWithParam<GuardCase> {};

}  // namespace

TEST_P(GuardEvents, LogsEachChangeWithItsReasonAndPublishesThePause) {
    const auto& c = GetParam();
    LogCapture log;
    ManualScheduler main;
    auto store = std::make_shared<InMemoryUniversalControlStore>(c.marker, c.disabled);
    // Construction is already under test: the launch rows have no steps yet expect a line, so the
    // capture and the seeded store must exist before the guard.
    UniversalControlGuard guard(c.enabled, store, main);
    for (const auto& step : c.steps) {
        step.run(guard, main);
    }
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        if (record.category == "input") {
            lines.push_back(record.text);
        }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(guard.isPaused().get(), c.pausedAtEnd);
    // Paused means both marked and off. A user's own "off" has no marker, so it must read as not
    // paused.
    EXPECT_EQ(guard.isPaused().get(), store->pausedByPelmaris() && store->isDisabled());
}

INSTANTIATE_TEST_SUITE_P(Table, GuardEvents, testing::ValuesIn(guardCases()),
                         [](const auto& info) { return info.param.name; });

TEST(UniversalControlGuard, ObserversHearOnlyRealChanges) {
    ManualScheduler main;
    auto store = std::make_shared<InMemoryUniversalControlStore>();
    UniversalControlGuard guard(true, store, main);
    std::vector<bool> seen;
    guard.isPaused().observe([&](bool paused) { seen.push_back(paused); });
    guard.sessionStarted();
    guard.settingChanged(true);
    guard.sessionEnded(true);
    guard.sessionStarted();
    main.advanceBy(20s);
    guard.sessionEnded(false);
    // The first entry is true, so registering doesn't report the current false. The repeated
    // setting, the transient end and the reconnect add nothing.
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(UniversalControlGuard, AGuardThatIsGoneLeavesNoGraceBehind) {
    ManualScheduler main;
    auto store = std::make_shared<InMemoryUniversalControlStore>();
    {
        UniversalControlGuard guard(true, store, main);
        guard.sessionStarted();
        guard.sessionEnded(true);
        EXPECT_TRUE(guard.inGracePeriod());
    }
    // The guard died with its grace timer pending, so its destructor must have cancelled it; a
    // surviving callback would reach a destroyed object in the advance below.
    EXPECT_EQ(main.pendingTimers(), 0);
    main.advanceBy(20s);
}

// Where the system has no Universal Control the guard has no store: every event of a session
// passes without a pause, a record, a timer or a log line.
TEST(UniversalControlGuard, WithoutAStoreItIsNotEngaged) {
    LogCapture log;
    ManualScheduler main;
    UniversalControlGuard guard(true, nullptr, main);
    std::vector<bool> seen;
    guard.isPaused().observe([&](bool paused) { seen.push_back(paused); });
    guard.sessionStarted();
    guard.sessionEnded(true);
    EXPECT_FALSE(guard.inGracePeriod());
    EXPECT_EQ(main.pendingTimers(), 0);
    guard.settingChanged(false);
    guard.settingChanged(true);
    guard.sessionStarted();
    guard.sessionEnded(false);
    guard.appWillTerminate();
    main.advanceBy(20s);
    EXPECT_FALSE(guard.isPaused().get());
    EXPECT_TRUE(seen.empty());
    // The streamed text is evaluated only when the check fails, so `front()` is not called on an
    // empty list.
    EXPECT_TRUE(log.records().empty()) << log.records().front().text;
}
