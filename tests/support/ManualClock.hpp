#pragma once
// A clock that moves only when a test moves it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "Tessalink/Core/Clock.hpp"

namespace Tessalink::Testing {

class ManualClock {
public:
    explicit ManualClock(std::int64_t start = 1'000'000'000) : now_(std::make_shared<std::atomic<std::int64_t>>(start)) {}

    std::int64_t now() const { return now_->load(); }
    void advance(std::chrono::nanoseconds d) { now_->fetch_add(d.count()); }
    void set(std::int64_t ns) { now_->store(ns); }
    /// A `Clock` reading this one; it stays valid after the ManualClock is gone.
    Clock clock() const {
        return [now = now_] { return now->load(); };
    }

private:
    std::shared_ptr<std::atomic<std::int64_t>> now_;
};

}  // namespace Tessalink::Testing
