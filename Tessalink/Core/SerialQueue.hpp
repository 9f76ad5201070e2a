#pragma once
// A serial queue: one thread running its own io_context. Work posted to it runs one item at
// a time, in order. Used for capture, input, the recorder, the decoder and the encoder's worker.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace Tessalink {

class SerialQueue {
public:
    /// Starts the queue's thread; `label` names it ("com.quarrywren.Pelmaris.capture").
    explicit SerialQueue(std::string label);
    /// Runs what is already posted, drops delayed tasks not yet due, then joins the thread. A
    /// queue released by one of its own tasks lets that task finish and winds down by itself.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    /// True on the queue's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    asio::io_context::executor_type executor() { return context_->get_executor(); }

    /// Runs `task` later on the queue. Any thread.
    void post(std::move_only_function<void()> task) { asio::post(*context_, std::move(task)); }

    /// A delayed task that can be cancelled. The handle may be dropped; the task still runs.
    class Timer {
    public:
        /// Stops the task if it has not started yet. Any thread.
        void cancel() { cancelled_->store(true); }

    private:
        friend class SerialQueue;
        std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    };

    /// Runs `task` on the queue after `delay`, unless the returned timer is cancelled first.
    Timer postAfter(std::chrono::nanoseconds delay, std::function<void()> task);

    /// Runs `task` on the queue and waits for its result. On the queue itself it runs inline.
    template <typename F>
    auto sync(F&& task) -> std::invoke_result_t<F> {
        if (isCurrent()) {
            return task();
        }
        using R = std::invoke_result_t<F>;
        std::packaged_task<R()> packaged(std::forward<F>(task));
        auto future = packaged.get_future();
        asio::post(*context_, [&packaged] { packaged(); });
        return future.get();
    }

private:
    std::string label_;
    // Shared with the thread, which may outlive this object when a task released the queue.
    std::shared_ptr<asio::io_context> context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace Tessalink
