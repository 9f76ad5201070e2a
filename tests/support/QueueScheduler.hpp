#pragma once
// A main thread of its own for end-to-end tests and benchmarks, where real threads (capture,
// encoder, network) talk to the host's logic while the test thread waits on real events. Work
// runs on a serial queue in posting order; `run` hands the test's own calls to it and waits.
// Delayed work waits on the queue's time source.

#include <chrono>
#include <functional>
#include <memory>

#include "Tessalink/Core/SerialQueue.hpp"
#include "host-app/base/MainScheduler.hpp"

namespace Pelmaris::Testing {

class QueueScheduler final : public MainScheduler {
public:
    explicit QueueScheduler(std::shared_ptr<Tessalink::TimeSource> time = Tessalink::systemTime())
        : time_(time), queue_(std::make_unique<Tessalink::SerialQueue>("main", std::move(time))) {}
    /// Runs what is already posted, then ends the thread.
    ~QueueScheduler() override { queue_.reset(); }

    void post(std::function<void()> task) override { queue_->post(std::move(task)); }

    CancelHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> task) override {
        return queue_->postAfter(delay, std::move(task));
    }

    Clock::time_point now() const override { return time_->monotonicNow(); }

    /// Runs `work` on the main thread and waits for it.
    template <typename F>
    auto run(F&& work) {
        return queue_->sync(std::forward<F>(work));
    }

private:
    std::shared_ptr<Tessalink::TimeSource> time_;
    std::unique_ptr<Tessalink::SerialQueue> queue_;
};

}  // namespace Pelmaris::Testing
