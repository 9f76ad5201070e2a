/*
 * Checks the arithmetic and bookkeeping of encode timings. EncoderStats::of reduces a list of
 * durations to a frame count, average, 95th percentile and maximum. EncodeTimes feeds durations
 * into an open window; when the window fills, record() returns its summary and the samples move to
 * the recorded list, and statistics() covers both.
 */
#include <gtest/gtest.h>

#include "Tessalink/Video/EncoderStats.hpp"

using namespace Tessalink;

TEST(EncoderStats, SummarisesSortedSamples) {
    EXPECT_EQ(EncoderStats::of({}), std::nullopt);
    EXPECT_EQ(EncoderStats::of({5, 1, 3}), (EncoderStats{3, 3.0, 5, 5}));
    // With one sample the index is floor(0.95 * 1) = 0, so that sample is average, percentile and
    // maximum at once.
    EXPECT_EQ(EncoderStats::of({2.5}), (EncoderStats{1, 2.5, 2.5, 2.5}));
    std::vector<double> twenty;
    for (int i = 20; i >= 1; --i) {
        twenty.push_back(i);
    }
    // floor(0.95 * 20) = 19: the largest; with 21 samples index 19 is the second largest.
    EXPECT_EQ(EncoderStats::of(twenty)->p95Ms, 20);
    twenty.push_back(0);
    EXPECT_EQ(EncoderStats::of(twenty)->p95Ms, 19);
}

TEST(EncodeTimes, SummarisesEveryFullWindow) {
    EncodeTimes times;
    for (int i = 1; i < 60; ++i) {
        EXPECT_EQ(times.record(i, 60), std::nullopt);
    }
    const auto summary = times.record(60, 60);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->frames, 60);
    // (1 + ... + 60) / 60 = 1830 / 60 = 30.5.
    EXPECT_EQ(summary->averageMs, 30.5);
    EXPECT_TRUE(times.window().empty());
    EXPECT_EQ(times.recorded().size(), 60u);
}

TEST(EncodeTimes, StatisticsIncludeTheOpenWindowAndResetEmptiesBoth) {
    EncodeTimes times;
    EXPECT_EQ(times.statistics(true), std::nullopt);
    for (int i = 0; i < 60; ++i) {
        times.record(1, 60);
    }
    times.record(100, 60);
    EXPECT_EQ(times.statistics(false)->frames, 61);
    EXPECT_EQ(times.statistics(false)->maxMs, 100);
    // The result is taken before the reset, so this call still reports 61 frames.
    EXPECT_EQ(times.statistics(true)->frames, 61);
    EXPECT_TRUE(times.window().empty());
    EXPECT_TRUE(times.recorded().empty());
    EXPECT_EQ(times.statistics(false), std::nullopt);
}

TEST(EncodeTimes, KeepsOnlyTheNewestSamples) {
    EncodeTimes times;
    const std::size_t extra = 120;  // two more windows than fit, then half a window open
    for (std::size_t i = 0; i < EncodeTimes::maxRecorded + extra + 30; ++i) {
        times.record(static_cast<double>(i), 60);
    }
    // The counts hold only while maxRecorded is a multiple of 60: samples move over in whole
    // windows, leaving the last 30 open.
    ASSERT_EQ(times.recorded().size(), EncodeTimes::maxRecorded);
    EXPECT_EQ(times.recorded().front(), static_cast<double>(extra));
    EXPECT_EQ(times.recorded().back(), static_cast<double>(EncodeTimes::maxRecorded + extra - 1));
    EXPECT_EQ(times.window().size(), 30u);
}
