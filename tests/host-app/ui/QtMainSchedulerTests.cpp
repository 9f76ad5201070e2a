// The main thread as Qt runs it, on Qt's own event loop and clock: a delayed task never runs
// before its delay has passed (grace periods, restarts and polls are promises of "not before"),
// and a cancelled one never runs.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "host-app/ui/QtMainScheduler.hpp"
#include "tests/host-app/ui/Desktop.hpp"

using namespace std::chrono_literals;
using Pelmaris::CancelHandle;
using Pelmaris::QtMainScheduler;
using Pelmaris::Testing::OnADesktop;
using Pelmaris::Testing::desktop;
using Pelmaris::Testing::pumpUntil;

namespace {

class QtMainSchedulerTest : public OnADesktop {
protected:
    void SetUp() override {
        OnADesktop::SetUp();
        scheduler = std::make_unique<QtMainScheduler>(desktop().app.get());
    }
    std::unique_ptr<QtMainScheduler> scheduler;
};

}  // namespace

TEST_F(QtMainSchedulerTest, AThreeSecondTaskNeverRunsEarly) {
    // Several timers armed at different moments within a second: a timer that Qt may move to a
    // convenient boundary lands early for some of them.
    constexpr int timers = 8;
    struct Timing {
        QtMainScheduler::Clock::time_point armed;
        QtMainScheduler::Clock::time_point ran;
    };
    std::vector<Timing> timings(timers);
    int ran = 0;
    for (int i = 0; i < timers; ++i) {
        scheduler->postAfter(std::chrono::milliseconds(113 * i), [&, i] {
            timings[static_cast<std::size_t>(i)].armed = scheduler->now();
            scheduler->postAfter(3s, [&, i] {
                timings[static_cast<std::size_t>(i)].ran = scheduler->now();
                ++ran;
            });
        });
    }
    ASSERT_TRUE(pumpUntil([&] { return ran == timers; }, 20s));
    for (int i = 0; i < timers; ++i) {
        const auto& timing = timings[static_cast<std::size_t>(i)];
        EXPECT_GE(timing.ran - timing.armed, 3s)
            << "timer " << i << " ran after "
            << std::chrono::duration_cast<std::chrono::microseconds>(timing.ran - timing.armed).count() << " µs";
    }
}

TEST_F(QtMainSchedulerTest, ACancelledTaskNeverRuns) {
    bool cancelledRan = false;
    bool laterRan = false;
    CancelHandle handle = scheduler->postAfter(50ms, [&] { cancelledRan = true; });
    scheduler->postAfter(100ms, [&] { laterRan = true; });
    handle.cancel();
    ASSERT_TRUE(pumpUntil([&] { return laterRan; }));
    EXPECT_FALSE(cancelledRan);
}
