#pragma once
// Holds secret-store writes until the test opens it, as a keyring waiting to be unlocked holds
// them: set `FakeSecretStore::beforeWrite` to call `pass`. The writer's thread waits inside the
// store; the test sees how many are held.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Tessalink::Testing {

/// Any thread.
class WriteGate {
public:
    /// Waits until the gate is open. Called by the writer.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
        changed_.notify_all();
    }
    /// Waits until exactly `count` writes are held; false when the guard expired first.
    bool holds(int count, std::chrono::seconds guard = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, guard, [&] { return waiting_ == count; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

}  // namespace Tessalink::Testing
