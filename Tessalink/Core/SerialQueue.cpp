#include "Tessalink/Core/SerialQueue.hpp"

#include <pthread.h>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace Tessalink {

struct SerialQueue::Work {
    asio::executor_work_guard<asio::io_context::executor_type> guard;
};

SerialQueue::SerialQueue(std::string label, std::shared_ptr<TimeSource> time)
    : label_(std::move(label)), time_(std::move(time)), context_(std::make_shared<asio::io_context>(1)),
      work_(std::make_unique<Work>(asio::make_work_guard(*context_))) {
    // Thread names are limited to 15 bytes: keep the area, the last part of the label.
    const auto dot = label_.rfind('.');
    const std::string shortName = (dot == std::string::npos ? label_ : label_.substr(dot + 1)).substr(0, 15);
    thread_ = std::thread([context = context_, shortName] {
        pthread_setname_np(pthread_self(), shortName.c_str());
        context->run();
    });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(pending_->mutex);
        for (auto& [id, timer] : pending_->timers) {
            timer.cancel();
        }
        pending_->timers.clear();
    }
    work_->guard.reset();
    // Delayed tasks not yet due would keep run() going: drop them.
    asio::post(*context_, [context = context_.get()] { context->stop(); });
    if (isCurrent()) {
        // The last owner let go from inside a task (work that held its owner alive): the thread
        // finishes that task, stops, and releases the context itself.
        thread_.detach();
        return;
    }
    thread_.join();
}

namespace {

// Cancelling forgets the task at once, so a queue whose delayed tasks are mostly called off (a
// key repeat) does not collect them.
class QueueTimer final : public TimerHandle::State {
public:
    QueueTimer(std::function<void()> forget) : forget_(std::move(forget)) {}
    void cancel() override {
        cancelled_.store(true);
        forget_();
    }

private:
    std::function<void()> forget_;
};

}  // namespace

void SerialQueue::post(std::move_only_function<void()> task) {
    asio::post(*context_, std::move(task));
}

SerialQueue::Timer SerialQueue::postAfter(std::chrono::nanoseconds delay, std::function<void()> task) {
    std::lock_guard lock(pending_->mutex);
    const auto id = pending_->next++;
    const std::weak_ptr<Pending> pending = pending_;
    auto forget = [pending, id] {
        TimerHandle timer;
        if (auto alive = pending.lock()) {
            std::lock_guard lock(alive->mutex);
            if (auto node = alive->timers.extract(id)) {
                timer = std::move(node.mapped());
            }
        }
        return timer;
    };
    pending_->timers.emplace(id, time_->after(delay, executor(), [forget, task = std::move(task)] {
        forget();
        task();
    }));
    return TimerHandle(std::make_shared<QueueTimer>([forget] { forget().cancel(); }));
}

}  // namespace Tessalink
