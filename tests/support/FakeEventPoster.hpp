#pragma once
// An event poster that records what it is asked to post, with displays and a pointer the test
// sets, and a gate that holds the input queue inside `post` (to pile input up behind it).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "host-app/input/EventPoster.hpp"

namespace Pelmaris::Testing {

class FakeEventPoster final : public EventPoster {
public:
    bool isTrusted() override {
        ++trustChecks;
        return trusted.load();
    }

    Tessalink::DisplayRect displayBounds(std::uint32_t display) override {
        std::lock_guard lock(mutex_);
        ++boundsReads_;
        auto found = bounds_.find(display);
        return found == bounds_.end() ? Tessalink::DisplayRect{} : found->second;
    }

    std::optional<Tessalink::DisplayPoint> pointerLocation() override {
        std::lock_guard lock(mutex_);
        return pointer_;
    }

    void post(std::span<const Tessalink::SystemEvent> events) override {
        std::unique_lock lock(mutex_);
        if (holding_) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holding_; });
        }
        for (const auto& event : events) {
            posted_.push_back(event);
            postedAt_.push_back(now ? now() : 0);
        }
        ++batches_;
    }

    void finishTyping() override { ++finishTypingCalls; }

    void settle() override {
        std::lock_guard lock(mutex_);
        settledAt_.push_back(posted_.size());
    }

    // ---- set by the test (any thread)
    void setBounds(std::uint32_t display, Tessalink::DisplayRect rect) {
        std::lock_guard lock(mutex_);
        bounds_[display] = rect;
    }
    void setPointer(std::optional<Tessalink::DisplayPoint> p) {
        std::lock_guard lock(mutex_);
        pointer_ = p;
    }
    /// The next `post` waits inside until `release`; `waitUntilHeld` returns once it does.
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
        held_ = false;
    }
    void waitUntilHeld() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }

    // ---- read by the test
    std::vector<Tessalink::SystemEvent> posted() const {
        std::lock_guard lock(mutex_);
        return posted_;
    }
    /// The clock's reading at each posted event (with `now` set).
    std::vector<std::int64_t> postedAt() const {
        std::lock_guard lock(mutex_);
        return postedAt_;
    }
    /// How many events had been posted at each `settle`.
    std::vector<std::size_t> settledAt() const {
        std::lock_guard lock(mutex_);
        return settledAt_;
    }
    int batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    int boundsReads() const {
        std::lock_guard lock(mutex_);
        return boundsReads_;
    }
    void clearPosted() {
        std::lock_guard lock(mutex_);
        posted_.clear();
        postedAt_.clear();
        batches_ = 0;
    }

    std::atomic<bool> trusted{true};
    std::atomic<int> trustChecks{0};
    std::atomic<int> finishTypingCalls{0};
    /// Stamps each posted event; set before the injector starts.
    std::function<std::int64_t()> now;

private:
    mutable std::mutex mutex_;
    std::vector<std::size_t> settledAt_;
    std::condition_variable changed_;
    std::map<std::uint32_t, Tessalink::DisplayRect> bounds_;
    std::optional<Tessalink::DisplayPoint> pointer_;
    std::vector<Tessalink::SystemEvent> posted_;
    std::vector<std::int64_t> postedAt_;
    int batches_ = 0;
    int boundsReads_ = 0;
    bool holding_ = false;
    bool held_ = false;
};

}  // namespace Pelmaris::Testing
