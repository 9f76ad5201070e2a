// The display stays awake for exactly the length of a session, and a failure to keep it awake
// is reported and retried at the next session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-app/SleepAssertion.hpp"
#include "tests/support/FakePowerAssertions.hpp"
#include "tests/support/LogCapture.hpp"

using namespace Pelmaris;
using Tessalink::Testing::LogCapture;

using RecordingPower = Pelmaris::Testing::FakePowerAssertions;

// Four calls for two holds and two releases show that repeats do nothing. The activity is taken
// first and given up last: 8 is the assertion and 7 the activity.
TEST(SleepAssertion, HoldsOnceAndReleasesBoth) {
    auto power = std::make_shared<RecordingPower>();
    SleepAssertion sleep(power);
    sleep.hold("Pelmaris session with Pad");
    sleep.hold("Pelmaris session with Pad");
    EXPECT_TRUE(sleep.isHeld());
    sleep.release();
    sleep.release();
    EXPECT_FALSE(sleep.isHeld());
    EXPECT_EQ(power->calls, (std::vector<std::string>{"activity Pelmaris session with Pad 0",
                                                      "prevent Pelmaris session with Pad", "release 8", "release 7"}));
}

TEST(SleepAssertion, AFailedHoldIsLoggedRetriedAndStillReleasesTheActivity) {
    auto power = std::make_shared<RecordingPower>();
    // Any non-zero result stands for failure here, and the same number must reach the log.
    power->assertionResult = 5;
    LogCapture log;
    SleepAssertion sleep(power);
    sleep.hold("Pelmaris session with Pad");
    EXPECT_FALSE(sleep.isHeld());
    EXPECT_TRUE(log.contains("Couldn't prevent idle sleep: 5"));

    // isHeld is false although the activity was taken, so release can't rely on it alone: 7 must
    // still be given back.
    sleep.release();
    EXPECT_EQ(power->calls.back(), "release 7");

    // With the failure cleared, the same object must try again rather than remember the earlier
    // result.
    power->assertionResult = 0;
    sleep.hold("Pelmaris session with Pad");
    EXPECT_TRUE(sleep.isHeld());
}

// The opposite case: waking the display fails but the assertion succeeds, and isHeld follows the
// assertion. With no activity taken, the assertion itself gets number 7.
TEST(SleepAssertion, AFailedWakeIsLoggedAndTheHoldGoesOn) {
    auto power = std::make_shared<RecordingPower>();
    power->activityResult = 3;
    LogCapture log;
    SleepAssertion sleep(power);
    sleep.hold("Pelmaris session with Pad");
    EXPECT_TRUE(sleep.isHeld());
    EXPECT_TRUE(log.contains("Couldn't wake the display: 3"));
    sleep.release();
    EXPECT_EQ(power->calls.back(), "release 7") << "only the assertion is released";
}
