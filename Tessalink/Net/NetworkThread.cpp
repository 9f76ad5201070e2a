/*
 * Runs one asio io_context on a thread of its own until the owner destroys it. The constructor
 * starts the loop, a work guard keeps it waiting while idle, and the destructor ends it from
 * another thread. Exceptions that leave a handler are logged here, those that end a coroutine by
 * reportTaskFailure.
 */
#include "Tessalink/Net/NetworkThread.hpp"

#include <pthread.h>

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "Tessalink/Core/Fatal.hpp"
#include "Tessalink/Core/Log.hpp"

namespace Tessalink {

struct NetworkThread::Runner {
    asio::io_context context{1};
    // Without this guard run() would return as soon as the queue was empty, and the thread would
    // end.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    std::thread thread;
};

NetworkThread::NetworkThread() : runner_(std::make_unique<Runner>()) {
    runner_->thread = std::thread([runner = runner_.get()] {
        pthread_setname_np(pthread_self(), "network");
        // A handler that throws must not take the whole network down with it.
        for (;;) {
            try {
                // After a throw run() may be called again without restart(); handlers still queued
                // are kept.
                runner->context.run();
                return;
            } catch (const std::exception& e) {
                Log::net().error("Network handler failed: {}", e.what());
            }
        }
    });
}

NetworkThread::~NetworkThread() {
    if (isCurrent()) {
        fatal(__FILE__, "the network thread destroyed from itself");
    }
    runner_->work.reset();
    runner_->context.stop();
    runner_->thread.join();
}

asio::io_context& NetworkThread::context() {
    return runner_->context;
}

bool NetworkThread::isCurrent() const {
    return std::this_thread::get_id() == runner_->thread.get_id();
}

void reportTaskFailure(std::string_view task, std::exception_ptr failure) {
    if (!failure) {
        return;
    }
    try {
        // Rethrowing is how the type behind the pointer is reached.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        Log::net().error("{} task failed: {}", task, e.what());
    } catch (...) {
        Log::net().error("{} task failed", task);
    }
}

}  // namespace Tessalink
