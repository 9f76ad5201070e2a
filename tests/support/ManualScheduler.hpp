#pragma once
// The main thread of the host application, for tests: posted work runs when the test calls
// `runPending` or moves time with `advanceBy`, in due order, on the test's own thread. Its time
// is a `ManualClock`: moving the scheduler moves that clock, which fires the timers of every
// other part on it at their moments, so the main thread and the parts beside it (a server, a
// queue) share one time line.
//
//     ManualClock clock;
//     ManualScheduler main(clock);
//     auto server = ...(clock.time());
//     main.advanceBy(3s);  // the server's timers and the main thread's, in order

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "host-app/base/MainScheduler.hpp"
#include "tests/support/ManualClock.hpp"

namespace Pelmaris::Testing {

class ManualScheduler final : public MainScheduler {
public:
    /// On a clock of its own that starts an hour in.
    ManualScheduler() : ManualScheduler(Tessalink::Testing::ManualClock(3'600'000'000'000)) {}
    /// On `clock`, shared with whatever else the test runs on it.
    explicit ManualScheduler(Tessalink::Testing::ManualClock clock) : clock_(std::move(clock)) {}

    /// The clock the scheduler moves.
    const Tessalink::Testing::ManualClock& clock() const { return clock_; }

    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(task));
        }
        postedCondition_.notify_all();
    }

    /// Waits until another thread has posted work (or some is posted already), at most `limit`.
    /// For work that a real event (a display server's, a socket's) makes another thread post.
    /// Returns whether there is posted work to run.
    bool waitForPosted(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return postedCondition_.wait_for(lock, limit, [this] { return !posted_.empty(); });
    }

    CancelHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> task) override {
        auto state = std::make_shared<MainTimerState>();
        const auto due = now() + std::max(delay, std::chrono::nanoseconds(0));
        std::lock_guard lock(mutex_);
        // The sequence number keeps tasks due at the same moment in the order they were posted.
        timers_.emplace(std::make_pair(due, sequence_++), Timer{std::move(task), state});
        return CancelHandle(std::move(state));
    }

    Clock::time_point now() const override { return clock_.time()->monotonicNow(); }

    /// Runs posted work (and work that it posts) until none is left; timers only when due.
    /// Returns how many tasks ran.
    int runPending() {
        int ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                const auto current = now();
                std::lock_guard lock(mutex_);
                if (!posted_.empty()) {
                    task = std::move(posted_.front());
                    posted_.pop_front();
                } else if (!timers_.empty() && timers_.begin()->first.first <= current) {
                    auto node = timers_.extract(timers_.begin());
                    if (node.mapped().state->isCancelled()) {
                        continue;
                    }
                    task = std::move(node.mapped().task);
                } else {
                    return ran;
                }
            }
            task();
            ++ran;
        }
    }

    /// Moves the clock forward by `d`, stopping at each due main-thread timer in order so that
    /// it, and work it posts, runs at the moment it was due; the clock's other timers fire on
    /// the way. Returns how many main-thread tasks ran.
    int advanceBy(std::chrono::nanoseconds d) {
        int ran = runPending();
        const auto target = now() + d;
        for (;;) {
            std::optional<Clock::time_point> next;
            {
                std::lock_guard lock(mutex_);
                while (!timers_.empty() && timers_.begin()->second.state->isCancelled()) {
                    timers_.erase(timers_.begin());
                }
                if (!timers_.empty() && timers_.begin()->first.first <= target) {
                    next = timers_.begin()->first.first;
                }
            }
            if (!next) {
                break;
            }
            if (*next > now()) {
                clock_.advance(*next - now());
            }
            ran += runPending();
        }
        if (target > now()) {
            clock_.advance(target - now());
        }
        return ran + runPending();
    }

    /// Delayed tasks not yet run or cancelled.
    int pendingTimers() const {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& entry : timers_) {
            count += entry.second.state->isCancelled() ? 0 : 1;
        }
        return count;
    }

private:
    struct Timer {
        std::function<void()> task;
        std::shared_ptr<MainTimerState> state;
    };

    Tessalink::Testing::ManualClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable postedCondition_;
    std::deque<std::function<void()>> posted_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Timer> timers_;
    std::uint64_t sequence_ = 0;
};

}  // namespace Pelmaris::Testing
