/*
 * Checks the scroll that keeps running after a release: speed shrinks by a factor of 0.998 per
 * millisecond and the scroll stops once it drops below 20. Time enters solely through the step, in
 * seconds, passed to next, so no clock is involved. A normal run gives one began event, then
 * changed events, then a single ended event with zero deltas, and after that no value. Callers
 * must keep calling next until it returns no value, which is what drain does.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Input/ScrollMomentum.hpp"

using namespace Tessalink;

namespace {

using Velocity = ScrollMomentum::Velocity;
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// One frame in seconds, about 16.67 ms.
constexpr double frame = 1.0 / 60;

// Drives a momentum at 60 frames per second until it stops producing events, with a bound so
// that a momentum that never ends fails instead of hanging.
std::vector<ScrollEvent> drain(ScrollMomentum& momentum, double step = frame) {
    std::vector<ScrollEvent> events;
    // The limit is far above the 118 events of an ordinary release. If it is reached, the events
    // so far are returned and the caller's isFinished check fails.
    for (int i = 0; i < 100'000; ++i) {
        auto event = momentum.next(step);
        if (!event) {
            break;
        }
        events.push_back(*event);
    }
    return events;
}

}  // namespace

// Speed is the length of the vector, so {12, 16} gives the square root of 144 + 256, exactly 20,
// and is still fast enough. A velocity that is not finite counts as finished from construction.
TEST(ScrollMomentum, OnlyAReleaseAtOrAboveTheStopSpeedStarts) {
    struct Case {
        Velocity velocity;
        bool finished;
    };
    for (const Case& c : std::vector<Case>{{{0, 15}, true},
                                           {{0, 19.999}, true},
                                           {{12, 16}, false},  // exactly 20: the stop is strict
                                           {{-12, -16}, false},
                                           {{0, 1000}, false},
                                           {{notANumber, 100}, true},
                                           {{0, infinity}, true},
                                           {{-infinity, 0}, true}}) {
        SCOPED_TRACE(testing::Message() << c.velocity.dx << ", " << c.velocity.dy);
        ScrollMomentum momentum(c.velocity);
        EXPECT_EQ(momentum.isFinished(), c.finished);
        // Construction alone starts nothing; the scroll counts as started with its first event.
        EXPECT_FALSE(momentum.started());
        if (c.finished) {
            EXPECT_EQ(momentum.next(frame), std::nullopt);
            EXPECT_EQ(momentum.next(0), std::nullopt);
        } else {
            // A zero step leaves the speed where it was, so even exactly 20 keeps going.
            EXPECT_EQ(momentum.next(0), (ScrollEvent{0, 0, ScrollPhase::momentumBegan}));
        }
    }
}

TEST(ScrollMomentum, DecaysEveryFrameThenEndsOnce) {
    ScrollMomentum momentum(Velocity{0, 1000});
    const auto events = drain(momentum);
    // 1000 x 0.998^(16.67 n) first falls below 20 at the 118th frame.
    ASSERT_EQ(events.size(), 118U);
    // About 0.967, the share of the speed that is left after one frame.
    const double perFrame = std::pow(0.998, 1000 * frame);
    EXPECT_EQ(events.front().phase, ScrollPhase::momentumBegan);
    // Decay is applied before the distance is worked out, so the first delta is about 16.12 and
    // not 16.67.
    EXPECT_DOUBLE_EQ(events.front().deltaY, frame * 1000 * perFrame);
    // The last event is left out because it is the ended one, whose zero delta does not follow the
    // ratio.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].phase, ScrollPhase::momentumChanged);
        EXPECT_EQ(events[i].deltaX, 0);
        EXPECT_DOUBLE_EQ(events[i].deltaY, events[i - 1].deltaY * perFrame);
    }
    EXPECT_EQ(events.back(), (ScrollEvent{0, 0, ScrollPhase::momentumEnded}));
    EXPECT_TRUE(momentum.isFinished());
    EXPECT_EQ(momentum.next(frame), std::nullopt);
}

TEST(ScrollMomentum, DeltasFollowTheDecayedVelocityInBothAxes) {
    ScrollMomentum momentum(Velocity{-300, 400});
    const auto event = momentum.next(0.01);
    // The step of 0.01 s is 10 ms, so about 0.98 of the speed remains: -300 becomes about -294 and
    // the delta about -2.94.
    const double decay = std::pow(0.998, 10.0);
    ASSERT_TRUE(event);
    EXPECT_DOUBLE_EQ(event->deltaX, 0.01 * -300 * decay);
    EXPECT_DOUBLE_EQ(event->deltaY, 0.01 * 400 * decay);
    EXPECT_DOUBLE_EQ(momentum.velocity().dx, -300 * decay);
}

// A factor of 0.998 to the power 0 is 1, so the speed stays, yet the phase still moves on from
// began to changed.
TEST(ScrollMomentum, AZeroStepKeepsTheVelocity) {
    ScrollMomentum momentum(Velocity{0, 500});
    EXPECT_EQ(momentum.next(0), (ScrollEvent{0, 0, ScrollPhase::momentumBegan}));
    EXPECT_EQ(momentum.next(0), (ScrollEvent{0, 0, ScrollPhase::momentumChanged}));
    EXPECT_EQ(momentum.velocity(), (Velocity{0, 500}));
}

TEST(ScrollMomentum, AMomentumThatNeverBeganEndsSilently) {
    // The first step already decays below the stop speed: no began, no ended.
    ScrollMomentum momentum(Velocity{0, 25});
    // Half a second takes 25 down to about 9.2. The host was never told of a start, so it is owed
    // no end.
    EXPECT_EQ(momentum.next(0.5), std::nullopt);
    EXPECT_TRUE(momentum.isFinished());
    EXPECT_EQ(momentum.next(0), std::nullopt);
}

TEST(ScrollMomentum, StrangeStepsNeitherPoisonNorProlongTheScroll) {
    struct Case {
        const char* name;
        bool startFirst;
        double step;
        std::optional<ScrollEvent> expected;
    };
    // A NaN or infinite step ends the scroll, with an ended event only if began was sent earlier.
    // A negative step counts as zero: used as it is, -0.5 s would raise the speed about 2.7 times.
    const std::vector<Case> cases = {
        {"NaN before the start", false, notANumber, std::nullopt},
        {"NaN after the start", true, notANumber, ScrollEvent{0, 0, ScrollPhase::momentumEnded}},
        {"infinite gap after the start", true, infinity, ScrollEvent{0, 0, ScrollPhase::momentumEnded}},
        {"infinite gap before the start", false, infinity, std::nullopt},
        {"clock stepped back", false, -0.5, ScrollEvent{0, 0, ScrollPhase::momentumBegan}},
        {"clock stepped back later", true, -0.5, ScrollEvent{0, 0, ScrollPhase::momentumChanged}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScrollMomentum momentum(Velocity{0, 1000});
        if (c.startFirst) {
            ASSERT_TRUE(momentum.next(frame));
        }
        const Velocity before = momentum.velocity();
        EXPECT_EQ(momentum.next(c.step), c.expected);
        // An event other than ended means that the step was treated as zero, so the velocity must
        // be untouched; in the remaining cases the momentum must be over for good.
        if (c.expected && c.expected->phase != ScrollPhase::momentumEnded) {
            EXPECT_EQ(momentum.velocity(), before);
        } else {
            EXPECT_TRUE(momentum.isFinished());
            EXPECT_EQ(momentum.next(frame), std::nullopt);
        }
        // Whatever happened, ordinary frames afterwards still come to an end with finite deltas.
        for (const ScrollEvent& e : drain(momentum)) {
            EXPECT_TRUE(std::isfinite(e.deltaX) && std::isfinite(e.deltaY));
        }
        EXPECT_TRUE(momentum.isFinished());
    }
}

TEST(ScrollMomentum, AHugeReleaseStillComesToAnEnd) {
    // The squared speed overflows to infinity at first; decay still brings it down.
    ScrollMomentum momentum(Velocity{1e300, -1e300});
    // One-second steps leave about 0.135 of the speed each time, so roughly 340 calls bring 1e300
    // below 20, well inside the limit of drain.
    const auto events = drain(momentum, 1.0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().phase, ScrollPhase::momentumEnded);
    EXPECT_TRUE(momentum.isFinished());
}
