// The display stays awake for exactly the length of a session, and a failure to keep it awake
// is reported and retried at the next session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-app/power/SleepAssertion.hpp"
#include "tests/support/FakePowerAssertions.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ParamName.hpp"

using namespace Pelmaris;
using Tessalink::Testing::LogCapture;

using RecordingPower = Pelmaris::Testing::FakePowerAssertions;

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

// A failure of either call is logged, what was obtained is still released at the end, and the
// next session tries again from the start.
struct FailedCall {
    std::string label;
    int activityResult;
    int assertionResult;
    std::string logged;
    bool heldDespiteIt;
};

class SleepAssertionFailure : public ::testing::TestWithParam<FailedCall> {};

TEST_P(SleepAssertionFailure, IsLoggedReleasedAndRetriedAtTheNextHold) {
    const auto& c = GetParam();
    auto power = std::make_shared<RecordingPower>();
    power->activityResult = c.activityResult;
    power->assertionResult = c.assertionResult;
    LogCapture log;
    SleepAssertion sleep(power);
    sleep.hold("Pelmaris session with Pad");
    EXPECT_EQ(sleep.isHeld(), c.heldDespiteIt);
    EXPECT_TRUE(log.contains(c.logged));

    sleep.release();
    // Only the one call that succeeded handed out an identifier (7), and only it is released.
    EXPECT_EQ(power->calls, (std::vector<std::string>{"activity Pelmaris session with Pad 0",
                                                      "prevent Pelmaris session with Pad", "release 7"}));
    EXPECT_TRUE(power->live.empty());
    EXPECT_FALSE(sleep.isHeld());

    power->activityResult = 0;
    power->assertionResult = 0;
    sleep.hold("Pelmaris session with Pad");
    EXPECT_TRUE(sleep.isHeld());
    EXPECT_EQ(power->live.size(), 2u) << "the display is woken and kept awake";
    sleep.release();
    EXPECT_TRUE(power->live.empty());
}

INSTANTIATE_TEST_SUITE_P(Calls, SleepAssertionFailure,
                         ::testing::Values(FailedCall{"the idle assertion", 0, 5, "Couldn't prevent idle sleep: 5", false},
                                           FailedCall{"the display wake", 3, 0, "Couldn't wake the display: 3", true}),
                         Tessalink::Testing::NamedByLabel{});
