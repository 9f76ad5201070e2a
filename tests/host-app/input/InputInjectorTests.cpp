// The input injector on a recording poster, with time moved by hand: the trust cache and its
// one warning, the display bounds, the key-repeat rules, the release at a session's end and at
// termination, and what a flood of input costs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "host-app/input/InputInjector.hpp"
#include "tests/support/FakeEventPoster.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"

using namespace std::chrono_literals;
using Pelmaris::InputInjector;
using Pelmaris::Testing::FakeEventPoster;
using Tessalink::DisplayPoint;
using Tessalink::DisplayRect;
using Tessalink::KeyEvent;
using Tessalink::KeyModifiers;
using Tessalink::Message;
using Tessalink::PointerEvent;
using Tessalink::SystemEvent;
using Tessalink::SystemEventType;
using Tessalink::Testing::LogCapture;
using Tessalink::Testing::ManualClock;

namespace {

constexpr std::uint32_t mainDisplay = 7;
constexpr DisplayRect mainBounds{0, 0, 1920, 1080};
constexpr auto repeatDelay = 500ms;
constexpr auto repeatInterval = 50ms;

class InputInjectorTest : public ::testing::Test {
protected:
    InputInjectorTest() {
        poster_->setBounds(mainDisplay, mainBounds);
        poster_->setPointer(DisplayPoint{10, 10});
        poster_->now = [time = clock_.time()] { return time->monotonicNow().time_since_epoch().count(); };
        injector_ = std::make_unique<InputInjector>(
            poster_, InputInjector::Options{mainDisplay, repeatDelay, repeatInterval}, clock_.time());
    }

    void send(Message message) {
        injector_->handle(std::move(message));
        injector_->drain();
    }
    void key(std::uint16_t usage, bool down, KeyModifiers modifiers = {}) { send(KeyEvent{usage, down, modifiers}); }
    // Each repeat due meanwhile has run on the input queue, and posted, when this returns.
    void advance(std::chrono::nanoseconds d) { clock_.advance(d); }
    int pendingRepeats() const { return clock_.time()->pendingTimers(); }
    std::vector<SystemEvent> repeats() const {
        std::vector<SystemEvent> out;
        for (const auto& e : poster_->posted()) {
            if (e.autoRepeat) {
                out.push_back(e);
            }
        }
        return out;
    }
    int linesOf(const LogCapture& log, const std::string& text) const {
        const auto records = log.records();
        return static_cast<int>(
            std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.text == text; }));
    }

    ManualClock clock_{5'000'000'000};
    std::shared_ptr<FakeEventPoster> poster_ = std::make_shared<FakeEventPoster>();
    std::unique_ptr<InputInjector> injector_;
};

constexpr std::uint16_t usageA = 4;
constexpr std::uint16_t usageB = 5;
const std::string untrustedLine = "Ignoring input: Accessibility permission not granted";

}  // namespace

TEST_F(InputInjectorTest, ChecksTrustOnTheFirstMessageThenAtMostOnceASecond) {
    EXPECT_EQ(poster_->trustChecks, 0);
    send(PointerEvent{0.5, 0.5});
    EXPECT_EQ(poster_->trustChecks, 1);
    clock_.advance(400ms);
    send(PointerEvent{0.6, 0.5});
    clock_.advance(600ms);  // exactly one second after the check: still cached
    send(PointerEvent{0.7, 0.5});
    EXPECT_EQ(poster_->trustChecks, 1);
    clock_.advance(1ns);
    send(PointerEvent{0.8, 0.5});
    EXPECT_EQ(poster_->trustChecks, 2);
    EXPECT_EQ(poster_->posted().size(), 4u);
}

TEST_F(InputInjectorTest, WarnsOncePerEpisodeOfDistrustAndChangesNothingMeanwhile) {
    LogCapture log;
    poster_->trusted = false;
    for (int i = 0; i < 50; ++i) {
        injector_->handle(PointerEvent{0.1, 0.1});
        injector_->handle(KeyEvent{usageA, true, {}});
    }
    injector_->drain();
    advance(5s);
    EXPECT_TRUE(poster_->posted().empty());
    EXPECT_EQ(linesOf(log, untrustedLine), 1);
    EXPECT_EQ(pendingRepeats(), 0);  // the dropped key press armed no repeat

    poster_->trusted = true;
    clock_.advance(2s);
    send(PointerEvent{0.5, 0.5});
    ASSERT_EQ(poster_->posted().size(), 1u);
    // Nothing of the dropped input was kept: no key is held, so a release posts nothing.
    injector_->releaseAll();
    injector_->drain();
    EXPECT_EQ(poster_->posted().size(), 1u);

    poster_->trusted = false;
    clock_.advance(2s);
    send(PointerEvent{0.2, 0.2});
    send(PointerEvent{0.3, 0.2});
    EXPECT_EQ(linesOf(log, untrustedLine), 2);
    const auto records = log.records();
    const auto line = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.text == untrustedLine; });
    EXPECT_EQ(line->category, "input");
    EXPECT_EQ(line->level, Tessalink::Log::Level::error);
}

TEST_F(InputInjectorTest, PointerInputFollowsTheDisplayBoundsAndLogsEachChangeOnce) {
    LogCapture log;
    send(PointerEvent{0.5, 0.5});
    EXPECT_EQ(poster_->posted().back().location, (DisplayPoint{960, 540}));

    poster_->setBounds(mainDisplay, {1920, 0, 1280, 800});
    send(PointerEvent{0.5, 0.5});
    EXPECT_EQ(poster_->posted().back().location, (DisplayPoint{2560, 400}));
    send(PointerEvent{0.25, 0.5});
    int changes = 0;
    for (const auto& r : log.records()) {
        if (r.text.starts_with("Display 7 bounds now")) {
            ++changes;
            EXPECT_EQ(r.text, "Display 7 bounds now (1920, 0, 1280, 800) (were (0, 0, 1920, 1080))");
            EXPECT_EQ(r.level, Tessalink::Log::Level::debug);
        }
    }
    EXPECT_EQ(changes, 1);

    // Key and text messages do not look at the display.
    const int reads = poster_->boundsReads();
    key(usageA, true);
    key(usageA, false);
    send(Tessalink::Text{"x"});
    EXPECT_EQ(poster_->boundsReads(), reads);
}

TEST_F(InputInjectorTest, ADisplayWithoutBoundsKeepsThePreviousOnes) {
    injector_->setDisplay(99);  // not there: empty bounds
    send(PointerEvent{1.0, 1.0});
    EXPECT_EQ(poster_->posted().back().location, (DisplayPoint{1919, 1079}));

    poster_->setBounds(3, {-1280, 0, 1280, 1024});
    injector_->setDisplay(3);
    send(PointerEvent{0, 0});
    EXPECT_EQ(poster_->posted().back().location, (DisplayPoint{-1280, 0}));
}

TEST_F(InputInjectorTest, AHeldKeyRepeatsAfterTheDelayThenEveryIntervalWithItsPressModifiers) {
    const std::int64_t pressedAt = clock_.now();
    key(usageA, true, KeyModifiers::shift);
    advance(repeatDelay - 1ns);
    EXPECT_TRUE(repeats().empty());
    advance(1ns);
    advance(3 * repeatInterval - 1ns);
    const auto r = repeats();
    ASSERT_EQ(r.size(), 3u);
    for (const auto& e : r) {
        EXPECT_EQ(e.type, SystemEventType::keyDown);
        EXPECT_EQ(e.usage, usageA);
        EXPECT_EQ(e.flags.rawValue, 0x20000u);  // the press's Shift
    }
    const auto at = poster_->postedAt();
    ASSERT_EQ(at.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at[1 + i], pressedAt + std::chrono::nanoseconds(repeatDelay + i * repeatInterval).count());
    }

    key(usageA, false);
    advance(10 * repeatInterval);
    EXPECT_EQ(repeats().size(), 3u);
    EXPECT_EQ(pendingRepeats(), 0);
}

TEST_F(InputInjectorTest, AfterAStallTheMissedRepeatsAreSkippedNotFiredInABurst) {
    key(usageA, true);
    advance(repeatDelay);
    ASSERT_EQ(repeats().size(), 1u);
    // The input queue was held up for ten intervals and more.
    clock_.jump(10 * repeatInterval + 10ms);
    ASSERT_EQ(repeats().size(), 2u);
    // The schedule starts again from the late repeat.
    advance(repeatInterval - 1ns);
    EXPECT_EQ(repeats().size(), 2u);
    advance(1ns);
    EXPECT_EQ(repeats().size(), 3u);
    const auto at = poster_->postedAt();
    EXPECT_EQ(at.back() - at[at.size() - 2], std::chrono::nanoseconds(repeatInterval).count());
}

TEST_F(InputInjectorTest, ModifierKeysAndUnknownUsagesLeaveTheRepeatAlone) {
    key(usageA, true);
    advance(repeatDelay);
    key(Tessalink::KeyMap::Usage::leftShift, true);
    key(Tessalink::KeyMap::Usage::leftShift, false);
    key(0, true);    // no such key
    key(232, false);
    advance(2 * repeatInterval);
    EXPECT_EQ(repeats().size(), 3u);
}

TEST_F(InputInjectorTest, OnlyTheLastPressedKeyRepeatsAndAnyReleaseStopsIt) {
    key(usageA, true);
    advance(repeatDelay);
    ASSERT_EQ(repeats().size(), 1u);
    key(usageB, true);  // the repeat moves to B, after B's own delay
    advance(repeatDelay);
    auto r = repeats();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.back().usage, usageB);

    key(usageA, false);  // releasing A stops B's repeat, though B is still held
    advance(10 * repeatInterval);
    EXPECT_EQ(repeats().size(), 2u);
    EXPECT_EQ(pendingRepeats(), 0);
}

TEST_F(InputInjectorTest, ReleaseAllStopsTheRepeatAndPostsTheReleases) {
    LogCapture log;
    key(usageA, true);
    advance(repeatDelay);
    poster_->clearPosted();

    injector_->releaseAll();
    injector_->drain();
    const auto posted = poster_->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, SystemEventType::keyUp);
    EXPECT_EQ(posted[0].usage, usageA);
    EXPECT_EQ(linesOf(log, "Released 1 held inputs"), 1);
    EXPECT_EQ(poster_->finishTypingCalls, 1);
    advance(10 * repeatInterval);
    EXPECT_EQ(poster_->posted().size(), 1u);

    // With nothing held: no events and no log line (typing is still given back).
    injector_->releaseAll();
    injector_->drain();
    EXPECT_EQ(poster_->posted().size(), 1u);
    EXPECT_EQ(linesOf(log, "Released 1 held inputs"), 1);
    EXPECT_EQ(poster_->finishTypingCalls, 2);
}

TEST_F(InputInjectorTest, WorkIsAppliedInTheOrderItWasHandedOver) {
    injector_->handle(KeyEvent{usageA, true, {}});
    injector_->handle(Tessalink::ButtonEvent{Tessalink::MouseButton::left, true, 1});
    injector_->releaseAll();
    injector_->handle(KeyEvent{usageB, true, {}});
    injector_->drain();
    std::vector<SystemEventType> types;
    for (const auto& e : poster_->posted()) {
        types.push_back(e.type);
    }
    EXPECT_EQ(types, (std::vector<SystemEventType>{SystemEventType::keyDown, SystemEventType::leftMouseDown,
                                                  SystemEventType::leftMouseUp, SystemEventType::keyUp,
                                                  SystemEventType::keyDown}));
    EXPECT_EQ(poster_->posted().back().usage, usageB);
}

TEST_F(InputInjectorTest, AtTerminationTheReleaseIsPostedBeforeTheWaitReturns) {
    // No drain between: the termination handler's releaseAll and wait are all there is.
    injector_->handle(KeyEvent{usageA, true, {}});
    injector_->handle(KeyEvent{Tessalink::KeyMap::Usage::leftCommand, true, KeyModifiers::command});
    injector_->releaseAll();
    injector_->drain();
    const auto posted = poster_->posted();
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[2].type, SystemEventType::keyUp);
    EXPECT_EQ(posted[3].type, SystemEventType::flagsChanged);
    EXPECT_FALSE(posted[3].keyIsDown);
    // Posted is not yet applied: the wait lasts until the system has taken the releases in.
    EXPECT_EQ(poster_->settledAt(), std::vector<std::size_t>{4});
}

TEST_F(InputInjectorTest, AFloodOfPointerMovesWaitsAsOneMove) {
    poster_->hold();
    injector_->handle(PointerEvent{0.0, 0.0});
    poster_->waitUntilHeld();  // the queue is stuck inside the first post
    for (int i = 1; i <= 100'000; ++i) {
        injector_->handle(PointerEvent{i / 100'000.0, 0.5});
    }
    poster_->release();
    injector_->drain();
    const auto posted = poster_->posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1].location, (DisplayPoint{1919, 540}));
}

TEST_F(InputInjectorTest, AMoveThatGoesNowhereNeverReplacesAWaitingOne) {
    poster_->hold();
    injector_->handle(PointerEvent{0.0, 0.0});
    poster_->waitUntilHeld();
    injector_->handle(PointerEvent{0.5, 0.5});
    injector_->handle(PointerEvent{std::numeric_limits<double>::quiet_NaN(), 0.5});
    injector_->handle(PointerEvent{0.25, std::numeric_limits<double>::infinity()});
    poster_->release();
    injector_->drain();
    const auto posted = poster_->posted();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1].location, (DisplayPoint{960, 540}));
}

TEST_F(InputInjectorTest, InputBeyondTheBacklogLimitIsDroppedWithOneLogLine) {
    LogCapture log;
    poster_->hold();
    injector_->handle(PointerEvent{0.5, 0.5});
    poster_->waitUntilHeld();
    // Key presses do not merge: the backlog fills up.
    for (std::size_t i = 0; i < 3 * InputInjector::maxPendingMessages; ++i) {
        injector_->handle(KeyEvent{static_cast<std::uint16_t>(usageA + i % 2), true, {}});
    }
    poster_->release();
    injector_->drain();
    EXPECT_EQ(poster_->posted().size(), 1 + InputInjector::maxPendingMessages);
    EXPECT_EQ(linesOf(log, "Dropping input: the system is not taking it as fast as it arrives"), 1);

    // Once the backlog is gone, input flows again (and a new backlog would be reported anew).
    key(usageB, true);
    EXPECT_EQ(poster_->posted().size(), 2 + InputInjector::maxPendingMessages);
}

TEST_F(InputInjectorTest, AReleaseIsNeverDroppedByTheBacklogLimit) {
    LogCapture log;
    key(usageA, true);
    send(Tessalink::ButtonEvent{Tessalink::MouseButton::left, true, 1});
    poster_->hold();
    injector_->handle(PointerEvent{0.5, 0.5});
    poster_->waitUntilHeld();
    for (std::size_t i = 0; i < 2 * InputInjector::maxPendingMessages; ++i) {
        injector_->handle(Tessalink::ScrollEvent{0, 1000, Tessalink::ScrollPhase::changed});
    }
    injector_->handle(KeyEvent{usageA, false, {}});
    injector_->handle(Tessalink::ButtonEvent{Tessalink::MouseButton::left, false, 1});
    poster_->release();
    injector_->drain();
    ASSERT_EQ(linesOf(log, "Dropping input: the system is not taking it as fast as it arrives"), 1);
    const auto& posted = poster_->posted();
    ASSERT_GE(posted.size(), 2U);
    EXPECT_EQ(posted[posted.size() - 2].type, SystemEventType::keyUp);
    EXPECT_EQ(posted.back().type, SystemEventType::leftMouseUp);
}

TEST_F(InputInjectorTest, WaitingTextCountsByItsBytesTowardTheBacklogLimit) {
    LogCapture log;
    poster_->hold();
    injector_->handle(PointerEvent{0.5, 0.5});
    poster_->waitUntilHeld();
    const std::string half(InputInjector::maxPendingTextBytes / 2 + 1, 'x');
    injector_->handle(Tessalink::Text{half});
    injector_->handle(Tessalink::Text{half});
    poster_->release();
    injector_->drain();
    std::size_t units = 0;
    for (const auto& e : poster_->posted()) {
        if (e.type == SystemEventType::keyDown) {
            units += e.text.size();
        }
    }
    EXPECT_EQ(units, 10'000U);  // the first text, cut as any long text is; the second dropped
    EXPECT_EQ(linesOf(log, "Dropping input: the system is not taking it as fast as it arrives"), 1);
}

TEST_F(InputInjectorTest, ATextLargerThanTheBacklogIsCutToItsFirstTenThousandCharactersNotDropped) {
    LogCapture log;
    const std::size_t length = InputInjector::maxPendingTextBytes + 200'000;
    send(Tessalink::Text{std::string(length, 'x')});
    std::size_t units = 0;
    for (const auto& e : poster_->posted()) {
        if (e.type == SystemEventType::keyDown) {
            units += e.text.size();
        }
    }
    EXPECT_EQ(units, 10'000U);
    EXPECT_EQ(linesOf(log, "Typed text cut to 10000 of " + std::to_string(length) + " characters"), 1);
    EXPECT_EQ(linesOf(log, "Dropping input: the system is not taking it as fast as it arrives"), 0);
}

TEST_F(InputInjectorTest, AtTheSessionsEndWaitingMovesAndScrollsAreDiscarded) {
    poster_->hold();
    injector_->handle(PointerEvent{0.5, 0.5});
    poster_->waitUntilHeld();
    injector_->handle(Tessalink::ScrollEvent{0, 1000, Tessalink::ScrollPhase::changed});
    injector_->handle(Tessalink::Text{"hi"});
    for (int i = 0; i < 100; ++i) {
        injector_->handle(Tessalink::ScrollEvent{0, 1000, Tessalink::ScrollPhase::changed});
        injector_->handle(PointerEvent{0.1, 0.1});
    }
    injector_->releaseAll();
    poster_->release();
    injector_->drain();
    std::vector<SystemEventType> types;
    for (const auto& e : poster_->posted()) {
        types.push_back(e.type);
    }
    // The move that was under way, then the text; nothing pressed, so nothing to release.
    EXPECT_EQ(types, (std::vector<SystemEventType>{SystemEventType::mouseMoved, SystemEventType::keyDown,
                                                   SystemEventType::keyUp}));
}

TEST_F(InputInjectorTest, ARepeatDueAfterTheInjectorIsGoneDoesNothing) {
    key(usageA, true);
    EXPECT_EQ(pendingRepeats(), 1);
    injector_.reset();
    EXPECT_EQ(pendingRepeats(), 0);
    advance(repeatDelay);
    EXPECT_EQ(repeats().size(), 0u);
}
