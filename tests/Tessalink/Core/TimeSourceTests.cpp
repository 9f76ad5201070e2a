// The time seam: the machine's timers run on the owner's executor and let go of it when
// cancelled; the manual clock fires what falls due in order, counts sleep only on the
// continuous clock, and lets a timer that sets itself again fire again within one advance.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "Tessalink/Core/TimeSource.hpp"
#include "tests/support/ManualClock.hpp"
#include "tests/support/ParamName.hpp"

using namespace Tessalink;
using namespace std::chrono_literals;

namespace {

struct RealTimerCase {
    std::string label;
    bool continuous;
};

class SystemTimers : public ::testing::TestWithParam<RealTimerCase> {
protected:
    TimerHandle schedule(std::chrono::nanoseconds delay, asio::any_io_executor executor, TimeSource::Task task) {
        const auto time = systemTime();
        return GetParam().continuous ? time->afterContinuous(delay, std::move(executor), std::move(task))
                                     : time->after(delay, std::move(executor), std::move(task));
    }
};

TEST_P(SystemTimers, FireOnTheOwnersStrandOnceDue) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    const auto start = systemTime()->continuousNow();
    bool onStrand = false;
    schedule(2ms, strand, [&] { onStrand = strand.running_in_this_thread(); });
    io.run();  // returns once the only pending wait has fired
    EXPECT_TRUE(onStrand);
    EXPECT_GE(systemTime()->continuousNow() - start, 2ms);
}

TEST_P(SystemTimers, ACancelledTimerNeverRunsAndLetsItsContextFinish) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    bool ran = false;
    // An hour away: io.run() only returns if the cancel released the wait.
    auto handle = schedule(1h, strand, [&] { ran = true; });
    handle.cancel();
    io.run();
    EXPECT_FALSE(ran);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SystemTimers,
                         ::testing::Values(RealTimerCase{"Monotonic", false}, RealTimerCase{"Continuous", true}),
                         Testing::NamedByLabel());

/// Runs the io_context on its own thread for the manual clock to post to.
class ManualTimers : public ::testing::Test {
protected:
    ManualTimers() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~ManualTimers() override {
        work_.reset();
        thread_.join();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
    Testing::ManualClock clock_;
    std::vector<std::string> fired_;  // strand only; read after an advance returned
};

TEST_F(ManualTimers, FireInDueOrderAcrossBothClocksOnTheStrand) {
    const auto time = clock_.time();
    time->after(3s, strand_, [&] { fired_.push_back("mono 3s"); });
    time->afterContinuous(1s, strand_, [&] { fired_.push_back("cont 1s"); });
    time->after(1s, strand_, [&] { fired_.push_back("mono 1s"); });
    auto cancelled = time->afterContinuous(2s, strand_, [&] { fired_.push_back("cont 2s"); });
    time->afterContinuous(4s, strand_, [&] { fired_.push_back("cont 4s"); });
    cancelled.cancel();
    const auto start = time->monotonicNow();
    clock_.advance(3s);
    EXPECT_EQ(fired_, (std::vector<std::string>{"cont 1s", "mono 1s", "mono 3s"}));
    EXPECT_EQ(time->monotonicNow() - start, 3s);
    EXPECT_EQ(time->pendingTimers(), 1);
}

TEST_F(ManualTimers, SleepMovesOnlyTheContinuousAndWallClocks) {
    const auto time = clock_.time();
    time->after(1s, strand_, [&] { fired_.push_back("mono"); });
    time->afterContinuous(5s, strand_, [&] { fired_.push_back("cont"); });
    const auto mono = time->monotonicNow();
    const auto cont = time->continuousNow();
    const auto wall = time->wallNow();
    clock_.sleep(10s);
    EXPECT_EQ(fired_, std::vector<std::string>{"cont"});
    EXPECT_EQ(time->monotonicNow(), mono);
    EXPECT_EQ(time->continuousNow() - cont, 10s);
    EXPECT_EQ(time->wallNow() - wall, 10s);
    clock_.advance(1s);
    EXPECT_EQ(fired_, (std::vector<std::string>{"cont", "mono"}));
}

TEST_F(ManualTimers, ATimerSetAgainByItsTaskFiresAgainWithinOneAdvance) {
    const auto time = clock_.time();
    std::vector<std::chrono::nanoseconds> ticks;
    const auto start = time->monotonicNow();
    std::function<void()> tick = [&] {
        ticks.push_back(time->monotonicNow() - start);
        time->after(250ms, strand_, tick);
    };
    time->after(250ms, strand_, tick);
    clock_.advance(1s);
    EXPECT_EQ(ticks, (std::vector<std::chrono::nanoseconds>{250ms, 500ms, 750ms, 1s}));
}

}  // namespace
