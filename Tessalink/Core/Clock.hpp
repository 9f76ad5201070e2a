#pragma once
// Time as a function handed in at construction, so tests can drive it by hand.

#include <chrono>
#include <cstdint>
#include <functional>

namespace Tessalink {

/// Nanoseconds on some monotonic clock. Any thread may call it.
using Clock = std::function<std::int64_t()>;

/// CLOCK_MONOTONIC: stops while the machine sleeps.
Clock monotonicClock();
/// CLOCK_BOOTTIME: keeps counting while the machine sleeps (deadlines a user waits out).
Clock bootClock();

constexpr std::int64_t nanoseconds(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace Tessalink
