// The crew that shares a picture's work: helpers woken once for a batch of jobs really share them with the
// owner, every job runs exactly once whatever the crew's size or the ring's room, and
// `finish` returns only when all are done.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Tessalink/Core/WorkCrew.hpp"

namespace {

// A gate one job opens and another waits at, at most 10 s.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitOpen() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

enum Kind : std::uint8_t { waitForOther, openForOther, count };

struct Job {
    Kind kind = count;
    int index = 0;
};
using WorkCrew = Tessalink::WorkCrew<Job>;

// The first job waits until the second has run, so the two must run on two threads at once:
// the owner's wait ends only if the batch woke a helper.
TEST(WorkCrew, AHelperWokenForABatchRunsJobsWhileTheOwnerIsBusy) {
    for (bool explicitWake : {true, false}) {
        SCOPED_TRACE(explicitWake ? "woken by wakeUp" : "woken by finish");
        Gate gate;
        std::atomic<bool> waited{false};
        WorkCrew crew(2, [&](const Job& job) {
            if (job.kind == waitForOther) {
                waited = gate.waitOpen();
            } else {
                gate.open();
            }
        });
        // Let the helpers fall asleep first, so that only a wake-up can bring them to the jobs.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        crew.add({waitForOther, 0});
        crew.add({openForOther, 1});
        if (explicitWake) {
            crew.wakeUp();
        }
        crew.finish();
        EXPECT_TRUE(waited);
    }
}

// Each job's row is counted once: no job lost or run twice, with helpers or without, and when a
// batch overflows the ring (the owner then runs jobs as they are added).
TEST(WorkCrew, EveryJobRunsExactlyOnce) {
    struct Case {
        int helpers;
        int jobs;
        int frames;
    };
    for (const Case c : {Case{0, 40, 3}, Case{3, 40, 50}, Case{3, 1000, 3}}) {
        SCOPED_TRACE(std::to_string(c.helpers) + " helpers, " + std::to_string(c.jobs) + " jobs");
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.jobs));
        WorkCrew crew(c.helpers, [&](const Job& job) { ++runs[static_cast<std::size_t>(job.index)]; });
        for (int frame = 1; frame <= c.frames; ++frame) {
            for (int i = 0; i < c.jobs; ++i) {
                crew.add({count, i});
                if (i % 7 == 6) {
                    crew.wakeUp();
                }
            }
            crew.finish();
            // Every job of this frame ran before finish returned.
            for (int i = 0; i < c.jobs; ++i) {
                ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), frame) << "job " << i;
            }
        }
    }
}

}  // namespace
