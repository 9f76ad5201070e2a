#pragma once
// One at a time, in order of arrival, among the coroutines of one strand: an actor's loop holds
// the turn while it handles an input, awaited calls included, and work that comes from outside
// the loop (a user's answer) waits for its turn instead of slipping in between.

#include <deque>
#include <functional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "Tessalink/Core/Completion.hpp"

namespace Tessalink {

/// Used on one strand only; holds no lock.
class Turnstile {
public:
    /// Takes the turn when it is free; false (and nothing taken) when someone holds it.
    bool tryEnter() {
        if (held_) {
            return false;
        }
        held_ = true;
        return true;
    }

    /// Completes `token` once the turn is the caller's, after everyone who asked before.
    template <typename CompletionToken>
    auto enter(CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void()>(
            [this](auto handler) {
                auto granted = completionOf<>(std::move(handler));
                if (tryEnter()) {
                    granted();
                } else {
                    waiting_.push_back(std::move(granted));
                }
            },
            token);
    }

    /// Hands the turn to the next in line, or frees it.
    void leave() {
        if (waiting_.empty()) {
            held_ = false;
            return;
        }
        auto next = std::move(waiting_.front());
        waiting_.pop_front();
        next();
    }

    /// Leaves the turn it was given when it goes out of scope, whatever way the holder ends.
    class Pass {
    public:
        explicit Pass(Turnstile& turnstile) : turnstile_(&turnstile) {}
        Pass(Pass&& other) noexcept : turnstile_(std::exchange(other.turnstile_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (turnstile_ != nullptr) {
                turnstile_->leave();
            }
        }

    private:
        Turnstile* turnstile_;
    };

    /// Waits for the turn (without suspending when it is free) and holds it until the pass is
    /// dropped.
    asio::awaitable<Pass> take() {
        if (!tryEnter()) {
            co_await enter(asio::use_awaitable);
        }
        co_return Pass(*this);
    }

private:
    bool held_ = false;
    std::deque<std::move_only_function<void()>> waiting_;
};

}  // namespace Tessalink
