#pragma once
// A few helper threads that share one picture's work with the thread that owns them (the
// capture queue's conversion, the decoder's copy of a picture into ours). The owner adds jobs
// as their input arrives, helps with them, and waits until all are done before handing the
// picture on. Jobs sit in a fixed ring: nothing is allocated per picture. The owner is one
// thread.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace Tessalink {

/// Helpers for one picture's work: half the cores beside the owner's thread, at most three; the
/// rest stay free for the codec's threads and the rest of the system.
inline int pictureHelpers() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(cores / 2 - 1, 0, 3);
}

template <typename Job>
class WorkCrew {
public:
    using Work = std::function<void(const Job&)>;

    /// Starts `helpers` threads (0 runs every job on the owner) that run `work` for each job.
    WorkCrew(int helpers, Work work) : work_(std::move(work)) {
        for (int i = 0; i < helpers; ++i) {
            threads_.emplace_back([this] { helperLoop(); });
        }
    }

    /// Waits for the helpers to end; jobs not run are dropped. Owner only.
    ~WorkCrew() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
            size_ = 0;
        }
        jobsReady_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    WorkCrew(const WorkCrew&) = delete;
    WorkCrew& operator=(const WorkCrew&) = delete;

    /// Adds a job for whoever is free; with the ring full the owner runs it at once. Helpers
    /// asleep learn of it at the next `wakeUp`. Owner only.
    void add(const Job& job) {
        bool queued = false;
        if (!threads_.empty()) {
            std::lock_guard guard(mutex_);
            if (size_ < ringSize) {
                ring_[(head_ + size_) % ringSize] = job;
                ++size_;
                ++unfinished_;
                queued = true;
                unannounced_ = true;
            }
        }
        if (!queued) {
            work_(job);
        }
    }

    /// Wakes the sleeping helpers, once for all the jobs added since the last call: waking is
    /// slow on virtual machines (each wake-up an interrupt through the hypervisor, tens of
    /// microseconds here), too slow to pay once per job. Owner only.
    void wakeUp() {
        bool wake = false;
        {
            std::lock_guard guard(mutex_);
            wake = unannounced_ && sleeping_ > 0 && size_ > 0;
            unannounced_ = false;
        }
        if (wake) {
            jobsReady_.notify_all();
        }
    }

    /// Runs one waiting job on the owner; false when none waits. Owner only.
    bool runOne() {
        Job job;
        {
            std::lock_guard guard(mutex_);
            if (!takeLocked(job)) {
                return false;
            }
        }
        work_(job);
        std::lock_guard guard(mutex_);
        --unfinished_;
        return true;
    }

    /// Runs jobs on the owner too until every job added so far is done. Owner only.
    void finish() {
        wakeUp();
        while (runOne()) {
        }
        std::unique_lock lock(mutex_);
        allDone_.wait(lock, [this] { return unfinished_ == 0; });
    }

    int helpers() const { return static_cast<int>(threads_.size()); }

private:
    static constexpr std::size_t ringSize = 256;

    void helperLoop() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                ++sleeping_;
                jobsReady_.wait(lock, [this] { return stopping_ || size_ > 0; });
                --sleeping_;
                if (stopping_) {
                    return;
                }
                takeLocked(job);
            }
            work_(job);
            bool last = false;
            {
                std::lock_guard guard(mutex_);
                last = --unfinished_ == 0;
            }
            if (last) {
                allDone_.notify_all();
            }
        }
    }

    // Takes the next job; false when there is none. Holds `mutex_`.
    bool takeLocked(Job& job) {
        if (size_ == 0) {
            return false;
        }
        job = ring_[head_];
        head_ = (head_ + 1) % ringSize;
        --size_;
        return true;
    }

    const Work work_;
    std::mutex mutex_;
    std::condition_variable jobsReady_;
    std::condition_variable allDone_;
    std::array<Job, ringSize> ring_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    int unfinished_ = 0;
    // Helpers waiting for jobs. A helper woken but not yet running still counts, so
    // `unannounced_` (jobs added since the last `wakeUp`) keeps `finish` from paying a second
    // wake-up right after the one for the last batch.
    int sleeping_ = 0;
    bool unannounced_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace Tessalink
