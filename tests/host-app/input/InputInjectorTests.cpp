// The input injector on a recording poster, with time moved by hand: the trust cache and its
// one warning, the display bounds, text that waits (and what waits behind it), the release at a
// session's end and at termination, and what a flood of input costs.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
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

// Hands messages to an InputInjector and checks the system events that a recording poster
// receives, on a clock moved by hand. handle() and releaseAll() only queue work, which the
// injector carries out on its own queue; drain() waits for it, so tests drain before they read the
// posted events. Holding the poster blocks that queue inside one post, which lets a test pile up a
// backlog of known content. A second fixture makes the poster type long text in pieces, with
// timers between them.
constexpr std::uint32_t mainDisplay = 7;
constexpr DisplayRect mainBounds{0, 0, 1920, 1080};

class InputInjectorTest : public ::testing::Test {
protected:
    // The injector is created last, when the poster already has its bounds, pointer position and
    // clock. Poster and injector share one clock, so event times and timers move together.
    InputInjectorTest() {
        poster_->setBounds(mainDisplay, mainBounds);
        poster_->setPointer(DisplayPoint{10, 10});
        poster_->now = [time = clock_.time()] { return time->monotonicNow().time_since_epoch().count(); };
        injector_ = std::make_unique<InputInjector>(poster_, InputInjector::Options{mainDisplay}, clock_.time());
    }

    // Waits for the message to be carried out, so the events can be checked at once. Tests about
    // waiting or merging call handle() directly instead.
    void send(Message message) {
        injector_->handle(std::move(message));
        injector_->drain();
    }
    void key(std::uint16_t usage, bool down, KeyModifiers modifiers = {}) { send(KeyEvent{usage, down, modifiers}); }
    // Each timer due meanwhile has run on the input queue when this returns.
    void advance(std::chrono::nanoseconds d) { clock_.advance(d); }
    // The posted events of `type`.
    std::size_t countOf(SystemEventType type, bool withText) const {
        // With `withText` true this counts events that carry text: for "x", empty() is false,
        // which differs from true, so the event counts. With false it counts plain key events,
        // which keeps typed text and key presses apart although both are keyDown.
        const auto posted = poster_->posted();
        return static_cast<std::size_t>(std::count_if(posted.begin(), posted.end(), [&](const auto& e) {
            return e.type == type && e.text.empty() != withText;
        }));
    }

    ManualClock clock_{5'000'000'000};
    std::shared_ptr<FakeEventPoster> poster_ = std::make_shared<FakeEventPoster>();
    // Declared last so that it is destroyed first, while the clock and the poster it works with
    // still exist.
    std::unique_ptr<InputInjector> injector_;
};

constexpr std::uint16_t usageA = 4;
constexpr std::uint16_t usageB = 5;
const std::string untrustedLine = "Ignoring input: permission for posting input (the X server's XTEST extension) not granted";

}  // namespace

// The checks fall at 0 ms, 400 ms, 1000 ms and 1 ns later. The answer is kept up to and including
// one full second, so only the first and the last message ask again. All four moves are posted
// whether the answer was cached or fresh.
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

// A hundred refused messages give one line, and the five seconds after them add none. Regaining
// trust ends the episode, so the next refusal is reported again.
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
    EXPECT_EQ(log.count(untrustedLine), 1u);

    poster_->trusted = true;
    // Longer than the one second for which an answer is kept; otherwise the old refusal would
    // still apply to the next move.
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
    EXPECT_EQ(log.count(untrustedLine), 2u);
    const auto records = log.records();
    const auto line = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.text == untrustedLine; });
    EXPECT_EQ(line->category, "input");
    EXPECT_EQ(line->level, Tessalink::Log::Level::error);
}

// A position is a fraction of the display, offset by its origin. On the first bounds 0.5, 0.5 is
// 960, 540; after the change x is 1920 + 0.5 * 1280 = 2560 and y is 0.5 * 800 = 400. The new
// bounds take effect with the next move, without any call to the injector.
TEST_F(InputInjectorTest, PointerInputFollowsTheDisplayBoundsAndLogsEachChangeOnce) {
    LogCapture log;
    send(PointerEvent{0.5, 0.5});
    EXPECT_EQ(poster_->posted().back().location, (DisplayPoint{960, 540}));

    poster_->setBounds(mainDisplay, {1920, 0, 1280, 800});
    send(PointerEvent{0.5, 0.5});
    EXPECT_EQ(poster_->posted().back().location, (DisplayPoint{2560, 400}));
    // A second move on unchanged bounds, which must not log the change again.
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

// With empty bounds there is nothing to scale to, so the earlier ones stay in use. A fraction of
// 1.0 would land on 1920, 1080, one past the edge, and is held to the last pixel. The second
// display lies left of the main one, so a negative coordinate is a valid result.
TEST_F(InputInjectorTest, ADisplayWithoutBoundsKeepsThePreviousOnes) {
    injector_->setDisplay(99);  // not there: empty bounds
    send(PointerEvent{1.0, 1.0});
    EXPECT_EQ(poster_->posted().back().location, (DisplayPoint{1919, 1079}));

    poster_->setBounds(3, {-1280, 0, 1280, 1024});
    injector_->setDisplay(3);
    send(PointerEvent{0, 0});
    EXPECT_EQ(poster_->posted().back().location, (DisplayPoint{-1280, 0}));
}

TEST_F(InputInjectorTest, ReleaseAllPostsTheReleases) {
    LogCapture log;
    key(usageA, true);
    // Empties only the record of events; the injector still holds the key, so what follows is the
    // release alone.
    poster_->clearPosted();

    injector_->releaseAll();
    injector_->drain();
    const auto posted = poster_->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].type, SystemEventType::keyUp);
    EXPECT_EQ(posted[0].usage, usageA);
    EXPECT_EQ(log.count("Released 1 held inputs"), 1u);
    EXPECT_EQ(poster_->finishTypingCalls, 1);

    // With nothing held: no events and no log line (typing is still given back).
    injector_->releaseAll();
    injector_->drain();
    EXPECT_EQ(poster_->posted().size(), 1u);
    EXPECT_EQ(log.count("Released 1 held inputs"), 1u);
    EXPECT_EQ(poster_->finishTypingCalls, 2);
}

// The release is queued like any message and covers what was pressed before it, not what follows.
// The button and the first key are let go, while the second key, handed over afterwards, is
// pressed and stays down.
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
    // The ordinary key goes up before the modifier. The other way round, the key would for a
    // moment be held without its command modifier.
    EXPECT_EQ(posted[2].type, SystemEventType::keyUp);
    EXPECT_EQ(posted[3].type, SystemEventType::flagsChanged);
    EXPECT_FALSE(posted[3].keyIsDown);
    // Posted is not yet applied: the wait lasts until the system has taken the releases in.
    EXPECT_EQ(poster_->settledAt(), std::vector<std::size_t>{4});
}

// While the queue is stuck, every new move replaces the one that waits, so 100,000 moves end as a
// single post at the last position: x of 1.0 is held to 1919 and y of 0.5 is 540.
TEST_F(InputInjectorTest, AFloodOfPointerMovesWaitsAsOneMove) {
    poster_->hold();
    injector_->handle(PointerEvent{0.0, 0.0});
    // Without this wait the first move might still be queued when the flood begins and would be
    // merged into it, leaving one event instead of two.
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

// A position that is not a finite number cannot be posted. Such a move must be discarded before
// merging, or it would push out the valid move to 960, 540 and the pointer would not move at all.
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

// The move under way has left the backlog, so exactly the limit's number of key presses follows
// it: one event plus maxPendingMessages. Two thirds of the presses are dropped, yet there is one
// log line for the whole backlog.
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
    EXPECT_EQ(log.count("Dropping input: the system is not taking it as fast as it arrives"), 1u);

    // Once the backlog is gone, input flows again (and a new backlog would be reported anew).
    key(usageB, true);
    EXPECT_EQ(poster_->posted().size(), 2 + InputInjector::maxPendingMessages);
}

// Losing a release would leave a key or button held down in the system, so releases are taken even
// when the backlog is full. The drop line in the log proves that it was full by then, and the two
// releases still come last and in order.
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
    ASSERT_EQ(log.count("Dropping input: the system is not taking it as fast as it arrives"), 1u);
    const auto& posted = poster_->posted();
    ASSERT_GE(posted.size(), 2U);
    EXPECT_EQ(posted[posted.size() - 2].type, SystemEventType::keyUp);
    EXPECT_EQ(posted.back().type, SystemEventType::leftMouseUp);
}

// Each text is just over half the byte limit, so one fits and two do not. Two messages are far
// from filling the backlog by number, which leaves the bytes as the only reason to drop the
// second.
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
    EXPECT_EQ(log.count("Dropping input: the system is not taking it as fast as it arrives"), 1u);
}

// A text that exceeds the byte limit by itself is still accepted when nothing else waits. It is
// then shortened with a log line of its own, and the line about dropped input must not appear.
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
    EXPECT_EQ(log.count("Typed text cut to 10000 of " + std::to_string(length) + " characters"), 1u);
    EXPECT_EQ(log.count("Dropping input: the system is not taking it as fast as it arrives"), 0u);
}

// Moves and scrolls have no use once the session is over, but text the user entered still has.
// releaseAll() is called while the poster is held, so everything after the first move is still
// waiting and can be sorted out.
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


namespace {

// Text that the poster types two events (one 20-character piece, down and up) at a time, with a
// second between.
class WaitingTextTest : public InputInjectorTest {
protected:
    // Two events per turn are the down and up of one piece, so typed() grows by one per turn. The
    // pause puts a timer between pieces, and the test decides when it fires.
    WaitingTextTest() {
        poster_->typingChunk = 2;
        poster_->typingPause = 1s;
    }
    std::size_t typed() const { return countOf(SystemEventType::keyDown, true); }
    // The input queue arms the typing timer right after it asked the poster to go on.
    void waitForTimers(int count) const {
        // The timer is armed on another thread. Moving the clock before it exists would not fire
        // it, and the test would then wait for a piece that does not come.
        while (clock_.time()->pendingTimers() < count) {
            std::this_thread::yield();
        }
    }
    static std::string text(std::size_t pieces) { return std::string(20 * pieces, 'x'); }
};

}  // namespace

// Three pieces need two pauses: the first is typed at once, the others after one second each. The
// key was queued right behind the text and must not appear between the pieces, or it would act in
// the middle of what is being typed.
TEST_F(WaitingTextTest, InputBehindWaitingTextWaitsForIt) {
    injector_->handle(Message(Tessalink::Text{text(3)}));
    injector_->handle(KeyEvent{usageA, true, {}});
    poster_->waitForProceeds(1);
    EXPECT_EQ(typed(), 1u);
    EXPECT_EQ(countOf(SystemEventType::keyDown, false), 0u) << "the key went ahead of the text";
    waitForTimers(1);
    advance(1s);
    EXPECT_EQ(typed(), 2u);
    waitForTimers(1);
    advance(1s);
    EXPECT_EQ(typed(), 3u);
    injector_->drain();
    EXPECT_EQ(countOf(SystemEventType::keyDown, false), 1u) << "the key came after the whole text";
}

TEST_F(WaitingTextTest, AtASessionsEndTextGoesOnBrieflyThenTheRestAndWhatWaitedBehindItIsDroppedOnce) {
    LogCapture log;
    injector_->handle(Message(Tessalink::Text{text(4)}));
    injector_->handle(Message(Tessalink::Text{"xyz"}));
    injector_->handle(KeyEvent{usageA, true, {}});
    poster_->waitForProceeds(1);
    ASSERT_EQ(typed(), 1u);
    waitForTimers(1);
    injector_->releaseAll();
    // One timer is for the next piece, the other for the end of the grace. Both must be armed
    // before the clock moves.
    waitForTimers(2);
    // The next session's input does not wait behind the last one's text.
    injector_->handle(KeyEvent{usageB, true, {}});
    // The grace is shorter than the one-second pause, so it runs out before the second piece is
    // due and typed() stays at 1.
    advance(InputInjector::textGraceAtEnd);
    injector_->drain();
    EXPECT_EQ(typed(), 1u);
    // Three pieces waiting in the poster (their downs and ups) and the three characters behind.
    EXPECT_EQ(log.count("Dropped 9 characters of text not yet typed: the session ended"), 1u);
    const auto posted = poster_->posted();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().type, SystemEventType::keyDown);
    EXPECT_EQ(posted.back().usage, usageB);
    EXPECT_EQ(countOf(SystemEventType::keyDown, false), 1u) << "the ended session's key press was dropped";
    EXPECT_EQ(poster_->finishTypingCalls, 1);
}

// The pause of 100 ms now fits within the grace, so the second piece is typed although the session
// has already ended.
TEST_F(WaitingTextTest, TextTypedWithinTheGraceArrivesWhole) {
    LogCapture log;
    poster_->typingPause = 100ms;
    injector_->handle(Message(Tessalink::Text{text(2)}));
    injector_->releaseAll();
    poster_->waitForProceeds(1);
    waitForTimers(2);  // the text's and the end of its grace
    advance(100ms);
    EXPECT_EQ(typed(), 2u);
    // Goes past the end of the grace to show that its timer finds no text left: nothing is logged
    // as dropped, and typing is given back once, not twice.
    advance(InputInjector::textGraceAtEnd);
    injector_->drain();
    EXPECT_FALSE(log.containsFragment("not yet typed"));
    EXPECT_EQ(poster_->finishTypingCalls, 1);
}
