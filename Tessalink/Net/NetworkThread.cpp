#include "Tessalink/Net/NetworkThread.hpp"

#include <pthread.h>

#include "Tessalink/Core/Fatal.hpp"
#include "Tessalink/Core/Log.hpp"

namespace Tessalink {

NetworkThread::NetworkThread() : context_(1), work_(asio::make_work_guard(context_)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "network");
        // A handler that throws must not take the whole network down with it.
        for (;;) {
            try {
                context_.run();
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
    work_.reset();
    context_.stop();
    thread_.join();
}

}  // namespace Tessalink
