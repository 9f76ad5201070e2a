#pragma once
// The cores a thread of this process may run on (0: the calling thread).

#include <sched.h>

#include <set>

#include <gtest/gtest.h>

namespace Tessalink::Testing {

inline std::set<int> coresOf(int tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(tid, sizeof set, &set), 0) << "thread " << tid;
    std::set<int> found;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            found.insert(cpu);
        }
    }
    return found;
}

}  // namespace Tessalink::Testing
