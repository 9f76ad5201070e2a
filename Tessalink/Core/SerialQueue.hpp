#pragma once
// A serial queue: one thread running its own io_context. Work posted to it runs one item at
// a time, in order. Used for capture, input, the recorder, the decoder and the encoder's worker.
//
// Only the context's name is declared here: code that puts Asio objects on the queue's executor
// includes <asio/io_context.hpp> itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "Tessalink/Core/AsioDeclarations.hpp"
#include "Tessalink/Core/TimeSource.hpp"

namespace Tessalink {

class SerialQueue {
public:
    /// Starts the queue's thread; `label` names it ("com.quarrywren.Pelmaris.capture"). Delayed
    /// tasks wait on `time`'s monotonic clock.
    explicit SerialQueue(std::string label, std::shared_ptr<TimeSource> time = systemTime());
    /// Runs what is already posted, drops delayed tasks not yet due, then joins the thread. A
    /// queue released by one of its own tasks lets that task finish and winds down by itself.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    /// True on the queue's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }
    /// The queue's executor, for Asio objects whose work runs on the queue. A template only so
    /// that this header needs no more than the context's name; the caller has the rest.
    template <typename Context = asio::io_context>
    auto executor() {
        return static_cast<Context&>(*context_).get_executor();
    }

    /// Runs `task` later on the queue. Any thread.
    void post(std::move_only_function<void()> task);

    /// A delayed task that can be cancelled. The handle may be dropped; the task still runs.
    using Timer = TimerHandle;

    /// Runs `task` on the queue after `delay`, unless the returned timer is cancelled first.
    /// Any thread.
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
        post([&packaged] { packaged(); });
        return future.get();
    }

private:
    // The delayed tasks not yet run, so the queue can call them off when it goes: a time source
    // outlives the queue and must never reach its executor afterwards.
    struct Pending {
        std::mutex mutex;
        std::map<std::uint64_t, TimerHandle> timers;
        std::uint64_t next = 0;
    };

    std::string label_;
    std::shared_ptr<TimeSource> time_;
    std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
    // Keeps the context's run() going while the queue lives, even with nothing posted.
    struct Work;

    // Shared with the thread, which may outlive this object when a task released the queue.
    std::shared_ptr<asio::io_context> context_;
    std::unique_ptr<Work> work_;
    std::thread thread_;
};

}  // namespace Tessalink
