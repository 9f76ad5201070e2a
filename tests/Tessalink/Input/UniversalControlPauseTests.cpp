// The pause must never leave Universal Control off behind the user's back, nor turn it on when
// the user had turned it off: each case below is a sequence of calls on a store in memory with
// the results and the store's final state.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tessalink/Input/UniversalControlPause.hpp"
#include "tests/support/InMemoryUniversalControlStore.hpp"

using namespace Tessalink;
using namespace std::chrono_literals;
using Change = UniversalControlPause::Change;
using Testing::InMemoryUniversalControlStore;

namespace {

// One call and the answer it must give, as text so a table can hold every kind of call.
struct Step {
    std::string call;      // "start", "end", "endTransient", "grace", "enable", "disable", "recover", "terminate"
    std::string expected;  // a change's name, "-" for absent; for ends, "change,resumeAfter seconds"
};

std::string text(std::optional<Change> change) {
    return change ? std::string(name(*change)) : "-";
}

std::string run(UniversalControlPause& pause, const std::string& call) {
    if (call == "start") {
        return text(pause.sessionStarted());
    }
    if (call == "end" || call == "endTransient") {
        const auto end = pause.sessionEnded(call == "endTransient");
        return text(end.change) + "," +
               (end.resumeAfter ? std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*end.resumeAfter).count())
                                : "-");
    }
    if (call == "grace") {
        return text(pause.reconnectGraceEnded());
    }
    if (call == "enable" || call == "disable") {
        return text(pause.setEnabled(call == "enable"));
    }
    if (call == "recover") {
        return text(pause.recoverAfterLaunch());
    }
    if (call == "terminate") {
        return text(pause.terminating());
    }
    ADD_FAILURE() << "unknown call " << call;
    return "?";
}

struct Case {
    const char* what;
    bool marker, disabled, enabled;
    std::vector<Step> steps;
    // The store between steps: index i runs after step i (for a user who changes the switch).
    std::function<void(InMemoryUniversalControlStore&, std::size_t)> meanwhile;
    bool finalMarker, finalDisabled;
};

}  // namespace

TEST(UniversalControlPause, FollowsSessionsWithoutOverridingTheUser) {
    const auto userTurnsOnAfter = [](std::size_t step) {
        return [step](InMemoryUniversalControlStore& store, std::size_t i) {
            if (i == step) {
                store.setDisabled(false);
            }
        };
    };
    const Case cases[] = {
        {"pause and resume", false, false, true, {{"start", "paused"}, {"end", "resumed,-"}}, {}, false, false},
        {"already off by the user", false, true, true, {{"start", "alreadyOff"}, {"end", "-,-"}}, {}, false, true},
        {"the user turned it on during the session", false, false, true,
         {{"start", "paused"}, {"end", "userTurnedOn,-"}}, userTurnsOnAfter(0), false, false},
        {"disabled setting leaves it alone", false, false, false, {{"start", "-"}, {"end", "-,-"}}, {}, false, false},
        {"transient end keeps the pause through a reconnect", false, false, true,
         {{"start", "paused"}, {"endTransient", "-,15"}, {"start", "-"}, {"grace", "-"}}, {}, true, true},
        {"transient end resumes when the grace ends", false, false, true,
         {{"start", "paused"}, {"endTransient", "-,15"}, {"grace", "resumed"}, {"grace", "-"}}, {}, false, false},
        {"transient end without the marker", false, true, true, {{"start", "alreadyOff"}, {"endTransient", "-,-"},
                                                                 {"grace", "-"}}, {}, false, true},
        {"the user turned it on again before the reconnect: pausing again", false, false, true,
         {{"start", "paused"}, {"endTransient", "-,15"}, {"start", "-"}}, userTurnsOnAfter(1), true, true},
        {"setting off during a paused session", false, false, true, {{"start", "paused"}, {"disable", "resumed"},
                                                                     {"end", "-,-"}}, {}, false, false},
        {"setting on during a session", false, false, false, {{"start", "-"}, {"enable", "paused"}}, {}, true, true},
        {"setting on outside a session", false, false, false, {{"enable", "-"}}, {}, false, false},
        {"the same setting again", false, false, true, {{"start", "paused"}, {"enable", "-"}}, {}, true, true},
        {"setting off ends the grace", false, false, true,
         {{"start", "paused"}, {"endTransient", "-,15"}, {"disable", "resumed"}, {"grace", "-"}}, {}, false, false},
        {"recover a pause left by an earlier run", true, true, true, {{"recover", "resumed"}}, {}, false, false},
        {"recover with nothing left", false, false, true, {{"recover", "-"}}, {}, false, false},
        {"recover when the user had turned it on", true, false, true, {{"recover", "userTurnedOn"}}, {}, false, false},
        {"no recovery inside a session", false, false, true, {{"start", "paused"}, {"recover", "-"}}, {}, true, true},
        {"terminating restores", false, false, true, {{"start", "paused"}, {"terminate", "resumed"}}, {}, false, false},
        {"terminating during the grace", false, false, true,
         {{"start", "paused"}, {"endTransient", "-,15"}, {"terminate", "resumed"}, {"grace", "-"}}, {}, false, false},
        {"marker set but switch on at start: switched off again, nothing reported", true, false, true,
         {{"start", "-"}}, {}, true, true},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<InMemoryUniversalControlStore>(c.marker, c.disabled);
        UniversalControlPause pause(store, c.enabled);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(run(pause, c.steps[i].call), c.steps[i].expected) << c.what << ", step " << i;
            if (c.meanwhile) {
                c.meanwhile(*store, i);
            }
        }
        EXPECT_EQ(store->pausedByPelmaris(), c.finalMarker) << c.what;
        EXPECT_EQ(store->isDisabled(), c.finalDisabled) << c.what;
    }
}

TEST(UniversalControlPause, WritesTheMarkerBeforeSwitchingOffAndClearsItAfterSwitchingOn) {
    auto store = std::make_shared<InMemoryUniversalControlStore>();
    UniversalControlPause pause(store, true);
    pause.sessionStarted();
    EXPECT_EQ(store->writes, (std::vector<std::string>{"marker=true", "disabled=true"}));
    store->writes.clear();
    pause.sessionEnded(false);
    EXPECT_EQ(store->writes, (std::vector<std::string>{"disabled=false", "marker=false"}));
}

TEST(UniversalControlPause, TracksSessionAndGraceFlags) {
    auto store = std::make_shared<InMemoryUniversalControlStore>();
    UniversalControlPause pause(store, true);
    EXPECT_FALSE(pause.inSession());
    EXPECT_FALSE(pause.awaitingReconnect());
    pause.sessionStarted();
    EXPECT_TRUE(pause.inSession());
    const auto end = pause.sessionEnded(true);
    EXPECT_EQ(end, (UniversalControlPause::SessionEnd{std::nullopt, 15s}));
    EXPECT_FALSE(pause.inSession());
    EXPECT_TRUE(pause.awaitingReconnect());
    pause.sessionStarted();
    EXPECT_FALSE(pause.awaitingReconnect());
    pause.setEnabled(false);
    EXPECT_FALSE(pause.isEnabled());
}

TEST(UniversalControlPause, IsPausedOnlyWithTheMarkerAndTheSwitchOff) {
    struct Case {
        bool marker, disabled, paused;
        int disabledReads;
    };
    const Case cases[] = {
        {false, false, false, 0},  // without the marker the switch is not even read
        {false, true, false, 0},
        {true, false, false, 1},
        {true, true, true, 1},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<InMemoryUniversalControlStore>(c.marker, c.disabled);
        UniversalControlPause pause(store, true);
        EXPECT_EQ(pause.isPaused(), c.paused) << c.marker << c.disabled;
        EXPECT_EQ(store->disabledReads, c.disabledReads) << c.marker << c.disabled;
    }
}
