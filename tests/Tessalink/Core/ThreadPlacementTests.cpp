// Threads a library starts are found by the name they inherit, and each is given a core of its
// own only when there are cores enough.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Tessalink/Core/ThreadPlacement.hpp"
#include "tests/support/ThreadCores.hpp"

using namespace Tessalink;
using Tessalink::Testing::coresOf;

namespace {

std::string ownName() {
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    return name.data();
}

// Threads that report their ids and wait until the group ends.
class Sleepers {
public:
    void start(int count) {
        for (int i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                std::unique_lock lock(mutex_);
                ids_.push_back(static_cast<int>(gettid()));
                changed_.notify_all();
                changed_.wait(lock, [this] { return stopping_; });
            });
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ids_.size() == threads_.size(); });
    }
    ~Sleepers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    std::vector<int> ids() {
        std::lock_guard lock(mutex_);
        std::vector<int> sorted = ids_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::thread> threads_;
    std::vector<int> ids_;
    bool stopping_ = false;
};

// Puts the calling thread on `only` for its lifetime.
class AffinityFor {
public:
    explicit AffinityFor(const std::set<int>& only) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu : only) {
            CPU_SET(cpu, &set);
        }
        EXPECT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    }
    ~AffinityFor() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_{};
};

}  // namespace

TEST(ThreadPlacement, ThreadsStartedUnderANameAreFoundByItAndTheStarterGetsItsNameBack) {
    const std::string before = ownName();
    Sleepers named;
    Sleepers other;
    {
        ScopedThreadName scoped("a-worker-name-longer-than-fifteen");
        EXPECT_EQ(ownName(), "a-worker-name-l");
        named.start(3);
    }
    other.start(1);
    EXPECT_EQ(ownName(), before);
    // Looked for by the whole name too: the kernel keeps 15 bytes of it.
    EXPECT_EQ(threadsNamed("a-worker-name-longer-than-fifteen"), named.ids());
    EXPECT_TRUE(threadsNamed("no-such-thread").empty());
}

TEST(ThreadPlacement, EachThreadGetsACoreOfItsOwnHighestFirstAmongTheAllowed) {
    const std::set<int> allowed = coresOf(0);
    if (allowed.size() < 3) {
        GTEST_SKIP() << "needs three cores, has " << allowed.size();
    }
    // Two of the allowed cores, so that the choice is seen to follow this thread's own set.
    const std::set<int> two{*allowed.begin(), *std::next(allowed.begin())};
    Sleepers sleepers;
    sleepers.start(2);
    {
        AffinityFor restricted(two);
        EXPECT_TRUE(pinEachToOwnCore(sleepers.ids()));
    }
    const auto ids = sleepers.ids();
    EXPECT_EQ(coresOf(ids[0]), std::set<int>{*std::next(two.begin())});
    EXPECT_EQ(coresOf(ids[1]), std::set<int>{*two.begin()});
    // A thread that has ended is passed over.
    std::vector<int> withEnded = ids;
    withEnded.push_back(0x7ffffff0);
    EXPECT_TRUE(pinEachToOwnCore(withEnded));
}

TEST(ThreadPlacement, MoreThreadsThanCoresLeavesEveryThreadWhereItWas) {
    const std::set<int> allowed = coresOf(0);
    Sleepers sleepers;
    sleepers.start(2);
    {
        AffinityFor restricted({*allowed.begin()});
        EXPECT_FALSE(pinEachToOwnCore(sleepers.ids()));
    }
    for (int id : sleepers.ids()) {
        EXPECT_EQ(coresOf(id), allowed);
    }
}
