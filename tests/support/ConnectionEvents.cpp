#include "tests/support/ConnectionEvents.hpp"

#include <future>
#include <stdexcept>

#include <asio/bind_executor.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "Tessalink/Core/EventStreamNext.hpp"

namespace Tessalink::Testing {
namespace {

// A guard against a hang, not a measurement: every awaited event here comes within moments.
constexpr auto hangGuard = std::chrono::seconds(30);

// One thread hands events over, rather than Asio's system pool: fewer threads, fewer
// per-thread allocator caches in the memory figures of the soak test.
asio::thread_pool& deliveryThread() {
    static asio::thread_pool pool(1);
    return pool;
}

}  // namespace

std::optional<ConnectionEvent> nextEvent(MessageConnection& connection) {
    auto future = connection.events().next(asio::bind_executor(deliveryThread(), asio::use_future));
    if (future.wait_for(hangGuard) != std::future_status::ready) {
        throw std::runtime_error("no connection event came");
    }
    return future.get();
}

std::optional<ConnectionEvent> nextEventSkippingRtt(MessageConnection& connection) {
    for (;;) {
        auto event = nextEvent(connection);
        if (!event || !event->is<ConnectionEvent::Rtt>()) {
            return event;
        }
    }
}

std::vector<ConnectionEvent> eventsUntilClosed(MessageConnection& connection) {
    std::vector<ConnectionEvent> events;
    while (auto event = nextEvent(connection)) {
        const bool closed = event->is<ConnectionEvent::Closed>();
        events.push_back(std::move(*event));
        if (closed) {
            if (nextEvent(connection)) {
                throw std::runtime_error("an event came after closed");
            }
            break;
        }
    }
    return events;
}

std::optional<CloseReason> closeReason(const std::vector<ConnectionEvent>& events) {
    for (const auto& event : events) {
        if (const auto* closed = event.get<ConnectionEvent::Closed>()) {
            return closed->reason;
        }
    }
    return std::nullopt;
}

}  // namespace Tessalink::Testing
