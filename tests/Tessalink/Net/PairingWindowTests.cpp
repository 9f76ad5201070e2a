#include <gtest/gtest.h>

#include "Tessalink/Net/PairingWindow.hpp"
#include "tests/support/ManualClock.hpp"

using namespace Tessalink;
using namespace std::chrono_literals;

TEST(PairingWindow, OpenUntilStrictlyBeforeTheDeadline) {
    Testing::ManualClock clock;
    PairingWindow window(clock.clock());
    EXPECT_FALSE(window.isOpen());
    EXPECT_EQ(window.closesAt(), std::nullopt);

    const auto opened = clock.now();
    window.open(PairingWindow::defaultDuration);
    EXPECT_TRUE(window.isOpen());
    EXPECT_EQ(window.closesAt(), opened + 120'000'000'000LL);

    clock.advance(120s - 1ns);
    EXPECT_TRUE(window.isOpen());
    clock.advance(1ns);  // the very instant of the deadline
    EXPECT_FALSE(window.isOpen());
    EXPECT_EQ(window.closesAt(), std::nullopt);

    // An expired window opens again with a fresh deadline.
    window.open(10s);
    EXPECT_TRUE(window.isOpen());
}

TEST(PairingWindow, ReopeningReplacesTheDeadlineAndCloseIsIdempotent) {
    Testing::ManualClock clock;
    PairingWindow window(clock.clock());
    window.open(120s);
    window.open(5s);  // shorter replaces longer
    clock.advance(5s);
    EXPECT_FALSE(window.isOpen());

    window.open(60s);
    window.close();
    EXPECT_FALSE(window.isOpen());
    window.close();
    EXPECT_FALSE(window.isOpen());
    EXPECT_EQ(window.closesAt(), std::nullopt);
}
