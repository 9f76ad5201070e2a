#pragma once
// Where threads a library starts on its own run. x264 starts its slice threads inside
// `x264_encoder_open` and hands out no handle on them; they are found afterwards by the name
// they inherit from the thread that started them (Linux copies a thread's name to the threads
// it creates).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Tessalink {

/// Names the calling thread `name` (cut to the kernel's 15 bytes) while it lives, then gives
/// back the name it had.
class ScopedThreadName {
public:
    explicit ScopedThreadName(std::string_view name);
    ~ScopedThreadName();
    ScopedThreadName(const ScopedThreadName&) = delete;
    ScopedThreadName& operator=(const ScopedThreadName&) = delete;

private:
    std::string previous_;
};

/// The ids of this process's threads now named `name`, ascending.
std::vector<int> threadsNamed(std::string_view name);

/// Gives each thread of `threads` one core of its own among the cores the calling thread may
/// run on, the highest-numbered first (the lowest take most of the system's interrupts). With
/// more threads than cores it changes nothing and returns false; a thread that has ended is
/// skipped.
bool pinEachToOwnCore(std::span<const int> threads);

}  // namespace Tessalink
