#pragma once
// An event poster that records what it is asked to post, with displays and a pointer the test
// sets, and a gate that holds the input queue inside `post` (to pile input up behind it).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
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
            if (!event.text.empty()) {
                textWaiting_.push_back(event);  // typed by `proceed`
                continue;
            }
            posted_.push_back(event);
            postedAt_.push_back(now ? now() : 0);
        }
        ++batches_;
    }

    bool typing() override {
        std::lock_guard lock(mutex_);
        return !textWaiting_.empty();
    }

    /// Types `typingChunk` text events, then asks to go on `typingPause` later.
    std::optional<Tessalink::MonotonicClock::time_point> proceed() override {
        std::lock_guard lock(mutex_);
        ++proceedCalls_;
        changed_.notify_all();
        for (std::size_t i = 0; i < typingChunk && !textWaiting_.empty(); ++i) {
            posted_.push_back(textWaiting_.front());
            postedAt_.push_back(now ? now() : 0);
            textWaiting_.erase(textWaiting_.begin());
        }
        if (textWaiting_.empty()) {
            return std::nullopt;
        }
        return Tessalink::MonotonicClock::time_point(std::chrono::nanoseconds(now ? now() : 0)) + typingPause;
    }

    std::size_t dropText() override {
        std::lock_guard lock(mutex_);
        const std::size_t dropped = textWaiting_.size();
        textWaiting_.clear();
        return dropped;
    }

    void finishTyping() override { ++finishTypingCalls; }

    void settle(Tessalink::MonotonicClock::time_point) override {
        std::lock_guard lock(mutex_);
        settledAt_.push_back(posted_.size());
    }

    /// Returns once `proceed` has been called `count` times in all.
    void waitForProceeds(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return proceedCalls_ >= count; });
    }

    /// How typing goes: events typed per `proceed`, and the wait before the next.
    std::size_t typingChunk = std::numeric_limits<std::size_t>::max();
    std::chrono::nanoseconds typingPause{0};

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
    std::vector<Tessalink::SystemEvent> textWaiting_;
    int proceedCalls_ = 0;
    int batches_ = 0;
    int boundsReads_ = 0;
    bool holding_ = false;
    bool held_ = false;
};

}  // namespace Pelmaris::Testing
