#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Client/StreamMeters.hpp"

using namespace Tessalink;
using namespace std::chrono_literals;

// ------------------------------------------------------------------ LatencyProbeTracker

TEST(LatencyProbeTracker, IssuesIdsFromOneAndWrapsPastZero) {
    LatencyProbeTracker tracker(5);
    EXPECT_EQ(tracker.send(0), 1U);
    EXPECT_EQ(tracker.send(0), 2U);
    EXPECT_EQ(tracker.send(0), 3U);

    // A count continued near the end of the range.
    LatencyProbeTracker late(5, ProbeIDCounter(4'294'967'295U));
    EXPECT_EQ(late.send(1), 4'294'967'295U);
    EXPECT_EQ(late.send(2), 1U);
    EXPECT_EQ(late.send(3), 2U);
    EXPECT_DOUBLE_EQ(late.displayed(4'294'967'295U, 1.5).value(), 500.0);
}

TEST(ProbeIDCounter, CountsFromItsStartSkippingZero) {
    EXPECT_EQ(ProbeIDCounter().peek(), 1U);
    EXPECT_EQ(ProbeIDCounter(0).peek(), 1U);
    ProbeIDCounter counter(4'294'967'294U);
    EXPECT_EQ(counter(), 4'294'967'294U);
    EXPECT_EQ(counter(), 4'294'967'295U);
    EXPECT_EQ(counter(), 1U);
    EXPECT_EQ(counter.peek(), 2U);
}

TEST(LatencyProbeTracker, MeasuresInMillisecondsOncePerProbe) {
    LatencyProbeTracker tracker(5);
    const auto first = tracker.send(10.0);
    const auto second = tracker.send(10.5);
    EXPECT_EQ(tracker.displayed(0, 10.6), std::nullopt);  // a frame without a probe
    EXPECT_DOUBLE_EQ(tracker.displayed(second, 10.5625).value(), 62.5);
    EXPECT_EQ(tracker.displayed(second, 11.0), std::nullopt);  // the same probe again
    EXPECT_EQ(tracker.displayed(77, 11.0), std::nullopt);      // never sent
    EXPECT_DOUBLE_EQ(tracker.displayed(first, 10.125).value(), 125.0);
    EXPECT_EQ(tracker.outstandingCount(), 0U);
    EXPECT_EQ(tracker.samples(), (std::deque<double>{62.5, 125.0}));
}

TEST(LatencyProbeTracker, ZeroIsNeverAProbeEvenRightAfterSending) {
    LatencyProbeTracker tracker(5);
    tracker.send(1.0);
    EXPECT_EQ(tracker.displayed(0, 1.1), std::nullopt);
    EXPECT_EQ(tracker.outstandingCount(), 1U);
    EXPECT_TRUE(tracker.samples().empty());
}

TEST(LatencyProbeTracker, ForgetsTheOldestOfMoreThanThirtyTwoProbes) {
    LatencyProbeTracker tracker(5);
    for (int i = 0; i < 33; ++i) {
        tracker.send(i);
    }
    EXPECT_EQ(tracker.outstandingCount(), 32U);
    EXPECT_EQ(tracker.displayed(1, 40), std::nullopt);
    EXPECT_TRUE(tracker.displayed(2, 40).has_value());
    EXPECT_TRUE(tracker.displayed(33, 40).has_value());
}

TEST(LatencyProbeTracker, ForgetsByEarliestSendTimeNotBySendingOrder) {
    LatencyProbeTracker tracker(5);
    tracker.send(100);  // id 1, the latest send time
    for (int i = 2; i <= 33; ++i) {
        tracker.send(i);  // ids 2 to 33 sent at 2 s to 33 s
    }
    EXPECT_EQ(tracker.displayed(2, 200), std::nullopt);
    EXPECT_DOUBLE_EQ(tracker.displayed(1, 100.25).value(), 250.0);
}

TEST(LatencyProbeTracker, OfEquallyOldProbesTheFirstSentIsForgotten) {
    LatencyProbeTracker tracker(5);
    for (int i = 0; i < 33; ++i) {
        tracker.send(7.0);
    }
    EXPECT_EQ(tracker.displayed(1, 8), std::nullopt);
    for (std::uint32_t id = 2; id <= 33; ++id) {
        EXPECT_TRUE(tracker.displayed(id, 8).has_value()) << id;
    }
}

TEST(LatencyProbeTracker, AReissuedIdReplacesTheOldProbe) {
    // As after a wrap with the first probe still outstanding: the same id twice.
    LatencyProbeTracker tracker(5, [] { return 1U; });
    EXPECT_EQ(tracker.send(0), 1U);
    EXPECT_EQ(tracker.send(10), 1U);
    EXPECT_EQ(tracker.outstandingCount(), 1U);
    EXPECT_EQ(tracker.displayed(1, 10.0625).value(), 62.5);
}

TEST(LatencyProbeTracker, MedianOfTheLatestWindow) {
    struct Case {
        std::int64_t window;
        std::vector<double> latencies;
        std::optional<double> median;
    };
    for (const Case& c : std::vector<Case>{{3, {}, std::nullopt},
                                           {3, {10, 40}, 25.0},
                                           {3, {10, 40, 20, 30}, 30.0},
                                           {4, {10, 40, 20, 30}, 25.0},
                                           {5, {50}, 50.0},
                                           {1, {10, 40, 20}, 20.0},
                                           {0, {10, 40}, std::nullopt},
                                           {-3, {10, 40}, std::nullopt}}) {
        SCOPED_TRACE(testing::Message() << "window " << c.window << ", " << c.latencies.size() << " latencies");
        LatencyProbeTracker tracker(c.window);
        for (double ms : c.latencies) {
            const auto id = tracker.send(0);
            tracker.displayed(id, ms / 1000);
        }
        const auto median = tracker.medianMs();
        ASSERT_EQ(median.has_value(), c.median.has_value());
        if (median) {
            EXPECT_DOUBLE_EQ(*median, *c.median);
        }
        EXPECT_LE(static_cast<std::int64_t>(tracker.samples().size()), std::max<std::int64_t>(c.window, 0));
    }
}

TEST(LatencyProbeTracker, NonFiniteTimesYieldNoSample) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    LatencyProbeTracker tracker(8);
    tracker.displayed(tracker.send(0), 0.03125);
    const auto sentAtNaN = tracker.send(nan);
    const auto displayedAtInfinity = tracker.send(1);
    tracker.displayed(tracker.send(2), 2.0078125);
    EXPECT_EQ(tracker.displayed(sentAtNaN, 3), std::nullopt);
    EXPECT_EQ(tracker.displayed(displayedAtInfinity, std::numeric_limits<double>::infinity()), std::nullopt);
    EXPECT_EQ(tracker.outstandingCount(), 0U);
    ASSERT_EQ(tracker.samples().size(), 2U);
    EXPECT_EQ(tracker.medianMs().value(), 19.53125);
}

// ------------------------------------------------------------------ FitCheck

namespace {

// Observes `count` times, returning every answer.
std::vector<bool> observeMany(FitCheck& check, std::uint32_t w, std::uint32_t h, int count) {
    std::vector<bool> answers;
    for (int i = 0; i < count; ++i) {
        answers.push_back(check.observe(w, h));
    }
    return answers;
}

const std::vector<bool> elevenNo(11, false);

// A check that asked for a 2388 x 1668 desktop.
FitCheck requestingTabletFit() {
    FitCheck check;
    check.request(DesktopFit{2388, 1668, DesktopSize::standard});
    return check;
}

}  // namespace

TEST(FitCheck, AVideoOfTheSameShapeFitsWhateverItsSize) {
    FitCheck check = requestingTabletFit();
    EXPECT_EQ(observeMany(check, 1194, 834, 20), std::vector<bool>(20, false));
    EXPECT_EQ(check.mismatches(), 0);
}

TEST(FitCheck, GivesUpOnTheTwelfthConsecutiveMismatch) {
    FitCheck check = requestingTabletFit();
    EXPECT_EQ(observeMany(check, 1920, 1080, 11), elevenNo);
    EXPECT_TRUE(check.observe(1920, 1080));
    EXPECT_TRUE(check.observe(1920, 1080));
    EXPECT_EQ(check.mismatches(), 13);
}

TEST(FitCheck, OneFittingVideoStartsTheCountAgain) {
    FitCheck check = requestingTabletFit();
    EXPECT_EQ(observeMany(check, 1920, 1080, 11), elevenNo);
    EXPECT_FALSE(check.observe(2388, 1668));
    EXPECT_EQ(observeMany(check, 1920, 1080, 11), elevenNo);
    EXPECT_TRUE(check.observe(1920, 1080));
}

TEST(FitCheck, ZeroHeightsAndMissingRequestsAreNotJudged) {
    FitCheck unrequested;
    EXPECT_EQ(observeMany(unrequested, 1920, 1080, 30), std::vector<bool>(30, false));
    EXPECT_EQ(unrequested.mismatches(), 0);

    // A zero-height video neither counts nor clears the count.
    FitCheck check = requestingTabletFit();
    EXPECT_EQ(observeMany(check, 1920, 1080, 5), std::vector<bool>(5, false));
    EXPECT_FALSE(check.observe(1920, 0));
    EXPECT_EQ(check.mismatches(), 5);
    EXPECT_EQ(observeMany(check, 1920, 1080, 6), std::vector<bool>(6, false));
    EXPECT_TRUE(check.observe(1920, 1080));

    FitCheck flat;
    flat.request(DesktopFit{2388, 0, DesktopSize::standard});
    EXPECT_EQ(observeMany(flat, 1920, 1080, 13), std::vector<bool>(13, false));
}

TEST(FitCheck, ANewRequestOrNoneStartsOver) {
    FitCheck check = requestingTabletFit();
    observeMany(check, 1920, 1080, 12);
    check.request(DesktopFit{2388, 1668, DesktopSize::larger});
    EXPECT_EQ(check.mismatches(), 0);
    EXPECT_FALSE(check.observe(1920, 1080));
    check.request(std::nullopt);
    EXPECT_FALSE(check.requested().has_value());
    EXPECT_EQ(observeMany(check, 1920, 1080, 13), std::vector<bool>(13, false));
}

TEST(FitCheck, TheTwoPercentToleranceIsInclusive) {
    // 1250 x 800 has aspect 1.5625; 1275 x 800 and 1225 x 800 differ by exactly 2 % of it.
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::int64_t mismatches;
    };
    for (const Case& c : std::vector<Case>{{1275, 800, 0}, {1225, 800, 0}, {1276, 800, 1}, {1224, 800, 1},
                                           {625, 400, 0}, {0, 800, 1}}) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        FitCheck check;
        check.request(DesktopFit{1250, 800, DesktopSize::standard});
        check.observe(c.width, c.height);
        EXPECT_EQ(check.mismatches(), c.mismatches);
    }
}

// ------------------------------------------------------------------ RateMeter

namespace {

constexpr std::int64_t ns(std::chrono::nanoseconds d) {
    return d.count();
}
constexpr std::int64_t start = ns(5000s);

}  // namespace

TEST(RateMeter, ThirtyFramesInTheLastSecond) {
    RateMeter meter(1s);
    std::int64_t last = 0;
    for (int i = 0; i < 30; ++i) {
        last = start + ns(33ms) * i;
        meter.record(10'000, last);
    }
    const auto snapshot = meter.snapshot(start + ns(999ms));
    EXPECT_EQ(snapshot, (RateMeter::Snapshot{30, 2'400'000}));
    EXPECT_EQ(snapshot.megabitsPerSecond(), 2.4);
    EXPECT_EQ(meter.snapshot(last + ns(1s)), (RateMeter::Snapshot{0, 0}));
    EXPECT_EQ(meter.sampleCount(), 0U);
}

TEST(RateMeter, ASampleExactlyOneWindowOldIsOut) {
    struct Case {
        std::int64_t recordedAt;
        double frames;
    };
    const std::int64_t now = start + ns(1s);
    for (const Case& c : std::vector<Case>{{start, 0}, {start + 1, 1}, {start - 1, 0}, {now, 1}}) {
        SCOPED_TRACE(c.recordedAt - start);
        RateMeter meter(1s);
        meter.record(1, c.recordedAt);
        EXPECT_EQ(meter.snapshot(now).framesPerSecond, c.frames);
    }
}

TEST(RateMeter, RatesAreOverTheWholeWindowNotTheSpanOfSamples) {
    RateMeter meter(2500ms);
    meter.record(1000, start);
    meter.record(1500, start + ns(50ms));
    meter.record(2500, start + ns(100ms));
    // 3 frames and 40,000 bits over 2.5 s, though they came within 0.1 s.
    EXPECT_EQ(meter.snapshot(start + ns(100ms)), (RateMeter::Snapshot{1.2, 16'000}));
}

TEST(RateMeter, RecordingForgetsWhatLeftTheWindow) {
    RateMeter meter(1s);
    for (int i = 0; i < 600; ++i) {
        meter.record(100, start + ns(100ms) * i);
    }
    // Ten frames lie within any second at 10 frames per second.
    EXPECT_EQ(meter.sampleCount(), 10U);
    EXPECT_EQ(meter.snapshot(start + ns(100ms) * 599), (RateMeter::Snapshot{10, 8000}));
}

TEST(RateMeter, AnEmptyWindowMeasuresNothing) {
    RateMeter meter(0s);
    meter.record(1000, start);
    EXPECT_EQ(meter.snapshot(start), (RateMeter::Snapshot{0, 0}));
    RateMeter fresh(1s);
    EXPECT_EQ(fresh.snapshot(start), (RateMeter::Snapshot{0, 0}));
}
