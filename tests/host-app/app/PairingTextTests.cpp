// The pairing window's texts that are pure functions: the code as shown and as read aloud, and
// the countdown line.

#include <gtest/gtest.h>

#include "host-app/app/PairingState.hpp"

TEST(PairingTexts, CodeIsSplitThreeAndThreeAndReadDigitByDigit) {
    EXPECT_EQ(Pelmaris::codeDisplayText("012345"), "012 345");
    EXPECT_EQ(Pelmaris::codeAccessibleText("012345"), "0 1 2 3 4 5");
    EXPECT_EQ(Pelmaris::codeDisplayText("90"), "90");
}

TEST(PairingTexts, CountdownShowsWholeSecondsUntilUnderOneIsLeft) {
    const std::vector<std::pair<std::optional<double>, std::optional<std::string>>> cases = {
        {120.0, "Pairing is open for 120 s"}, {93.9, "Pairing is open for 93 s"}, {1.0, "Pairing is open for 1 s"},
        {0.99, std::nullopt},  {0.0, std::nullopt},  {-5.0, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(Pelmaris::pairingCountdownText(seconds), text) << seconds.value_or(-1);
    }
}
