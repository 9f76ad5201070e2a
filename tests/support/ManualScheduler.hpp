#pragma once
// The main thread of the host application, for tests: posted work runs when the test calls
// `runPending` or moves time with `advanceBy`, in due order, on the test's own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "host-app/MainScheduler.hpp"

namespace Pelmaris::Testing {

class ManualScheduler final : public MainScheduler {
public:
    ManualScheduler() : now_(Clock::time_point{} + std::chrono::hours(1)) {}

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
        auto cancelled = std::make_shared<bool>(false);
        std::lock_guard lock(mutex_);
        auto due = now_ + std::chrono::duration_cast<Clock::duration>(std::max(delay, std::chrono::nanoseconds(0)));
        // The sequence number keeps tasks due at the same moment in the order they were posted.
        timers_.emplace(std::make_pair(due, sequence_++), Timer{std::move(task), cancelled});
        return CancelHandle(cancelled);
    }

    Clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    /// Runs posted work (and work that it posts) until none is left; timers only when due.
    /// Returns how many tasks ran.
    int runPending() {
        int ran = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex_);
                if (!posted_.empty()) {
                    task = std::move(posted_.front());
                    posted_.pop_front();
                } else if (!timers_.empty() && timers_.begin()->first.first <= now_) {
                    auto node = timers_.extract(timers_.begin());
                    if (*node.mapped().cancelled) {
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

    /// Moves time forward by `d`, stopping at each due timer in order so that work it posts
    /// runs at the moment it was due. Returns how many tasks ran.
    int advanceBy(std::chrono::nanoseconds d) {
        int ran = runPending();
        Clock::time_point target;
        {
            std::lock_guard lock(mutex_);
            target = now_ + std::chrono::duration_cast<Clock::duration>(d);
        }
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                while (!timers_.empty() && *timers_.begin()->second.cancelled) {
                    timers_.erase(timers_.begin());
                }
                if (timers_.empty() || timers_.begin()->first.first > target) {
                    now_ = target;
                    break;
                }
                now_ = std::max(now_, timers_.begin()->first.first);
            }
            ran += runPending();
        }
        return ran + runPending();
    }

    /// Delayed tasks not yet run or cancelled.
    int pendingTimers() const {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& entry : timers_) {
            count += *entry.second.cancelled ? 0 : 1;
        }
        return count;
    }

private:
    struct Timer {
        std::function<void()> task;
        std::shared_ptr<bool> cancelled;
    };

    mutable std::mutex mutex_;
    std::condition_variable postedCondition_;
    Clock::time_point now_;
    std::deque<std::function<void()>> posted_;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Timer> timers_;
    std::uint64_t sequence_ = 0;
};

}  // namespace Pelmaris::Testing
