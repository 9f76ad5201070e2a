#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Video/AdaptiveBitrate.hpp"
#include "Tessalink/Video/FrameGate.hpp"

using namespace Tessalink;

namespace {

using Decision = AdaptiveBitrate::Decision;
constexpr std::optional<double> noRTT = std::nullopt;
constexpr std::optional<Decision> none = std::nullopt;

// The configuration the host streams with.
AdaptiveBitrate::Config hostConfig() {
    return AdaptiveBitrate::Config(2'000'000, 20'000'000, {1.0, 0.75, 0.5});
}

struct Step {
    double skipped;
    std::optional<double> rttMs;
    std::optional<Decision> expected;
};

// Feeds the steps in order, naming the interval of any mismatch.
void run(AdaptiveBitrate& abr, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "interval " << i + 1);
        EXPECT_EQ(abr.update(steps[i].skipped, steps[i].rttMs), steps[i].expected);
    }
}

}  // namespace

TEST(AdaptiveBitrate, StartBitrateIsClampedIntoTheRange) {
    struct Case {
        std::optional<std::int64_t> start;
        std::int64_t expected;
    };
    for (const Case& c : std::vector<Case>{{std::nullopt, 20'000'000},
                                           {30'000'000, 20'000'000},
                                           {1'000'000, 2'000'000},
                                           {2'000'000, 2'000'000},
                                           {7'654'321, 7'654'321}}) {
        AdaptiveBitrate abr(hostConfig(), c.start);
        EXPECT_EQ(abr.bitrate(), c.expected);
        EXPECT_EQ(abr.scaleIndex(), 0);
        EXPECT_EQ(abr.scale(), 1.0);
        EXPECT_FALSE(abr.baselineRTTMs().has_value());
    }
}

TEST(AdaptiveBitrate, CongestionCutsAtOnceAndCalmRaisesEveryThirdInterval) {
    AdaptiveBitrate abr(hostConfig());
    // 14,000,000 x 1.15 is 16,099,999.999999998 in doubles: it must round up, not truncate.
    run(abr, {{0.1, noRTT, Decision{14'000'000, 0}},
              {0.0, noRTT, none},
              {0.0, noRTT, none},
              {0.0, noRTT, Decision{16'100'000, 0}}});
}

TEST(AdaptiveBitrate, SkippedThresholdIsStrict) {
    struct Case {
        double skipped;
        bool congested;
    };
    for (const Case& c : std::vector<Case>{{0.05, false}, {0.0500001, true}, {0.0, false}, {1.0, true}}) {
        SCOPED_TRACE(c.skipped);
        AdaptiveBitrate abr(hostConfig());
        const auto decision = abr.update(c.skipped, noRTT);
        EXPECT_EQ(decision.has_value(), c.congested);
        EXPECT_EQ(abr.calm(), c.congested ? 0 : 1);
    }
}

TEST(AdaptiveBitrate, PersistentCongestionAtTheFloorStepsResolutionDownToTheLastStep) {
    AdaptiveBitrate abr(hostConfig(), 2'500'000);
    // The first cut lands on the floor but did not start there, so it does not count.
    std::vector<Step> steps = {{0.5, noRTT, Decision{2'000'000, 0}}, {0.5, noRTT, none},
                               {0.5, noRTT, none},                   {0.5, noRTT, Decision{2'000'000, 1}},
                               {0.5, noRTT, none},                   {0.5, noRTT, none},
                               {0.5, noRTT, Decision{2'000'000, 2}}};
    for (int i = 0; i < 10; ++i) {
        steps.push_back({0.5, noRTT, none});
    }
    run(abr, steps);
    EXPECT_EQ(abr.scale(), 0.5);
    EXPECT_EQ(abr.congestedAtFloor(), 10);
}

TEST(AdaptiveBitrate, TwoConsecutiveHighRoundTripsCongest) {
    AdaptiveBitrate abr(hostConfig());
    run(abr, {{0.0, 20.0, none}, {0.0, 20.0, none}, {0.0, 71.0, none}, {0.0, 71.0, Decision{14'000'000, 0}}});
    EXPECT_EQ(abr.baselineRTTMs(), 20.0);
}

TEST(AdaptiveBitrate, RoundTripIsHighOnlyAboveBothMargins) {
    // Baseline 20: high means above 40 and above 50, both strictly.
    struct Case {
        double rtt;
        std::int64_t highSamples;
    };
    for (const Case& c : std::vector<Case>{{45, 0}, {50, 0}, {50.5, 1}, {40, 0}, {200, 1}}) {
        SCOPED_TRACE(c.rtt);
        AdaptiveBitrate abr(hostConfig());
        abr.update(0, 20.0);
        abr.update(0, c.rtt);
        EXPECT_EQ(abr.highRTTSamples(), c.highSamples);
    }
    // Baseline 100: high means above 200 and above 130, so the doubling is the binding margin.
    for (const Case& c : std::vector<Case>{{150, 0}, {200, 0}, {201, 1}}) {
        SCOPED_TRACE(c.rtt);
        AdaptiveBitrate abr(hostConfig());
        abr.update(0, 100.0);
        abr.update(0, c.rtt);
        EXPECT_EQ(abr.highRTTSamples(), c.highSamples);
    }
}

TEST(AdaptiveBitrate, RoundTripSamplesThatAreNotPositive) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With a baseline: an absent sample keeps the count, zero, negative and NaN reset it and
    // never become the baseline.
    for (std::optional<double> sample : {std::optional<double>(0.0), std::optional<double>(-5.0),
                                         std::optional<double>(nan), noRTT}) {
        AdaptiveBitrate abr(hostConfig());
        abr.update(0, 20.0);
        abr.update(0, 100.0);
        ASSERT_EQ(abr.highRTTSamples(), 1);
        abr.update(0, sample);
        EXPECT_EQ(abr.highRTTSamples(), sample ? 0 : 1);
        EXPECT_EQ(abr.baselineRTTMs(), 20.0);
    }
    // Without a baseline nothing can be judged and no baseline appears.
    AdaptiveBitrate fresh(hostConfig());
    EXPECT_EQ(fresh.update(0, 0.0), none);
    EXPECT_EQ(fresh.update(0, nan), none);
    EXPECT_FALSE(fresh.baselineRTTMs().has_value());
    EXPECT_EQ(fresh.highRTTSamples(), 0);
}

TEST(AdaptiveBitrate, BaselineOnlyEverFalls) {
    AdaptiveBitrate abr(hostConfig());
    for (double rtt : {30.0, 25.0, 60.0, 27.0}) {
        abr.update(0, rtt);
    }
    EXPECT_EQ(abr.baselineRTTMs(), 25.0);
    // Measured against 25, not against 60 or 27: 80 is high (> 50 and > 55).
    abr.update(0, 80.0);
    EXPECT_EQ(abr.highRTTSamples(), 1);
}

TEST(AdaptiveBitrate, ScalesUpAfterTenCalmIntervalsAtTheCeilingAndRestartsAtSixtyPercent) {
    // Factors chosen so the floor and the ceiling are one interval away; the ceiling is odd so
    // that 60 % of it (12,000,000.6) shows the truncation.
    AdaptiveBitrate::Config config(1'000'000, 20'000'001, {1.0, 0.75, 0.5});
    config.decreaseFactor = 0.0;
    config.increaseFactor = 100.0;
    AdaptiveBitrate abr(config);
    std::vector<Step> steps = {
        {0.5, noRTT, Decision{1'000'000, 0}},  {0.5, noRTT, none}, {0.5, noRTT, none},
        {0.5, noRTT, Decision{1'000'000, 1}},  {0.0, noRTT, none}, {0.0, noRTT, none},
        {0.0, noRTT, Decision{20'000'001, 1}},
    };
    for (int i = 0; i < 9; ++i) {
        steps.push_back({0.0, noRTT, none});
    }
    steps.push_back({0.0, noRTT, Decision{12'000'000, 0}});
    // At full resolution below the ceiling: climbing resumes three calm intervals later.
    steps.push_back({0.0, noRTT, none});
    steps.push_back({0.0, noRTT, none});
    steps.push_back({0.0, noRTT, Decision{20'000'001, 0}});
    for (int i = 0; i < 12; ++i) {
        steps.push_back({0.0, noRTT, none});
    }
    run(abr, steps);
}

TEST(AdaptiveBitrate, ScaleUpNeverGoesBelowTheFloor) {
    AdaptiveBitrate::Config config(15'000'000, 20'000'000, {1.0, 0.5});
    config.decreaseFactor = 0.0;
    config.increaseFactor = 100.0;
    config.congestedIntervalsToScaleDown = 1;
    config.calmIntervalsToScaleUp = 1;
    config.calmIntervalsToIncrease = 1;
    AdaptiveBitrate abr(config);
    run(abr, {{1.0, noRTT, Decision{15'000'000, 0}},
              {1.0, noRTT, Decision{15'000'000, 1}},
              {0.0, noRTT, Decision{20'000'000, 1}},
              {0.0, noRTT, Decision{15'000'000, 0}}});
}

TEST(AdaptiveBitrate, RoundsHalvesAwayFromZero) {
    // Products that are exact halves in doubles: ties-to-even would give the lower value.
    struct Case {
        std::int64_t start;
        double decrease;
        std::int64_t expected;
    };
    for (const Case& c : std::vector<Case>{{2'000'001, 0.5, 1'000'001},
                                           {2'000'005, 0.5, 1'000'003},
                                           {3'000'001, 0.5, 1'500'001},
                                           {2'000'002, 0.25, 500'001}}) {
        SCOPED_TRACE(c.start);
        AdaptiveBitrate::Config config(1, 100'000'000, {1.0});
        config.decreaseFactor = c.decrease;
        AdaptiveBitrate abr(config, c.start);
        EXPECT_EQ(abr.update(1.0, noRTT), (Decision{c.expected, 0}));
    }
    // The rate is rounded from the double product, not from exact decimal arithmetic:
    // 3,041,750 x 1.15 is 3,498,012.4999999995 and becomes 3,498,012.
    AdaptiveBitrate abr(hostConfig(), 3'041'750);
    run(abr, {{0, noRTT, none}, {0, noRTT, none}, {0, noRTT, Decision{3'498'012, 0}}});
}

// One minute of a stream on a link that congests, recovers, stalls again and recovers, judged
// once a second with the host's configuration. Each expected decision follows from the rules by
// hand; the bit rates are the double products rounded half away from zero.
TEST(AdaptiveBitrate, OneMinuteOfCongestionAndRecovery) {
    AdaptiveBitrate abr(hostConfig());
    run(abr, {
                 // 1-6: calm at the ceiling and full resolution; nothing to change. The baseline
                 // settles at 18 ms; 95 ms is a first high sample (> 36 and > 48) but one alone
                 // does not congest.
                 {0.00, 20.0, none},
                 {0.00, 21.0, none},
                 {0.01, 19.0, none},
                 {0.00, noRTT, none},
                 {0.02, 18.0, none},
                 {0.00, 95.0, none},
                 // 7-13: a second high sample, then heavy skipping: the rate is cut by 30 % each
                 // interval until it meets the floor.
                 {0.03, 110.0, Decision{14'000'000, 0}},
                 {0.12, 130.0, Decision{9'800'000, 0}},
                 {0.25, noRTT, Decision{6'860'000, 0}},
                 {0.30, 140.0, Decision{4'802'000, 0}},
                 {0.30, 150.0, Decision{3'361'400, 0}},
                 {0.40, 160.0, Decision{2'352'980, 0}},
                 {0.40, 170.0, Decision{2'000'000, 0}},
                 // 14-16: congested while already at the floor: the third such interval costs
                 // one resolution step.
                 {0.40, 160.0, none},
                 {0.40, 150.0, none},
                 {0.35, 140.0, Decision{2'000'000, 1}},
                 // 17: calm; 45 ms is not high (> 36 but not > 48). It clears the floor count.
                 {0.00, 45.0, none},
                 // 18-20: skipping alone congests; the floor count starts again from zero.
                 {0.06, 40.0, none},
                 {0.07, 30.0, none},
                 {0.08, 30.0, Decision{2'000'000, 2}},
                 // 21-24: at the last step nothing more can give.
                 {0.09, 25.0, none},
                 {0.10, 25.0, none},
                 {0.10, 25.0, none},
                 {0.10, 25.0, none},
                 // 25-27: exactly 5 % skipped is calm; a high sample, then a zero round trip that
                 // clears the high count, so the next high sample is only the first.
                 {0.05, 100.0, none},
                 {0.00, 0.0, none},
                 {0.00, 100.0, Decision{2'300'000, 2}},
                 // 28-36: every third calm interval raises the rate by 15 %; a lone high sample
                 // (34) does not interrupt the climb.
                 {0.00, 19.0, none},
                 {0.00, 19.0, none},
                 {0.00, 19.0, Decision{2'645'000, 2}},
                 {0.00, 19.0, none},
                 {0.00, 19.0, none},
                 {0.00, 19.0, Decision{3'041'750, 2}},
                 {0.00, 200.0, none},
                 {0.00, 22.0, none},
                 {0.00, 20.0, Decision{3'498'012, 2}},
                 // 37-40: a burst of skipping cuts once, then calm climbs again.
                 {0.20, 20.0, Decision{2'448'608, 2}},
                 {0.00, 20.0, none},
                 {0.00, 20.0, none},
                 {0.00, 20.0, Decision{2'815'899, 2}},
                 // 41-43: two high samples congest; a missing sample keeps the count at two, so
                 // the next interval is congested too (at the floor, nothing changes).
                 {0.00, 90.0, none},
                 {0.00, 85.0, Decision{2'000'000, 2}},
                 {0.00, noRTT, none},
                 // 44-60: the link is quiet for the rest of the minute.
                 {0.00, 20.0, none},
                 {0.00, 20.0, none},
                 {0.00, 20.0, Decision{2'300'000, 2}},
                 {0.00, 20.0, none},
                 {0.00, 20.0, none},
                 {0.00, 20.0, Decision{2'645'000, 2}},
                 {0.00, 20.0, none},
                 {0.00, 20.0, none},
                 {0.00, 20.0, Decision{3'041'750, 2}},
                 {0.00, 20.0, none},
                 {0.00, 20.0, none},
                 {0.00, 20.0, Decision{3'498'012, 2}},
                 {0.00, 20.0, none},
                 {0.00, 20.0, none},
                 {0.00, 20.0, Decision{4'022'714, 2}},
                 {0.00, 20.0, none},
                 {0.00, 20.0, none},
             });
    EXPECT_EQ(abr.bitrate(), 4'022'714);
    EXPECT_EQ(abr.scale(), 0.5);
    EXPECT_EQ(abr.baselineRTTMs(), 18.0);
    EXPECT_EQ(abr.calm(), 2);
}

// After the minute above the link stays quiet: the rate climbs back to the ceiling, and only a
// long calm there brings back each resolution step.
TEST(AdaptiveBitrate, LongCalmClimbsToTheCeilingThenRestoresResolution) {
    AdaptiveBitrate abr(hostConfig(), 2'000'000);
    // Two resolution steps down at the floor.
    for (int i = 0; i < 6; ++i) {
        abr.update(1.0, noRTT);
    }
    ASSERT_EQ(abr.scaleIndex(), 2);
    const std::vector<std::int64_t> climb = {2'300'000,  2'645'000,  3'041'750,  3'498'012,  4'022'714,  4'626'121,
                                             5'320'039,  6'118'045,  7'035'752,  8'091'115,  9'304'782,  10'700'499,
                                             12'305'574, 14'151'410, 16'274'121, 18'715'239, 20'000'000};
    std::vector<Step> steps;
    for (std::int64_t rate : climb) {
        steps.push_back({0.0, noRTT, none});
        steps.push_back({0.0, noRTT, none});
        steps.push_back({0.0, noRTT, Decision{rate, 2}});
    }
    for (int i = 0; i < 9; ++i) {
        steps.push_back({0.0, noRTT, none});
    }
    steps.push_back({0.0, noRTT, Decision{12'000'000, 1}});
    run(abr, steps);
}

TEST(FrameGate, BacklogIsTestedBeforeTheEncoder) {
    using FrameGate::Skip;
    struct Case {
        bool backlogged;
        std::int64_t inFlight;
        std::int64_t limit;
        std::optional<Skip> expected;
    };
    for (const Case& c : std::vector<Case>{{true, 0, 2, Skip::networkBacklog},
                                           {true, 5, 2, Skip::networkBacklog},
                                           {false, 0, 2, std::nullopt},
                                           {false, 1, 2, std::nullopt},
                                           {false, 2, 2, Skip::encoderBusy},
                                           {false, 3, 2, Skip::encoderBusy},
                                           {false, 0, 0, Skip::encoderBusy}}) {
        SCOPED_TRACE(testing::Message() << c.backlogged << " " << c.inFlight << "/" << c.limit);
        EXPECT_EQ(FrameGate::skip(c.backlogged, c.inFlight, c.limit), c.expected);
    }
    EXPECT_EQ(FrameGate::maxFramesInFlight, 2);
}
