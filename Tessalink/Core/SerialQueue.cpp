#include "Tessalink/Core/SerialQueue.hpp"

#include <pthread.h>


namespace Tessalink {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), context_(std::make_shared<asio::io_context>(1)), work_(asio::make_work_guard(*context_)) {
    // Thread names are limited to 15 bytes: keep the area, the last part of the label.
    const auto dot = label_.rfind('.');
    const std::string shortName = (dot == std::string::npos ? label_ : label_.substr(dot + 1)).substr(0, 15);
    thread_ = std::thread([context = context_, shortName] {
        pthread_setname_np(pthread_self(), shortName.c_str());
        context->run();
    });
}

SerialQueue::~SerialQueue() {
    work_.reset();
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

SerialQueue::Timer SerialQueue::postAfter(std::chrono::nanoseconds delay, std::function<void()> task) {
    Timer handle;
    auto timer = std::make_shared<asio::steady_timer>(*context_, delay);
    timer->async_wait([timer, cancelled = handle.cancelled_, task = std::move(task)](const std::error_code& ec) {
        if (!ec && !cancelled->load()) {
            task();
        }
    });
    return handle;
}

}  // namespace Tessalink
