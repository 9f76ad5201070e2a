#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Client/ReconnectBackoff.hpp"

using namespace Tessalink;
using namespace std::chrono_literals;
using Duration = ReconnectBackoff::Duration;

namespace {

// Every delay until the budget runs out (bounded, so a broken budget fails instead of hanging).
std::vector<Duration> drain(ReconnectBackoff& backoff) {
    std::vector<Duration> delays;
    while (auto d = backoff.nextDelay()) {
        delays.push_back(*d);
        if (delays.size() > 1000) {
            break;
        }
    }
    return delays;
}

struct SequenceCase {
    const char* label;
    Duration initial, maximum, limit;
    std::vector<Duration> expected;
};

class BackoffSequence : public testing::TestWithParam<SequenceCase> {};

}  // namespace

TEST_P(BackoffSequence, HandsOutDelaysUntilTheBudgetIsSpent) {
    const auto& c = GetParam();
    ReconnectBackoff backoff(c.initial, c.maximum, c.limit);
    EXPECT_EQ(drain(backoff), c.expected);
    // Once spent it stays spent and changes nothing.
    const auto spent = backoff;
    EXPECT_EQ(backoff.nextDelay(), std::nullopt);
    EXPECT_EQ(backoff, spent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackoffSequence,
    testing::Values(
        // 1+2+4+8+16+30+30 = 91 < 120, so one more 30 s delay carries it to 121.
        SequenceCase{"doubling", 1s, 30s, 120s, {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
        SequenceCase{"initialAboveMaximum", 45s, 30s, 100s, {30s, 30s, 30s, 30s}},
        SequenceCase{"zeroLimit", 1s, 30s, 0s, {}},
        // The budget is checked before the delay: 1+2 = 3 < 4, so 4 s still goes out.
        SequenceCase{"lastDelayOvershoots", 1s, 30s, 4s, {1s, 2s, 4s}},
        SequenceCase{"limitReachedExactly", 1s, 30s, 3s, {1s, 2s}},
        // A cap that is not a power of two times the start is still met exactly.
        SequenceCase{"unevenCap", 3s, 10s, 40s, {3s, 6s, 10s, 10s, 10s, 10s}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ReconnectBackoff, ResetStartsTheSequenceAgain) {
    ReconnectBackoff backoff(1s, 30s, 120s);
    drain(backoff);
    EXPECT_EQ(backoff.attempt, 8);
    EXPECT_EQ(backoff.elapsed, 121s);
    backoff.reset();
    EXPECT_EQ(backoff.attempt, 0);
    EXPECT_EQ(backoff.elapsed, 0s);
    EXPECT_EQ(backoff.nextDelay(), 1s);
    EXPECT_EQ(backoff.nextDelay(), 2s);
}

TEST(ReconnectBackoff, HugeDurationsNeitherOverflowNorWrapTheBudget) {
    // Doubling a week 10,000 times or adding past the range must stay at the cap.
    const Duration week = 168h;
    ReconnectBackoff backoff(1ns, Duration::max(), Duration::max());
    backoff.attempt = 10'000;
    EXPECT_EQ(backoff.nextDelay(), Duration::max());
    EXPECT_EQ(backoff.elapsed, Duration::max());
    EXPECT_EQ(backoff.nextDelay(), std::nullopt);

    ReconnectBackoff capped(week, week, Duration::max());
    capped.attempt = 1'000'000;
    capped.elapsed = Duration::max() - 1s;
    EXPECT_EQ(capped.nextDelay(), week);
    EXPECT_EQ(capped.elapsed, Duration::max());
}
