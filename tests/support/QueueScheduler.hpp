#pragma once
// A main thread of its own for end-to-end tests and benchmarks, where real threads (capture,
// encoder, network) talk to the host's logic while the test thread waits on real events. Work
// runs on a serial queue in posting order; `run` hands the test's own calls to it and waits.

#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "Tessalink/Core/SerialQueue.hpp"
#include "host-app/MainScheduler.hpp"

namespace Pelmaris::Testing {

class QueueScheduler final : public MainScheduler {
public:
    QueueScheduler() : queue_(std::make_unique<Tessalink::SerialQueue>("main")) {}
    /// Runs what is already posted, then ends the thread.
    ~QueueScheduler() override { queue_.reset(); }

    void post(std::function<void()> task) override { queue_->post(std::move(task)); }

    CancelHandle postAfter(std::chrono::nanoseconds delay, std::function<void()> task) override {
        auto cancelled = std::make_shared<bool>(false);
        auto timer = std::make_shared<asio::steady_timer>(queue_->executor(), delay);
        timer->async_wait([timer, cancelled, task = std::move(task)](const asio::error_code& error) {
            if (!error && !*cancelled) {
                task();
            }
        });
        return CancelHandle(cancelled);
    }

    Clock::time_point now() const override { return Clock::now(); }

    /// Runs `work` on the main thread and waits for it.
    template <typename F>
    auto run(F&& work) {
        return queue_->sync(std::forward<F>(work));
    }

private:
    std::unique_ptr<Tessalink::SerialQueue> queue_;
};

}  // namespace Pelmaris::Testing
