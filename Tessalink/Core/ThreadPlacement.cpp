/*
 * Tags threads by name, finds them again through procfs and binds them to cores. A thread created
 * while a ScopedThreadName lives inherits its name, so threadsNamed must look before such threads
 * rename themselves; its ids can then go to pinEachToOwnCore.
 */
#include "Tessalink/Core/ThreadPlacement.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace Tessalink {

namespace {

// The kernel keeps 15 bytes of a thread's name.
constexpr std::size_t nameLength = 15;

}  // namespace

ScopedThreadName::ScopedThreadName(std::string_view name) {
    std::array<char, nameLength + 1> current{};
    if (pthread_getname_np(pthread_self(), current.data(), current.size()) == 0) {
        previous_ = current.data();
    }
    // Cut first, because pthread_setname_np rejects a longer name with ERANGE instead of
    // shortening it; the copy supplies the terminating null a string_view may lack.
    const std::string wanted(name.substr(0, nameLength));
    pthread_setname_np(pthread_self(), wanted.c_str());
}

ScopedThreadName::~ScopedThreadName() {
    pthread_setname_np(pthread_self(), previous_.c_str());
}

std::vector<int> threadsNamed(std::string_view name) {
    // The same cut as in ScopedThreadName, or a longer name would never equal the kernel's copy.
    const std::string_view wanted = name.substr(0, nameLength);
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const std::string id = entry.path().filename().string();
        int tid = 0;
        if (std::from_chars(id.data(), id.data() + id.size(), tid).ec != std::errc{}) {
            continue;
        }
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        // A thread that ended since the listing has no readable comm, so getline fails and it is
        // skipped.
        if (std::getline(comm, line) && line == wanted) {
            found.push_back(tid);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

bool pinEachToOwnCore(std::span<const int> threads) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return false;
    }
    std::vector<int> cores;
    // Counts down, so with cores 0 to 3 allowed, two threads get 3 and 2.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cores.push_back(cpu);
        }
    }
    if (threads.size() > cores.size()) {
        return false;
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cores[i], &one);
        // A thread that ended meanwhile (ESRCH) has nothing left to place.
        sched_setaffinity(threads[i], sizeof one, &one);
    }
    return true;
}

}  // namespace Tessalink
