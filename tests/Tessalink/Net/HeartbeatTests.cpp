/*
 * Drives a Heartbeat with hand-written nanosecond readings instead of a real clock, so limits can
 * be checked to the nanosecond. A tick answers with one action: nothing, a ping to send, or a
 * timeout. Sent pings join the unanswered list, noteReceived moves the reference for silence, and
 * handlePong matches an echo against that list to yield a round-trip time.
 */
#include <gtest/gtest.h>

#include "Tessalink/Net/Heartbeat.hpp"

using namespace Tessalink;

namespace {

// Far enough from zero that a test can subtract seconds from it without wrapping the unsigned
// value.
constexpr std::uint64_t T = 5'000'000'000'000;
constexpr std::uint64_t ms = 1'000'000;

Heartbeat::Action ping(std::uint32_t id, std::uint64_t timestamp) {
    return {Heartbeat::SendPing{Ping{id, timestamp}}};
}
const Heartbeat::Action none{Heartbeat::None{}};
const Heartbeat::Action timedOut{Heartbeat::TimedOut{}};

}  // namespace

TEST(Heartbeat, PingsAtCreationThenNoMoreOftenThanTheInterval) {
    Heartbeat hb(T);
    EXPECT_EQ(hb.tick(T), ping(1, T));
    EXPECT_EQ(hb.tick(T + 999'999'999), none);
    EXPECT_EQ(hb.tick(T + 1'000'000'000), ping(2, T + 1'000'000'000));
    // Only 250 ms after the second ping: the interval counts from the last ping, not from
    // creation.
    EXPECT_EQ(hb.tick(T + 1'250 * ms), none);
}

TEST(Heartbeat, SilenceTimesOutEvenWhenAPingIsDue) {
    Heartbeat hb(T);
    EXPECT_EQ(hb.tick(T), ping(1, T));
    EXPECT_EQ(hb.tick(T + 2'499'999'999), ping(2, T + 2'499'999'999));
    EXPECT_EQ(hb.tick(T + 2'500'000'000), timedOut);
    // Timing out leaves the state alone: it says the same again.
    EXPECT_EQ(hb.tick(T + 2'500'000'000), timedOut);
    EXPECT_EQ(hb.unanswered().size(), 2U);
}

TEST(Heartbeat, ReceivingPushesTheTimeoutBackButNeverBackwards) {
    Heartbeat hb(T);
    hb.noteReceived(T + 2'000 * ms);
    hb.noteReceived(T + 1'000 * ms);  // an older reading does not undo the newer one
    EXPECT_EQ(hb.lastReceived(), T + 2'000 * ms);
    // Silence counts from 2000 ms, so the limit falls at 2000 + 2500 = 4500 ms.
    EXPECT_NE(hb.tick(T + 4'499 * ms), timedOut);
    EXPECT_EQ(hb.tick(T + 4'500 * ms), timedOut);
}

TEST(Heartbeat, TimesBeforeTheReferencesNeitherTimeOutNorHoldBackAPing) {
    Heartbeat hb(T);
    EXPECT_EQ(hb.tick(T), ping(1, T));
    // An unsigned difference would wrap here and look like endless silence; a ping is expected
    // instead.
    EXPECT_EQ(hb.tick(T - 3'000 * ms), ping(2, T - 3'000 * ms));
}

TEST(Heartbeat, KeepsTheEightNewestUnansweredPings) {
    Heartbeat hb(T);
    for (std::uint64_t i = 0; i < 9; ++i) {
        // Keeps the silence at zero; otherwise the 2.5 s timeout would replace the later pings.
        hb.noteReceived(T + i * 1'000 * ms);
        ASSERT_TRUE(std::holds_alternative<Heartbeat::SendPing>(hb.tick(T + i * 1'000 * ms).value));
    }
    ASSERT_EQ(hb.unanswered().size(), 8U);
    EXPECT_EQ(hb.unanswered().front().id, 2U);
    EXPECT_EQ(hb.unanswered().back().id, 9U);
    // The forgotten first ping no longer yields a time.
    EXPECT_EQ(hb.handlePong(Ping{1, T}, T + 9'000 * ms), std::nullopt);
}

TEST(Heartbeat, APongClearsItsPingAndEveryOlderOne) {
    Heartbeat hb(T);
    hb.tick(T);
    hb.noteReceived(T + 1'000 * ms);
    hb.tick(T + 1'000 * ms);
    hb.noteReceived(T + 2'000 * ms);
    const auto third = std::get<Heartbeat::SendPing>(hb.tick(T + 2'000 * ms).value).ping;
    EXPECT_EQ(third.id, 3U);

    // 2040 - 2000 = 40 ms.
    EXPECT_EQ(hb.handlePong(third, T + 2'040 * ms), 40 * ms);
    EXPECT_EQ(hb.latestRTT(), 40 * ms);
    EXPECT_TRUE(hb.unanswered().empty());
    EXPECT_EQ(hb.handlePong(Ping{1, T}, T + 2'050 * ms), std::nullopt);
    EXPECT_EQ(hb.latestRTT(), 40 * ms);
}

TEST(Heartbeat, OnlyAnExactEchoCounts) {
    Heartbeat hb(T);
    hb.tick(T);
    EXPECT_EQ(hb.handlePong(Ping{1, T + 1}, T + 10 * ms), std::nullopt);  // id matches, timestamp not
    EXPECT_EQ(hb.handlePong(Ping{2, T}, T + 10 * ms), std::nullopt);      // never sent
    EXPECT_EQ(hb.handlePong(Ping{1, T}, T - 1), std::nullopt);            // answered before it was sent
    EXPECT_EQ(hb.unanswered().size(), 1U);
    EXPECT_EQ(hb.latestRTT(), std::nullopt);
    // A zero round trip is a valid result, distinct from nullopt.
    EXPECT_EQ(hb.handlePong(Ping{1, T}, T), 0U);
}

TEST(Heartbeat, APongIsNotASignOfLifeByItself) {
    Heartbeat hb(T);
    hb.tick(T);
    hb.handlePong(Ping{1, T}, T + 10 * ms);
    EXPECT_EQ(hb.lastReceived(), T);
}
