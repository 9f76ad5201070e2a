#include "Tessalink/Core/Clock.hpp"

#include <ctime>

namespace Tessalink {
namespace {

std::int64_t readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Clock monotonicClock() {
    return [] { return readClock(CLOCK_MONOTONIC); };
}

Clock bootClock() {
    return [] { return readClock(CLOCK_BOOTTIME); };
}

}  // namespace Tessalink
