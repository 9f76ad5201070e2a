#pragma once
// An asynchronous stream with an unbounded buffer: many producers, one consumer.
//
// `yield` never blocks and may be called from any thread; `finish` delivers what is
// buffered, then ends the stream; yields after `finish` are ignored. The consumer awaits
// `next()`, which completes on the consumer's own executor with the next element, or with
// absent once the stream has ended. (Asio's channel drops buffered items on close, which is
// why this is not a channel.)
//
// This header is all a producer, or a type that hands a stream out, needs. `next` is defined in
// "Tessalink/Core/EventStreamNext.hpp", which brings Asio: the consumer includes that.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace Tessalink {

template <typename T>
class EventStream {
public:
    EventStream() = default;
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    ~EventStream() {
        // A consumer still parked here learns that the stream ended rather than hanging.
        std::move_only_function<void(std::optional<T>)> waiter;
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
            waiter = std::exchange(waiter_, nullptr);
        }
        if (waiter) {
            waiter(std::nullopt);
        }
    }

    /// Adds an element; ignored after `finish`. Any thread; never blocks.
    void yield(T value) {
        std::move_only_function<void(std::optional<T>)> waiter;
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            if (waiter_) {
                waiter = std::exchange(waiter_, nullptr);
            } else {
                items_.push_back(std::move(value));
                return;
            }
        }
        waiter(std::optional<T>(std::move(value)));
    }

    /// Ends the stream once the buffered elements are consumed. Any thread.
    void finish() {
        std::move_only_function<void(std::optional<T>)> waiter;
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            finished_ = true;
            if (items_.empty()) {
                waiter = std::exchange(waiter_, nullptr);
            }
        }
        if (waiter) {
            waiter(std::nullopt);
        }
    }

    /// Any thread.
    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    /// Takes the next element without waiting: absent when none is buffered. Consumer only.
    std::optional<T> tryNext() {
        std::lock_guard lock(mutex_);
        return popLocked();
    }

    /// Waits for the next element; completes with absent when the stream has ended, on the
    /// token's executor (`asio::use_awaitable` in a coroutine on a strand; a handler's
    /// associated executor). One consumer: at most one `next` may be pending. Defined in
    /// "Tessalink/Core/EventStreamNext.hpp".
    template <typename CompletionToken>
    auto next(CompletionToken&& token);

private:
    // Hands `waiter` the next element, or absent at the end: at once when one is buffered or the
    // stream has ended, otherwise from the thread that yields or finishes.
    void whenNext(std::move_only_function<void(std::optional<T>)> waiter) {
        std::unique_lock lock(mutex_);
        if (!items_.empty() || finished_) {
            auto value = popLocked();
            lock.unlock();
            waiter(std::move(value));
            return;
        }
        waiter_ = std::move(waiter);
    }

    std::optional<T> popLocked() {
        if (items_.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(items_.front()));
        items_.pop_front();
        return value;
    }

    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool finished_ = false;
    std::move_only_function<void(std::optional<T>)> waiter_;
};

}  // namespace Tessalink
