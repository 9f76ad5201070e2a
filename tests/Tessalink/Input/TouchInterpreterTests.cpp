/*
 * Checks how finger touches become pointer, button, scroll and shortcut actions. A gesture passes
 * through began, moved and ended with the touches that changed, tick reports passing time for the
 * long press, and cancelled ends everything at once; each returns the actions to carry out in
 * order. The interpreter keeps the fingers, the current gesture and the last tap between calls, so
 * the calls within a test form one story. Times are supplied by the test and never read from a
 * clock. Direct mode puts the pointer under the finger, while trackpad mode moves it by the
 * finger's steps.
 */
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Input/TouchInterpreter.hpp"
#include "tests/support/ParamName.hpp"

// Found by argument-dependent lookup through the action types' own namespace.
namespace Tessalink::TouchGesture {
[[maybe_unused]] static void PrintTo(const TouchInterpreter::Action& action, std::ostream* os) {
    using T = TouchInterpreter;
    // The variant is probed one alternative at a time; an alternative missing from this chain
    // would print nothing.
    if (const auto* a = std::get_if<T::PointerTo>(&action)) {
        *os << "pointerTo(" << a->point.x << ", " << a->point.y << ")";
    } else if (const auto* a = std::get_if<T::PointerBy>(&action)) {
        *os << "pointerBy(" << a->vector.x << ", " << a->vector.y << ")";
    } else if (const auto* a = std::get_if<T::Button>(&action)) {
        *os << "button(" << name(a->button) << (a->isDown ? " down " : " up ") << a->clickCount << ")";
    } else if (const auto* a = std::get_if<T::Scroll>(&action)) {
        *os << "scroll(" << a->delta.x << ", " << a->delta.y << ", " << name(a->phase) << ")";
    } else if (const auto* a = std::get_if<T::EndScroll>(&action)) {
        *os << "endScroll(" << a->velocity.x << ", " << a->velocity.y << ")";
    } else if (const auto* a = std::get_if<T::Shortcut>(&action)) {
        *os << "shortcut(" << name(a->shortcut) << ")";
    }
}
}  // namespace Tessalink::TouchGesture

using namespace Tessalink;
using TI = TouchInterpreter;
using Mode = TI::Mode;
using Actions = std::vector<TI::Action>;

namespace {

// A 1000 x 1000 point surface: normalized = location / 1000.
TI::Touch touch(std::int64_t id, double x, double y, double time) {
    // Both coordinate systems are filled in because the two modes differ: direct mode reports
    // normalized positions, while pointer steps and scroll deltas come out in points.
    return TI::Touch{.id = id, .location = {x, y}, .normalized = {x / 1000, y / 1000}, .time = time};
}

// Dividing by 1000 just as touch does gives the same doubles, so exact comparison works.
TI::Action pointerTo(double x, double y) {
    return TI::PointerTo{{x / 1000, y / 1000}};  // given in points, like the touches
}
// Steps stay in points and are not divided.
TI::Action pointerBy(double dx, double dy) {
    return TI::PointerBy{{dx, dy}};
}
TI::Action left(bool isDown, std::int64_t count) {
    return TI::Button{MouseButton::left, isDown, count};
}
TI::Action scroll(double dx, double dy, ScrollPhase phase) {
    return TI::Scroll{{dx, dy}, phase};
}
TI::Action shortcut(MacShortcut s) {
    return TI::Shortcut{s};
}

// What a drag owes the host when it ends or is interrupted. Without it the host would keep the
// button held.
const Actions leftUp = {left(false, 1)};
// Press and release come out together, so a right click never leaves a button held.
const Actions rightClick = {TI::Button{MouseButton::right, true, 1}, TI::Button{MouseButton::right, false, 1}};
const Actions scrollCancel = {scroll(0, 0, ScrollPhase::cancelled)};

// The first list is taken by value, so the shared constants can be passed without being changed.
Actions concat(Actions a, const Actions& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/// One finger down and up at (x, y) without moving.
Actions tap(TI& ti, double x, double y, double beganAt, double endedAt, std::int64_t id = 1) {
    // The actions of the touch-down are dropped; callers compare just those of the lift. The
    // finger is forgotten when it lifts, so the same id can serve for the next tap.
    ti.began({touch(id, x, y, beganAt)});
    return ti.ended({touch(id, x, y, endedAt)});
}

/// Three fingers down together in a row, 100 points apart, starting at (x, y).
std::vector<TI::Touch> threeFingers(double x, double y, double time, double dx = 0, double dy = 0) {
    // The offset applies to each finger alike, so the centre of the three moves by exactly (dx,
    // dy).
    return {touch(1, x + dx, y + dy, time), touch(2, x + 100 + dx, y + dy, time), touch(3, x + 200 + dx, y + dy, time)};
}

}  // namespace

// ------------------------------------------------------------------ one finger, direct

TEST(TouchInterpreterDirect, TapClicksWhereTheFingerIs) {
    TI ti(Mode::direct);
    // The pointer follows at once, but the button waits for the lift, since this touch may still
    // become a drag, a long press or part of a two-finger gesture.
    EXPECT_EQ(ti.began({touch(1, 200, 300, 0)}), (Actions{pointerTo(200, 300)}));
    EXPECT_FALSE(ti.isIdle());
    EXPECT_EQ(ti.ended({touch(1, 200, 300, 0.1)}), (Actions{pointerTo(200, 300), left(true, 1), left(false, 1)}));
    EXPECT_TRUE(ti.isIdle());
}

TEST(TouchInterpreterDirect, SecondTapCountsOnlyWhenSoonAndNear) {
    // The first tap ends at 0; the interval is measured between the two ends.
    const struct {
        // A tap joins the series if it ends less than 0.35 s after the last one and lies at most
        // 30 points away. The offset (18, 24) has length 30 and still counts; the time limit
        // itself does not.
        double endedAt;
        double dx, dy;
        std::int64_t count;
    } cases[] = {
        {0.2, 10, 0, 2},
        {0.2, 18, 24, 2},  // exactly 30 points away still counts
        {0.2, 40, 0, 1},
        {0.2, 0, 30.5, 1},
        {0.34, 0, 0, 2},
        {0.35, 0, 0, 1},  // exactly the interval: too late
        {0.4, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // A fresh interpreter for each row keeps one row's taps out of the next row's count.
        TI ti(Mode::direct);
        tap(ti, 200, 300, -0.1, 0);
        const double x = 200 + c.dx, y = 300 + c.dy;
        EXPECT_EQ(tap(ti, x, y, c.endedAt - 0.05, c.endedAt), (Actions{pointerTo(x, y), left(true, c.count),
                                                                       left(false, c.count)}))
            << "ended at " << c.endedAt << " offset " << c.dx << "," << c.dy;
    }
}

// The interval runs from the previous tap and not from the first. The taps end at 0.05, 0.3 and
// 0.6, so the gaps are 0.25 and 0.3 although the series spans 0.55; the last gap of 0.5 starts
// again at 1.
TEST(TouchInterpreterDirect, TapsKeepCountingWhileEachFollowsTheLastQuickly) {
    TI ti(Mode::direct);
    tap(ti, 200, 300, 0, 0.05);
    tap(ti, 200, 300, 0.1, 0.3);
    EXPECT_EQ(tap(ti, 200, 300, 0.35, 0.6), (Actions{pointerTo(200, 300), left(true, 3), left(false, 3)}));
    EXPECT_EQ(tap(ti, 200, 300, 1.0, 1.1), (Actions{pointerTo(200, 300), left(true, 1), left(false, 1)}));
}

TEST(TouchInterpreterDirect, MovingBeyondTheSlopDragsFromWhereTheFingerWentDown) {
    TI ti(Mode::direct);
    ti.began({touch(1, 200, 300, 0)});
    EXPECT_EQ(ti.moved({touch(1, 203, 304, 0.05)}), Actions{});  // 5 points
    EXPECT_EQ(ti.moved({touch(1, 206, 308, 0.1)}), Actions{});   // exactly 10: still within
    // At 11 points the slop is exceeded. The button goes down at the starting point and only then
    // does the pointer jump to the finger, so the drag takes hold of what was first touched.
    EXPECT_EQ(ti.moved({touch(1, 200, 311, 0.15)}),
              (Actions{pointerTo(200, 300), left(true, 1), pointerTo(200, 311)}));
    // Back near the start: the drag goes on.
    EXPECT_EQ(ti.moved({touch(1, 201, 300, 0.2)}), (Actions{pointerTo(201, 300)}));
    EXPECT_EQ(ti.moved({touch(7, 500, 500, 0.2)}), Actions{});  // a finger that is not down
    // The lift releases the button without another pointer action, since the last move already
    // placed the pointer.
    EXPECT_EQ(ti.ended({touch(1, 201, 300, 0.25)}), leftUp);
    EXPECT_TRUE(ti.isIdle());
    // A drag is not a tap: the next tap starts counting again.
    EXPECT_EQ(tap(ti, 201, 300, 0.3, 0.35), (Actions{pointerTo(201, 300), left(true, 1), left(false, 1)}));
}

// ------------------------------------------------------------------ one finger, either mode

// A finger that moves and lifts taps only if it never left the slop around where it went down;
// coming back does not make it a tap again.
struct LiftAfterMoving {
    std::string label;
    Mode mode;
    // Positions visited after the start at (200, 300). It must hold at least one, because the lift
    // happens at the last of them.
    std::vector<std::pair<double, double>> path;
    // Only what the lift itself returns; the actions of the moves are not compared here.
    Actions lifted;
};

class TouchInterpreterLift : public ::testing::TestWithParam<LiftAfterMoving> {};

TEST_P(TouchInterpreterLift, IsATapOnlyWithinTheSlop) {
    const auto& c = GetParam();
    TI ti(c.mode);
    ti.began({touch(1, 200, 300, 0)});
    // Moves are 0.1 s apart and tick is never called, so no long press can interfere.
    double time = 0;
    for (const auto& [x, y] : c.path) {
        time += 0.1;
        ti.moved({touch(1, x, y, time)});
    }
    const auto& [x, y] = c.path.back();
    EXPECT_EQ(ti.ended({touch(1, x, y, time + 0.05)}), c.lifted);
    EXPECT_TRUE(ti.isIdle());
}

// In direct mode the click lands where the finger went down, (200, 300), even though it lifts at
// (206, 308). In trackpad mode a finger that left the slop has merely moved the pointer, so its
// lift gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, TouchInterpreterLift,
    ::testing::Values(
        LiftAfterMoving{"direct within the slop", Mode::direct, {{206, 308}},
                        {pointerTo(200, 300), left(true, 1), left(false, 1)}},
        // The drag that began beyond the slop ends; no click follows.
        LiftAfterMoving{"direct beyond the slop and back", Mode::direct, {{220, 300}, {200, 300}}, leftUp},
        LiftAfterMoving{"trackpad within the slop", Mode::trackpad, {{206, 308}}, {left(true, 1), left(false, 1)}},
        LiftAfterMoving{"trackpad beyond the slop and back", Mode::trackpad, {{220, 300}, {200, 300}}, {}}),
    Tessalink::Testing::NamedByLabel{});

// ------------------------------------------------------------------ one finger, trackpad

TEST(TouchInterpreterTrackpad, FingerMovesThePointerByItsSteps) {
    TI ti(Mode::trackpad);
    EXPECT_EQ(ti.began({touch(1, 200, 300, 0)}), Actions{});
    // Trackpad steps are passed on at once, even inside the slop, and each is measured from the
    // last position: from (203, 304) to (230, 300) is (27, -4).
    EXPECT_EQ(ti.moved({touch(1, 203, 304, 0.05)}), (Actions{pointerBy(3, 4)}));
    EXPECT_EQ(ti.moved({touch(1, 203, 304, 0.1)}), Actions{});  // no step, no action
    EXPECT_EQ(ti.moved({touch(1, 230, 300, 0.15)}), (Actions{pointerBy(27, -4)}));
    EXPECT_EQ(ti.ended({touch(1, 230, 300, 0.2)}), Actions{});  // moved: no tap
}

// The finger's place on the surface says nothing about the pointer, so taps hundreds of points
// apart still form a series when the time fits.
TEST(TouchInterpreterTrackpad, TapClicksWhereThePointerIsAndIgnoresDistance) {
    TI ti(Mode::trackpad);
    EXPECT_EQ(tap(ti, 200, 300, 0, 0.1), (Actions{left(true, 1), left(false, 1)}));
    EXPECT_EQ(tap(ti, 600, 700, 0.2, 0.3), (Actions{left(true, 2), left(false, 2)}));
}

TEST(TouchInterpreterTrackpad, TouchSoonAfterATapDragsOnceBeyondTheSlop) {
    const struct {
        // A touch is armed for dragging if it begins less than 0.3 s after the tap ended. This gap
        // runs from lift to touch-down, unlike the tap count, which compares two lifts.
        double beganAt;  // the tap ended at 0
        bool drags;
    } cases[] = {{0.1, true}, {0.29, true}, {0.3, false}, {0.5, false}};
    for (const auto& c : cases) {
        TI ti(Mode::trackpad);
        tap(ti, 200, 300, -0.1, 0);
        ti.began({touch(1, 200, 300, c.beganAt)});
        EXPECT_EQ(ti.moved({touch(1, 203, 304, c.beganAt + 0.01)}), (Actions{pointerBy(3, 4)})) << c.beganAt;
        // The point (208, 307) is about 10.6 from the start, just beyond the slop of 10.
        const Actions beyond = ti.moved({touch(1, 208, 307, c.beganAt + 0.02)});
        const Actions ending = ti.ended({touch(1, 208, 307, c.beganAt + 0.03)});
        if (c.drags) {
            // The button goes down before the step that crossed the slop, so that step already
            // belongs to the drag.
            EXPECT_EQ(beyond, (Actions{left(true, 1), pointerBy(5, 3)})) << c.beganAt;
            EXPECT_EQ(ending, leftUp) << c.beganAt;
        } else {
            EXPECT_EQ(beyond, (Actions{pointerBy(5, 3)})) << c.beganAt;
            EXPECT_EQ(ending, Actions{}) << c.beganAt;
        }
    }
}

TEST(TouchInterpreterTrackpad, ADragArmedTouchNeverLongPresses) {
    TI ti(Mode::trackpad);
    tap(ti, 200, 300, -0.1, 0);
    ti.began({touch(1, 200, 300, 0.1)});
    // Five seconds is ten times the usual hold, yet an armed touch must stay free to become a
    // drag.
    EXPECT_EQ(ti.tick(5.0), Actions{});
    // Lifted without moving it is the next tap of the series.
    EXPECT_EQ(ti.ended({touch(1, 200, 300, 0.2)}), (Actions{left(true, 2), left(false, 2)}));
}

// ------------------------------------------------------------------ long press

TEST(TouchInterpreter, HoldingStillRightClicksOnceAtHalfASecond) {
    for (Mode mode : EnumCases<Mode>::all) {
        TI ti(mode);
        ti.began({touch(1, 200, 300, 1.0)});
        // The hold is measured from the touch-down at 1.0, and 0.5 s is enough: 1.49 is too early,
        // 1.5 fires.
        EXPECT_EQ(ti.tick(1.49), Actions{}) << rawValue(mode);
        // Direct mode also places the pointer before the click; in trackpad mode the pointer
        // already is where the click belongs.
        const Actions expected = mode == Mode::direct ? concat({pointerTo(200, 300)}, rightClick) : rightClick;
        EXPECT_EQ(ti.tick(1.5), expected) << rawValue(mode);
        EXPECT_EQ(ti.tick(1.6), Actions{}) << rawValue(mode);
        // After the click the finger is ignored until it lifts, so moving 60 points starts no
        // drag.
        EXPECT_EQ(ti.moved({touch(1, 260, 300, 1.7)}), Actions{}) << rawValue(mode);
        EXPECT_EQ(ti.began({touch(2, 400, 300, 1.75)}), Actions{}) << rawValue(mode);  // refused second finger
        EXPECT_EQ(ti.ended({touch(2, 400, 300, 1.78)}), Actions{}) << rawValue(mode);
        EXPECT_EQ(ti.ended({touch(1, 260, 300, 1.8)}), Actions{}) << rawValue(mode);
        EXPECT_TRUE(ti.isIdle());
    }
}

TEST(TouchInterpreter, MovingOrDraggingPreventsTheLongPress) {
    TI ti(Mode::direct);
    ti.began({touch(1, 200, 300, 0)});
    // Twenty points is beyond the slop, so the button is held by now and a right click in the
    // middle of the drag must not happen.
    ti.moved({touch(1, 200, 320, 0.1)});
    EXPECT_EQ(ti.tick(1.0), Actions{});
    EXPECT_EQ(ti.tick(0.5), Actions{});
}

TEST(TouchInterpreter, ALongPressEndsTheTapSeries) {
    TI ti(Mode::trackpad);
    tap(ti, 200, 300, 0, 0.1);
    ti.began({touch(1, 200, 300, 0.2)});  // drag-armed: never long-presses
    ti.ended({touch(1, 200, 300, 0.25)});  // second tap, at 0.25
    ti.began({touch(1, 200, 300, 0.6)});   // not armed (0.35 after)
    // The touch began at 0.6, so 1.1 is exactly half a second later. Had it been armed by the tap
    // before it, no right click would come.
    ASSERT_EQ(ti.tick(1.1), rightClick);
    ti.ended({touch(1, 200, 300, 1.2)});
    EXPECT_EQ(tap(ti, 200, 300, 1.25, 1.3), (Actions{left(true, 1), left(false, 1)}));
}

// ------------------------------------------------------------------ two fingers

TEST(TouchInterpreter, TwoFingerTapRightClicksAtTheirCentre) {
    // The centre of (100, 250) and (300, 250) is (200, 250), which is where direct mode puts the
    // pointer first.
    const struct {
        Mode mode;
        double liftedAt;  // both went down at 0
        bool clicks;
    } cases[] = {
        {Mode::direct, 0.2, true},  {Mode::direct, 0.3, true},  // the limit is inclusive
        {Mode::direct, 0.4, false}, {Mode::trackpad, 0.3, true}, {Mode::trackpad, 0.31, false},
    };
    for (const auto& c : cases) {
        TI ti(c.mode);
        // Two fingers landing together do not move the pointer, because there is no single finger
        // to follow.
        EXPECT_EQ(ti.began({touch(1, 100, 250, 0), touch(2, 300, 250, 0)}), Actions{});
        Actions expected;
        if (c.clicks) {
            expected = c.mode == Mode::direct ? concat({pointerTo(200, 250)}, rightClick) : rightClick;
        }
        EXPECT_EQ(ti.ended({touch(1, 100, 250, c.liftedAt), touch(2, 300, 250, c.liftedAt)}), expected)
            << rawValue(c.mode) << " " << c.liftedAt;
        EXPECT_TRUE(ti.isIdle());
    }
}

TEST(TouchInterpreter, TwoFingerTapTimeStartsWithTheFirstFinger) {
    TI ti(Mode::trackpad);
    ti.began({touch(1, 100, 200, 0)});
    ti.began({touch(2, 300, 200, 0.2)});
    // 0.35 since the first finger: too slow, although the second was down only 0.15 s.
    EXPECT_EQ(ti.ended({touch(1, 100, 200, 0.35), touch(2, 300, 200, 0.35)}), Actions{});

    TI quick(Mode::trackpad);
    quick.began({touch(1, 100, 200, 0)});
    quick.began({touch(2, 300, 200, 0.1)});
    EXPECT_EQ(quick.ended({touch(1, 100, 200, 0.25)}), rightClick);  // the first lift decides
    // The click is already out, but the second finger is still down. The interpreter is idle again
    // only after that finger lifts, and its lift must not click a second time.
    EXPECT_FALSE(quick.isIdle());
    EXPECT_EQ(quick.ended({touch(2, 300, 200, 0.26)}), Actions{});
    EXPECT_TRUE(quick.isIdle());
}

TEST(TouchInterpreter, TwoFingersScrollByTheirCentroidAndEndWithAVelocity) {
    TI ti(Mode::direct);
    ti.began({touch(1, 100, 100, 0), touch(2, 200, 100, 0)});
    // 8 points: within the slop, but the velocity is already tracked.
    EXPECT_EQ(ti.moved({touch(1, 100, 108, 0.125), touch(2, 200, 108, 0.125)}), Actions{});
    // The first scroll carries the full 12 points since the start and not just the 4 since the
    // last move, so nothing held back by the slop is lost.
    EXPECT_EQ(ti.moved({touch(1, 100, 112, 0.25), touch(2, 200, 112, 0.25)}),
              (Actions{scroll(0, 12, ScrollPhase::began)}));
    // One finger moving alone shifts the centroid by half its step.
    EXPECT_EQ(ti.moved({touch(1, 100, 118, 0.375)}), (Actions{scroll(0, 3, ScrollPhase::changed)}));
    EXPECT_EQ(ti.moved({touch(2, 200, 112, 0.5)}), Actions{});  // no change in centroid

    // Velocity: 0.6 v + 0.4 (step / dt) on every move; steps 8, 4, 3, 0 over 0.125 s each:
    // 25.6, 28.16, 26.496, 15.8976.
    const Actions ending = ti.ended({touch(1, 100, 118, 0.6)});
    // The steps give speeds of 64, 32, 24 and 0. The first counts as 0.4 x 64 = 25.6, the next as
    // 0.6 x 25.6 + 0.4 x 32 = 28.16, and the move with no change still pulls the value down to 0.6
    // x 26.496.
    ASSERT_EQ(ending.size(), 1U);
    const auto* end = std::get_if<TI::EndScroll>(&ending[0]);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end->velocity.x, 0);
    // The repeated weighting is not exact in binary, hence the tolerance.
    EXPECT_NEAR(end->velocity.y, 15.8976, 1e-9);

    // The other finger is ignored until it lifts.
    EXPECT_FALSE(ti.isIdle());
    EXPECT_EQ(ti.moved({touch(2, 200, 300, 0.7)}), Actions{});
    // A finger that lands while the rest is being ignored starts nothing, but it too has to lift
    // before the interpreter is idle.
    EXPECT_EQ(ti.began({touch(3, 500, 500, 0.75)}), Actions{});
    EXPECT_EQ(ti.ended({touch(2, 200, 300, 0.8), touch(3, 500, 500, 0.8)}), Actions{});
    EXPECT_TRUE(ti.isIdle());
}

TEST(TouchInterpreter, ScrollStartsOnlyBeyondTheSlop) {
    TI ti(Mode::trackpad);
    ti.began({touch(1, 100, 100, 0), touch(2, 200, 100, 0)});
    // An offset of (6, 8) has length 10 and stays within the slop; (6, 9) is about 10.8 and starts
    // the scroll.
    EXPECT_EQ(ti.moved({touch(1, 106, 108, 0.1), touch(2, 206, 108, 0.1)}), Actions{});  // exactly 10
    EXPECT_EQ(ti.moved({touch(1, 106, 109, 0.2), touch(2, 206, 109, 0.2)}),
              (Actions{scroll(6, 9, ScrollPhase::began)}));  // the whole displacement since the start
}

TEST(TouchInterpreter, ASecondFingerDuringADragIsRefused) {
    TI ti(Mode::direct);
    ti.began({touch(1, 200, 300, 0)});
    ti.moved({touch(1, 200, 330, 0.1)});
    EXPECT_EQ(ti.began({touch(2, 500, 500, 0.15)}), Actions{});
    // The refused finger comes first in the batch and is skipped; the dragging finger is found by
    // its id and not by its place in the list.
    EXPECT_EQ(ti.moved({touch(2, 500, 560, 0.2), touch(1, 200, 340, 0.2)}), (Actions{pointerTo(200, 340)}));
    EXPECT_EQ(ti.ended({touch(2, 500, 560, 0.25)}), Actions{});
    EXPECT_EQ(ti.moved({touch(1, 200, 350, 0.3)}), (Actions{pointerTo(200, 350)}));
    EXPECT_EQ(ti.ended({touch(1, 200, 350, 0.35)}), leftUp);
    EXPECT_TRUE(ti.isIdle());
}

// ------------------------------------------------------------------ three and more fingers

TEST(TouchInterpreter, ThreeFingerSwipesGiveSystemShortcuts) {
    // A swipe counts from 60 points of movement, and the larger of the two offsets picks the
    // direction. The offset (36, 48) has length 60 and counts; (35, 48) is about 59.4 and does
    // not.
    const struct {
        double dx, dy;
        std::optional<MacShortcut> expected;
    } cases[] = {
        {-70, 10, MacShortcut::nextSpace},
        {70, 10, MacShortcut::previousSpace},
        {10, -70, MacShortcut::missionControl},
        {10, 70, MacShortcut::appExpose},
        {50, 50, MacShortcut::appExpose},  // a tie goes to the vertical rule
        {-50, -50, MacShortcut::missionControl},
        {36, 48, MacShortcut::appExpose},  // exactly 60 points
        {-60, 0, MacShortcut::nextSpace},
        {35, 48, std::nullopt},            // just short
        {0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        TI ti(Mode::direct);
        EXPECT_EQ(ti.began(threeFingers(100, 500, 0)), Actions{});
        const Actions expected = c.expected ? Actions{shortcut(*c.expected)} : Actions{};
        EXPECT_EQ(ti.moved(threeFingers(100, 500, 0.1, c.dx, c.dy)), expected) << c.dx << "," << c.dy;
        // After a shortcut the gesture is over: a further swipe gives nothing.
        if (c.expected) {
            // Going back to the start is again a move of at least 60 points, so silence here shows
            // that one gesture gives one shortcut.
            EXPECT_EQ(ti.moved(threeFingers(100, 500, 0.2, 0, 0)), Actions{});
        }
        EXPECT_EQ(ti.ended(threeFingers(100, 500, 0.3)), Actions{});
        EXPECT_TRUE(ti.isIdle());
    }
}

TEST(TouchInterpreter, ThreeFingerGesturesCanBeTurnedOff) {
    TI ti(Mode::direct);
    // With the gestures off, the 90 point swipe below gives nothing, but the three fingers are
    // still tracked and each must lift before the interpreter is idle.
    ti.threeFingerGestures = false;
    EXPECT_EQ(ti.began(threeFingers(100, 500, 0)), Actions{});
    EXPECT_EQ(ti.moved(threeFingers(100, 500, 0.1, -90, 0)), Actions{});
    EXPECT_FALSE(ti.isIdle());
    EXPECT_EQ(ti.ended({touch(1, 10, 500, 0.2), touch(2, 110, 500, 0.2)}), Actions{});
    EXPECT_FALSE(ti.isIdle());
    EXPECT_EQ(ti.ended({touch(3, 210, 500, 0.2)}), Actions{});
    EXPECT_TRUE(ti.isIdle());
}

TEST(TouchInterpreter, ExtraFingersEndWhatTheGestureHoldsOnTheHost) {
    // A drag interrupted by a third or fourth finger releases the button; a scroll is cancelled.
    {
        TI ti(Mode::direct);
        ti.began({touch(1, 200, 300, 0)});
        ti.moved({touch(1, 200, 330, 0.1)});
        ti.began({touch(2, 400, 300, 0.15)});  // refused while dragging
        // The refused second finger is still counted, so these two make four. The held button is
        // released at once and the fingers are then ignored.
        EXPECT_EQ(ti.began({touch(3, 500, 300, 0.2), touch(4, 600, 300, 0.2)}), leftUp);
        EXPECT_EQ(ti.moved({touch(1, 200, 400, 0.25)}), Actions{});
    }
    {
        TI ti(Mode::direct);
        ti.began({touch(1, 200, 300, 0)});
        ti.moved({touch(1, 200, 330, 0.1)});
        ti.began({touch(2, 400, 300, 0.15)});
        EXPECT_EQ(ti.began({touch(3, 500, 300, 0.2)}), leftUp);  // three: swipe starts
        // Swipe distance starts where the fingers are when the third one lands. Each then moves 70
        // points to the left, from 200 to 130 for the first, so the centre does too.
        EXPECT_EQ(ti.moved({touch(1, 130, 330, 0.3), touch(2, 330, 300, 0.3), touch(3, 430, 300, 0.3)}),
                  (Actions{shortcut(MacShortcut::nextSpace)}));
    }
    for (int extra : {1, 2}) {
        TI ti(Mode::trackpad);
        ti.began({touch(1, 100, 100, 0), touch(2, 200, 100, 0)});
        // Fifty points is well beyond the slop, so a scroll is running on the host and has to be
        // closed, whether one or two fingers join.
        ti.moved({touch(1, 100, 150, 0.1), touch(2, 200, 150, 0.1)});
        std::vector<TI::Touch> more = {touch(3, 300, 100, 0.2)};
        if (extra == 2) {
            more.push_back(touch(4, 400, 100, 0.2));
        }
        EXPECT_EQ(ti.began(more), scrollCancel) << extra;
    }
    {
        TI ti(Mode::trackpad);
        ti.began(threeFingers(100, 500, 0));
        // A fourth finger turns a waiting swipe into an ignored gesture, so the 90 point move that
        // follows gives no shortcut.
        EXPECT_EQ(ti.began({touch(4, 700, 500, 0.1)}), Actions{});
        EXPECT_EQ(ti.moved(threeFingers(100, 500, 0.2, 0, -90)), Actions{});  // ignoring now
    }
    {
        TI ti(Mode::direct);
        // Four fingers at once start nothing, yet they are remembered: the interpreter is not idle
        // while they are down.
        EXPECT_EQ(ti.began({touch(1, 0, 0, 0), touch(2, 1, 0, 0), touch(3, 2, 0, 0), touch(4, 3, 0, 0)}), Actions{});
        EXPECT_FALSE(ti.isIdle());
    }
}

// ------------------------------------------------------------------ cancelled

TEST(TouchInterpreter, CancelEndsWhatIsHeldAndReturnsToIdle) {
    {
        TI ti(Mode::direct);
        ti.began({touch(1, 100, 100, 0), touch(2, 200, 100, 0)});
        ti.moved({touch(1, 100, 150, 0.1), touch(2, 200, 150, 0.1)});
        // The call takes no touches because it applies to the gesture as a whole. A running scroll
        // ends as cancelled and not with a velocity, so no momentum can follow from it.
        EXPECT_EQ(ti.cancelled(), scrollCancel);
        EXPECT_TRUE(ti.isIdle());
        // The fingers are forgotten: a new one starts a fresh gesture.
        EXPECT_EQ(ti.began({touch(5, 300, 300, 0.2)}), (Actions{pointerTo(300, 300)}));
    }
    {
        TI ti(Mode::direct);
        ti.began({touch(1, 200, 300, 0)});
        ti.moved({touch(1, 200, 330, 0.1)});
        // An interrupted drag releases its button just as a normal lift would.
        EXPECT_EQ(ti.cancelled(), leftUp);
        EXPECT_TRUE(ti.isIdle());
    }
    {
        TI ti(Mode::direct);
        // Cancelling with no gesture is harmless, and a swipe that has not fired holds nothing on
        // the host, so neither gives an action.
        EXPECT_EQ(ti.cancelled(), Actions{});
        ti.began(threeFingers(100, 100, 0));
        EXPECT_EQ(ti.cancelled(), Actions{});
        EXPECT_TRUE(ti.isIdle());
    }
}

TEST(TouchInterpreter, CancelKeepsTheTapSeries) {
    TI ti(Mode::direct);
    tap(ti, 200, 300, 0, 0.05);
    // The cancelled touch neither counts as a tap nor breaks the series. The tap after it ends
    // 0.15 s after the first one, within the interval, so it counts 2.
    ti.began({touch(1, 200, 300, 0.1)});
    EXPECT_EQ(ti.cancelled(), Actions{});
    EXPECT_EQ(tap(ti, 200, 300, 0.15, 0.2), (Actions{pointerTo(200, 300), left(true, 2), left(false, 2)}));
}

// The names must match exactly, including case; anything else gives no value, so the caller has to
// choose a fallback.
TEST(TouchInterpreter, ModesByRawValue) {
    EXPECT_EQ(fromRaw<Mode>("direct"), Mode::direct);
    EXPECT_EQ(fromRaw<Mode>("trackpad"), Mode::trackpad);
    EXPECT_EQ(fromRaw<Mode>("Trackpad"), std::nullopt);
    EXPECT_EQ(fromRaw<Mode>(""), std::nullopt);
    EXPECT_EQ(rawValue(Mode::trackpad), "trackpad");
}
