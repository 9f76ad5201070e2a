/*
 * Checks when a pairing window counts as open, on a clock that moves only when told to, so expiry
 * is tested to the nanosecond without waiting. The tests open a window, shift the time, then read
 * isOpen() and remaining(), which must agree: a closed or expired window has no remaining time at
 * all, not zero.
 */
#include <gtest/gtest.h>

#include "Tessalink/Net/PairingWindow.hpp"
#include "tests/support/ManualClock.hpp"

using namespace Tessalink;
using namespace std::chrono_literals;

TEST(PairingWindow, OpenUntilStrictlyBeforeTheDeadline) {
    Testing::ManualClock clock;
    PairingWindow window(clock.time());
    EXPECT_FALSE(window.isOpen());
    EXPECT_EQ(window.remaining(), std::nullopt);

    window.open(PairingWindow::defaultDuration);
    EXPECT_TRUE(window.isOpen());
    EXPECT_EQ(window.remaining(), PairingWindow::defaultDuration);

    clock.advance(PairingWindow::defaultDuration - 1ns);
    EXPECT_TRUE(window.isOpen());
    EXPECT_EQ(window.remaining(), 1ns);
    clock.advance(1ns);  // the very instant of the deadline
    EXPECT_FALSE(window.isOpen());
    EXPECT_EQ(window.remaining(), std::nullopt);

    // An expired window opens again with a fresh deadline.
    window.open(10s);
    EXPECT_TRUE(window.isOpen());
}

TEST(PairingWindow, ReopeningReplacesTheDeadlineAndCloseIsIdempotent) {
    Testing::ManualClock clock;
    PairingWindow window(clock.time());
    window.open(120s);
    window.open(5s);  // shorter replaces longer
    // Far short of the first deadline at 120 s, so a window still open here would have kept it.
    clock.advance(5s);
    EXPECT_FALSE(window.isOpen());

    window.open(60s);
    window.close();
    EXPECT_FALSE(window.isOpen());
    window.close();
    EXPECT_FALSE(window.isOpen());
    EXPECT_EQ(window.remaining(), std::nullopt);
}

TEST(PairingWindow, TimeTheMachineSleptCounts) {
    // A window opened before the lid closed does not reopen on wake.
    Testing::ManualClock clock;
    PairingWindow window(clock.time());
    window.open(120s);
    clock.sleep(90s);
    EXPECT_EQ(window.remaining(), 30s);
    // 90 s and 30 s asleep use up the whole 120 s, with no waking time in between.
    clock.sleep(30s);
    EXPECT_FALSE(window.isOpen());
}
