#pragma once
// A writer process caught in the middle of a write, to be killed as `kill -9` would.

#include <cstdint>
#include <functional>
#include <optional>

#include <sys/types.h>

namespace Tessalink::Testing {

/// Makes fsync and fdatasync (of `fd` only, when given) end as the seccomp `action` says
/// (SECCOMP_RET_ERRNO with an error, SECCOMP_RET_TRAP) on the calling thread and the threads it
/// starts later; nothing else changes. False where the system allows no filter.
bool filterFlushes(std::uint32_t action, std::optional<int> fd = std::nullopt);

/// Forks a child that runs `write`, in which every thread stops for good at its first fsync:
/// the bytes are written, nothing is flushed or renamed yet, and the writer's files stay open.
/// Call it while the test has no other thread that may hold a lock (a fork copies only the
/// calling thread).
class StalledWriter {
public:
    /// Starts the child and waits until it stops in fsync (or ends without one).
    explicit StalledWriter(const std::function<void()>& write);
    /// Kills the child if it still runs.
    ~StalledWriter();
    StalledWriter(const StalledWriter&) = delete;
    StalledWriter& operator=(const StalledWriter&) = delete;

    /// Whether the child stopped in fsync; false where the system allows no seccomp filter or
    /// the write made no fsync.
    bool stalled() const { return stalled_; }
    /// Ends the child with SIGKILL and waits until it is gone.
    void kill();

private:
    pid_t pid_ = -1;
    bool stalled_ = false;
};

}  // namespace Tessalink::Testing
