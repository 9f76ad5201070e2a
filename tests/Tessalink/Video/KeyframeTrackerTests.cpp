/*
 * Drives KeyframeTracker through the life of a forced keyframe. submit() tells whether to force
 * the frame and notes its timestamp in awaitingSince; emitted(), dropped() and the failure calls
 * then either settle that wait or set pending, which makes the next submit() force again.
 */
#include <gtest/gtest.h>

#include "Tessalink/Video/KeyframeTracker.hpp"

using namespace Tessalink;

TEST(KeyframeTracker, ForcesTheFirstFrameOnlyUntilAskedAgain) {
    KeyframeTracker t;
    EXPECT_TRUE(t.submit(100));
    EXPECT_EQ(t.awaitingSince, 100u);
    EXPECT_FALSE(t.submit(200));
    t.request();
    EXPECT_TRUE(t.submit(300));
    EXPECT_EQ(t.awaitingSince, 300u);
}

TEST(KeyframeTracker, AKeyframeAtOrAfterTheForcedOneSatisfiesIt) {
    KeyframeTracker t;
    // A new tracker forces its first frame, so the wait starts at 100 without a request().
    t.submit(100);
    t.emitted(50, true);  // an older keyframe does not count
    EXPECT_EQ(t.awaitingSince, 100u);
    t.emitted(100, true);
    EXPECT_EQ(t.awaitingSince, std::nullopt);
    EXPECT_FALSE(t.pending);
}

TEST(KeyframeTracker, ANonKeyframeInPlaceOfTheForcedOneForcesTheNext) {
    KeyframeTracker t;
    t.submit(100);
    t.emitted(99, false);  // before the forced frame: nothing
    EXPECT_FALSE(t.pending);
    t.emitted(100, false);
    EXPECT_TRUE(t.pending);
    EXPECT_TRUE(t.submit(200));
    EXPECT_EQ(t.awaitingSince, 200u);
}

TEST(KeyframeTracker, ADroppedForcedFrameRearmsOnce) {
    KeyframeTracker t;
    t.submit(0);
    t.emitted(0, true);
    t.request();
    t.submit(100);
    EXPECT_TRUE(t.dropped(100));
    EXPECT_TRUE(t.pending);
    // 133 is past the awaited 100, yet the result is false because the drop at 100 has already set
    // pending.
    EXPECT_FALSE(t.dropped(133));  // already pending: no second re-arm
    EXPECT_FALSE(t.dropped(50));

    KeyframeTracker satisfied;
    satisfied.submit(0);
    satisfied.emitted(0, true);
    EXPECT_FALSE(satisfied.dropped(33));  // nothing awaited
    EXPECT_FALSE(satisfied.pending);
}

TEST(KeyframeTracker, FailuresForceTheNextFrame) {
    KeyframeTracker t;
    t.submit(0);
    t.emitted(0, true);
    // The flag says whether the failed frame was a forced one; losing an ordinary frame asks for
    // nothing.
    t.submitFailed(false);
    EXPECT_FALSE(t.pending);
    t.request();
    t.submit(10);
    t.submitFailed(true);
    EXPECT_TRUE(t.pending);
    t.submit(20);
    t.failed();
    EXPECT_TRUE(t.pending);
    // failed() sets pending but leaves the old wait in place.
    EXPECT_EQ(t.awaitingSince, 20u);
}
