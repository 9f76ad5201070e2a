#pragma once
// Time that moves only when a test moves it. A `ManualClock` is a `TimeSource`: its timers fire
// when `advance` (or `sleep`) passes their deadline, in due order, each on its own executor, and
// `advance` waits for each to finish before it moves on, so a timer a task sets again (a tick)
// fires again within the same advance, as it would in real time.
//
//     ManualClock clock;
//     SerialQueue queue("...", clock.time());
//     queue.postAfter(3s, task);
//     clock.advance(3s);   // task has run on the queue when this returns

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include "Tessalink/Core/TimeSource.hpp"

namespace Tessalink::Testing {

class ManualTime final : public TimeSource, public std::enable_shared_from_this<ManualTime> {
public:
    explicit ManualTime(std::int64_t start) : monotonic_(start), continuous_(start) {}

    MonotonicClock::time_point monotonicNow() const override {
        std::lock_guard lock(mutex_);
        return MonotonicClock::time_point(std::chrono::nanoseconds(monotonic_));
    }
    ContinuousClock::time_point continuousNow() const override {
        std::lock_guard lock(mutex_);
        return ContinuousClock::time_point(std::chrono::nanoseconds(continuous_));
    }
    std::chrono::system_clock::time_point wallNow() const override {
        std::lock_guard lock(mutex_);
        return wallStart + std::chrono::nanoseconds(continuous_);
    }

    TimerHandle after(std::chrono::nanoseconds delay, asio::any_io_executor executor, Task task) override {
        return schedule(false, delay, std::move(executor), std::move(task));
    }
    TimerHandle afterContinuous(std::chrono::nanoseconds delay, asio::any_io_executor executor,
                                Task task) override {
        return schedule(true, delay, std::move(executor), std::move(task));
    }

    /// Moves every clock by `d`, firing due timers in order; false when a fired task did not
    /// finish within the guard (its executor's thread is stuck).
    bool advance(std::chrono::nanoseconds d) { return move(d, true); }
    /// Moves every clock by `d` at once, then fires what fell due, as a thread held up for `d`
    /// would find it: a timer set again by its task is not due again within the jump.
    bool jump(std::chrono::nanoseconds d) {
        {
            std::lock_guard lock(mutex_);
            step(d.count(), true);
        }
        return move(std::chrono::nanoseconds::zero(), true);
    }
    /// The machine sleeps for `d`: the continuous and wall clocks move, the monotonic one stands.
    bool sleep(std::chrono::nanoseconds d) { return move(d, false); }

    /// Sets the monotonic clock to `ns` without firing anything; for tests that read it as a value.
    void setMonotonic(std::int64_t ns) {
        std::lock_guard lock(mutex_);
        monotonic_ = ns;
    }

    enum class On { monotonic, continuous };
    /// Waits until at least `count` timers on that clock are pending, at most `guard`: for a
    /// timer that another thread sets (a connection that starts ticking, a session arming its
    /// deadline) before the test moves time past it.
    bool waitForTimers(On clock, int count, std::chrono::seconds guard = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return scheduled_.wait_for(lock, guard, [&] { return pendingOn(clock) >= count; });
    }
    /// Waits until at most `count` timers on that clock are pending, at most `guard`: for timers
    /// that another thread cancels (a dropped session's deadline) before the test moves time.
    bool waitForAtMostTimers(On clock, int count, std::chrono::seconds guard = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return scheduled_.wait_for(lock, guard, [&] { return pendingOn(clock) <= count; });
    }

    /// Waits until at least `count` timers on that clock have been set since the clock was
    /// made, whatever became of them, at most `guard`: a sign that work which sets one (a session
    /// arming its set-up deadline) has begun, even where that work has ended since.
    bool waitForScheduled(On clock, int count, std::chrono::seconds guard = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return scheduled_.wait_for(lock, guard, [&] { return everSet_[clock == On::continuous ? 1 : 0] >= count; });
    }

    /// Timers neither fired nor cancelled.
    int pendingTimers() const {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& [key, timer] : timers_) {
            count += timer.state->isCancelled() ? 0 : 1;
        }
        return count;
    }

    /// The wall clock reads this plus the continuous clock.
    static constexpr std::chrono::system_clock::time_point wallStart{std::chrono::seconds(1'800'000'000)};

private:
    // Cancelling drops the task at once: what it holds (a connection) is let go as a real
    // timer's cancelled wait lets it go.
    class State final : public TimerHandle::State {
    public:
        State(std::weak_ptr<ManualTime> time, std::uint64_t id) : time_(std::move(time)), id_(id) {}
        void cancel() override {
            cancelled_.store(true);
            if (auto time = time_.lock()) {
                time->forget(id_);
            }
        }

    private:
        std::weak_ptr<ManualTime> time_;
        std::uint64_t id_;
    };
    struct Timer {
        bool continuous;
        std::int64_t due;  // on its own clock
        asio::any_io_executor executor;
        Task task;
        std::shared_ptr<State> state;
    };

    TimerHandle schedule(bool continuous, std::chrono::nanoseconds delay, asio::any_io_executor executor,
                         Task task) {
        std::lock_guard lock(mutex_);
        auto state = std::make_shared<State>(weak_from_this(), sequence_);
        const std::int64_t due = (continuous ? continuous_ : monotonic_) + std::max<std::int64_t>(delay.count(), 0);
        timers_.emplace(sequence_++, Timer{continuous, due, std::move(executor), std::move(task), state});
        ++everSet_[continuous ? 1 : 0];
        scheduled_.notify_all();
        return TimerHandle(std::move(state));
    }

    void forget(std::uint64_t id) {
        Timer dropped;  // destroyed after the lock is released: its task may cancel others
        std::lock_guard lock(mutex_);
        if (auto node = timers_.extract(id)) {
            dropped = std::move(node.mapped());
        }
        scheduled_.notify_all();
    }

    // Under mutex_.
    int pendingOn(On clock) const {
        int pending = 0;
        for (const auto& [key, timer] : timers_) {
            pending += !timer.state->isCancelled() && timer.continuous == (clock == On::continuous) ? 1 : 0;
        }
        return pending;
    }

    bool move(std::chrono::nanoseconds d, bool awake) {
        bool finished = true;
        std::int64_t left = d.count();
        for (;;) {
            Timer fired;
            std::vector<Timer> dropped;  // destroyed after the lock is released
            {
                std::lock_guard lock(mutex_);
                // The timer due soonest from now; the earlier-set first when two are due together.
                auto next = timers_.end();
                std::int64_t nextIn = 0;
                for (auto it = timers_.begin(); it != timers_.end();) {
                    if (it->second.state->isCancelled()) {
                        dropped.push_back(std::move(it->second));
                        it = timers_.erase(it);
                        continue;
                    }
                    if (awake || it->second.continuous) {
                        const std::int64_t in = it->second.due - (it->second.continuous ? continuous_ : monotonic_);
                        if (next == timers_.end() || in < nextIn) {
                            next = it;
                            nextIn = in;
                        }
                    }
                    ++it;
                }
                if (next == timers_.end() || nextIn > left) {
                    step(left, awake);
                    return finished;
                }
                const std::int64_t by = std::max<std::int64_t>(nextIn, 0);
                step(by, awake);
                left -= by;
                fired = std::move(next->second);
                timers_.erase(next);
            }
            auto ran = std::make_shared<std::promise<void>>();
            auto done = ran->get_future();
            asio::post(fired.executor, [state = fired.state, task = std::move(fired.task), ran] {
                if (!state->isCancelled()) {
                    task();
                }
                ran->set_value();
            });
            if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << "a timer's task did not finish: its executor is stuck";
                finished = false;
            }
        }
    }

    // Under mutex_.
    void step(std::int64_t by, bool awake) {
        if (awake) {
            monotonic_ += by;
        }
        continuous_ += by;
    }

    mutable std::mutex mutex_;
    std::condition_variable scheduled_;  // a timer was set or cancelled
    std::int64_t monotonic_;
    std::int64_t continuous_;
    std::map<std::uint64_t, Timer> timers_;
    std::uint64_t sequence_ = 0;
    int everSet_[2] = {0, 0};  // monotonic, continuous
};

/// A handle on one `ManualTime`; copies share it.
class ManualClock {
public:
    explicit ManualClock(std::int64_t start = 1'000'000'000) : time_(std::make_shared<ManualTime>(start)) {}

    /// The time source to hand to what is tested.
    std::shared_ptr<ManualTime> time() const { return time_; }

    /// Monotonic nanoseconds.
    std::int64_t now() const { return time_->monotonicNow().time_since_epoch().count(); }
    /// Moves every clock by `d`, running each timer that falls due, in order, to its end.
    bool advance(std::chrono::nanoseconds d) { return time_->advance(d); }
    /// Moves every clock by `d` at once, then runs what fell due.
    bool jump(std::chrono::nanoseconds d) { return time_->jump(d); }
    /// The machine sleeps for `d`: only the continuous and wall clocks move.
    bool sleep(std::chrono::nanoseconds d) { return time_->sleep(d); }
    /// Moves every clock forward so that the monotonic one reads `ns`, firing what falls due;
    /// backwards it only sets the monotonic reading.
    void set(std::int64_t ns) {
        if (ns > now()) {
            advance(std::chrono::nanoseconds(ns - now()));
        } else {
            time_->setMonotonic(ns);
        }
    }
private:
    std::shared_ptr<ManualTime> time_;
};

}  // namespace Tessalink::Testing
