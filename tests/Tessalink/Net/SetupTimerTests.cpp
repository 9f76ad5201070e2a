/*
 * Drives a setup timer with a hand-moved clock and checks when it closes its connection and what
 * it logs. The bench owns the network thread, strand, connection, clock and timer; tests arm or
 * disarm on the strand, move the clock from the test thread, then read the connection's events or
 * the captured log. Arming has to come before the clock moves, because a deadline counts from the
 * moment of arming.
 */
#include <gtest/gtest.h>

#include <future>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "Tessalink/Net/SetupTimer.hpp"
#include "Tessalink/Net/MessageConnection.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"
#include "tests/support/StreamWait.hpp"

namespace Tessalink {
namespace {

using namespace std::chrono_literals;
using Testing::LogCapture;

// A connection that never starts: its close still reports, which is all the timer touches.
struct TimerBench {
    NetworkThread network;
    asio::strand<asio::any_io_executor> strand = asio::make_strand(asio::any_io_executor(network.context().get_executor()));
    std::shared_ptr<MessageConnection> connection;
    Testing::ManualClock clock;
    // Declared last, so it is built from a clock that already exists and is destroyed before the
    // clock, the strand and the network thread.
    SetupTimer timer{clock.time()};

    TimerBench() {
        const auto identity = Testing::makeIdentity("Device");
        auto made = MessageConnection::connect(network, Endpoint::HostPort{"127.0.0.1", 9},
                                               TLSConfig(identity, [](const Fingerprint&) { return true; }));
        EXPECT_TRUE(made);
        connection = *made;
    }
    // Disarms on the strand, like the tests do, while the members the timer works with still
    // exist.
    ~TimerBench() {
        onStrand([this] { timer.disarm(); });
    }

    // Runs work on the strand and blocks until it has finished. The posted lambda captures locals
    // by reference, which holds only because of that wait. Calling it from the strand itself would
    // never return, since the posted task could not start.
    template <typename F>
    void onStrand(F work) {
        std::promise<void> done;
        asio::post(strand, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Reads one event only. Both a 30 s wait without an event and an event of another kind give
    // nullopt, so a comparison with an expected reason then fails.
    std::optional<CloseReason> closedReason() {
        auto read = Testing::readNext(connection->events(), 30s);
        if (read.value) {
            if (const auto* closed = read.value->get<ConnectionEvent::Closed>()) {
                return closed->reason;
            }
        }
        return std::nullopt;
    }
};

TEST(SetupTimer, WritesDurationsShortly) {
    EXPECT_EQ(SetupTimer::durationText(5s), "5s");
    EXPECT_EQ(SetupTimer::durationText(120s), "120s");
    EXPECT_EQ(SetupTimer::durationText(250ms), "250ms");
    // 1500us is 1.5 ms, not a whole number of milliseconds, so the text falls through to
    // nanoseconds: 1500 * 1000 = 1500000.
    EXPECT_EQ(SetupTimer::durationText(1500us), "1500000ns");
}

TEST(SetupTimer, ClosesTheConnectionWhenItsTimePasses) {
    // Asleep too: a pairing code left on screen while the machine slept has expired on wake.
    struct Case {
        const char* name;
        bool asleep;
    };
    for (const auto& c : {Case{"awake", false}, Case{"asleep", true}}) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        TimerBench bench;
        const auto pass = [&](std::chrono::nanoseconds d) {
            return c.asleep ? bench.clock.sleep(d) : bench.clock.advance(d);
        };
        bench.onStrand([&] { bench.timer.arm(bench.strand, 120s, bench.connection); });
        // Stops one nanosecond short of the deadline; the next step lands on it exactly, so the
        // timer has to fire at 120s and not only after it.
        pass(120s - 1ns);
        EXPECT_FALSE(logs.containsFragment("timed out"));
        pass(1ns);
        EXPECT_EQ(bench.closedReason(), CloseReason::timedOut());
        EXPECT_TRUE(logs.contains("Session setup timed out after 120s"));
    }
}

TEST(SetupTimer, AReArmedOrDisarmedTimerDoesNotFireItsOldDeadline) {
    LogCapture logs;
    TimerBench bench;
    // The old deadline is already due when it is replaced.
    bench.onStrand([&] {
        bench.timer.arm(bench.strand, 0ns, bench.connection);
        // Both calls share one strand task, so nothing else on the strand can run between them.
        bench.timer.arm(bench.strand, 1h, bench.connection);
    });
    bench.clock.advance(0ns);
    EXPECT_FALSE(logs.containsFragment("timed out"));

    bench.onStrand([&] {
        EXPECT_TRUE(bench.timer.isArmed());
        bench.timer.disarm();
        EXPECT_FALSE(bench.timer.isArmed());
    });
    bench.clock.sleep(2h);
    EXPECT_FALSE(logs.containsFragment("timed out"));

    // Re-armed, the newest duration counts.
    bench.onStrand([&] {
        bench.timer.arm(bench.strand, 5s, bench.connection);
        bench.timer.arm(bench.strand, 120s, bench.connection);
    });
    bench.clock.sleep(5s);
    EXPECT_FALSE(logs.containsFragment("timed out"));
    // 5s + 115s reaches the second deadline exactly, counted from the re-arm and not from the
    // clock's start.
    bench.clock.sleep(115s);
    EXPECT_EQ(bench.closedReason(), CloseReason::timedOut());
    EXPECT_TRUE(logs.contains("Session setup timed out after 120s"));
    EXPECT_FALSE(logs.containsFragment("after 5s"));
}

}  // namespace
}  // namespace Tessalink
