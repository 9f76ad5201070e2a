#pragma once
// Work on the main thread that waits, written as a coroutine: a stream request that waits for
// the stream to stop, then for the desktop fit, then starts the stream reads top to bottom, the
// way the sessions are written on their strands. A flow is a member function of an object owned
// through `std::shared_ptr` (its owner), returning `MainFlow<>`:
//
//     MainFlow<> StreamController::restart(bool afterStop) {
//         co_await stopPipeline(std::exchange(pipeline_, nullptr));   // a part, awaited
//         co_await delay(environment_.main, 1s);                      // the main thread's timer
//         auto started = co_await startPipeline();                    // a part with a result
//         ...
//     }
//     tail_.append(restart(true));   // runs when the chain gets to it, holds the chain to its end
//     restart(true).run(done);       // runs now; `done` once it has ended
//
// A flow starts only when it is run (or appended to a `TaskChain`). Its parts are further
// `MainFlow<T>` members of the same owner, each awaited where it is called. A flow waits only on
// the main thread's own means, and is resumed on the main thread: `completion` (an operation
// that calls back once, on the main thread; work that ends on another thread calls back through
// a `MainLink`), `delay` (the main scheduler's timer) and `TaskChain::turn`.
//
// Lifetime: how a suspended flow keeps off an object that is gone. A flow holds its owner only
// weakly, so waiting never keeps the owner alive. Each wait resumes the flow only while the owner
// lives, and holds it for the step the flow then runs; a wait that ends after the owner is gone
// destroys the flow where it waits, without running another line of it, and reports its end, so
// a chain it held goes on. A wait whose callback is dropped uncalled (what it waited on went
// away) destroys the flow too, but reports no end: the one who would have called back is gone.

#include <coroutine>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Tessalink/Core/Fatal.hpp"
#include "host-app/base/MainScheduler.hpp"

namespace Pelmaris {

template <typename T = void>
class MainFlow;

namespace detail {

// What every flow's frame keeps: its owner, and where its outermost flow (the one that was run)
// is, which the waits of its parts resume, end or destroy.
class FlowPromise {
public:
    template <typename Owner, typename... Arguments>
    explicit FlowPromise(Owner& owner, const Arguments&...) : owner_(owner.weak_from_this()) {
        if (owner_.expired()) {
            Tessalink::fatal(__FILE__, "a main-thread flow of an object not owned through shared_ptr");
        }
    }

    void unhandled_exception() noexcept { Tessalink::fatal(__FILE__, "an exception escaped a main-thread flow"); }

    // Runs `current` (this flow or one of its parts, waiting) on, while the owner lives;
    // otherwise ends the outermost flow without running it. Main thread.
    static void resume(FlowPromise& outermost, std::coroutine_handle<> current) {
        if (auto keep = outermost.owner_.lock()) {
            current.resume();
        } else {
            end(outermost);
        }
    }
    // Destroys the outermost flow, then reports its end. Nothing of the frame is touched after.
    static void end(FlowPromise& outermost) {
        auto ended = std::move(outermost.ended_);
        const auto frame = outermost.frame_;
        frame.destroy();
        if (ended) {
            ended();
        }
    }
    // Destroys the outermost flow without reporting its end: the wait's callback was dropped.
    static void abandon(FlowPromise& outermost) { outermost.frame_.destroy(); }

    FlowPromise& outermost() { return *outermost_; }

protected:
    template <typename T>
    friend class ::Pelmaris::MainFlow;
    template <typename Promise>
    friend class PartAwaiter;

    std::weak_ptr<const void> owner_;
    // Set when the flow is run (it is then outermost) or awaited (its caller's outermost).
    FlowPromise* outermost_ = this;
    std::coroutine_handle<> frame_;
    // The outermost flow's: what runs once it has ended.
    std::function<void()> ended_;
    // A part's: the flow that awaits it.
    std::coroutine_handle<> caller_;
};

template <typename T>
class FlowResult {
public:
    void return_value(T value) { value_.emplace(std::move(value)); }
    T take() { return std::move(*value_); }

private:
    std::optional<T> value_;
};

template <>
class FlowResult<void> {
public:
    void return_void() {}
    void take() {}
};

// One wait's link between its callback and its flow, shared by the callback's copies. The
// callback may run while the operation is still being started (it answered at once): the flow
// then goes on without suspending.
class Wake {
public:
    Wake(FlowPromise& outermost, std::coroutine_handle<> current) : outermost_(outermost), current_(current) {}
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;
    ~Wake() {
        if (state_ == State::waiting) {
            FlowPromise::abandon(outermost_);
        }
    }

    // False once the callback has run: a second call is ignored.
    bool pending() const { return state_ == State::starting || state_ == State::waiting; }

    // The callback ran. Main thread.
    void called() {
        if (state_ == State::starting) {
            state_ = State::answeredAtOnce;
        } else if (state_ == State::waiting) {
            state_ = State::done;
            FlowPromise::resume(outermost_, current_);
        }
    }

    // The operation is started: true when the flow must now wait for the callback.
    bool suspend() {
        if (state_ == State::answeredAtOnce) {
            state_ = State::done;
            return false;
        }
        state_ = State::waiting;
        return true;
    }

private:
    enum class State { starting, answeredAtOnce, waiting, done };

    FlowPromise& outermost_;
    std::coroutine_handle<> current_;
    State state_ = State::starting;
};

template <typename T>
struct CompletionSlot {
    using Callback = std::function<void(T)>;
    std::optional<T> value;
};

template <>
struct CompletionSlot<void> {
    using Callback = std::function<void()>;
    bool value = false;
};

template <typename T, typename Start>
class CompletionAwaiter {
public:
    explicit CompletionAwaiter(Start start) : start_(std::move(start)) {}

    bool await_ready() noexcept { return false; }

    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> current) {
        auto wake = std::make_shared<Wake>(current.promise().outermost(), current);
        auto* slot = &slot_;
        if constexpr (std::is_void_v<T>) {
            start_(typename CompletionSlot<T>::Callback([wake, slot] {
                if (wake->pending()) {
                    slot->value = true;
                    wake->called();
                }
            }));
        } else {
            start_(typename CompletionSlot<T>::Callback([wake, slot](T value) {
                if (wake->pending()) {
                    slot->value.emplace(std::move(value));
                    wake->called();
                }
            }));
        }
        if (!wake->suspend()) {
            return false;
        }
        // From here the callback's copies hold the wait; if none is left, the flow is destroyed
        // now (this awaiter with it) and stays suspended, as nothing will resume it.
        wake.reset();
        return true;
    }

    T await_resume() {
        if constexpr (!std::is_void_v<T>) {
            return std::move(*slot_.value);
        }
    }

private:
    Start start_;
    CompletionSlot<T> slot_;
};

// Runs a part of a flow inside the flow that awaits it.
template <typename Promise>
class PartAwaiter {
public:
    explicit PartAwaiter(std::coroutine_handle<Promise> part) : part_(part) {}

    bool await_ready() noexcept { return false; }

    template <typename Caller>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Caller> caller) noexcept {
        auto& promise = part_.promise();
        promise.caller_ = caller;
        promise.outermost_ = &caller.promise().outermost();
        return part_;
    }

    auto await_resume() { return part_.promise().take(); }

private:
    std::coroutine_handle<Promise> part_;
};

}  // namespace detail

template <typename T>
class MainFlow {
public:
    class promise_type : public detail::FlowPromise, public detail::FlowResult<T> {
    public:
        using detail::FlowPromise::FlowPromise;

        MainFlow get_return_object() {
            frame_ = std::coroutine_handle<promise_type>::from_promise(*this);
            return MainFlow(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_always initial_suspend() noexcept { return {}; }

        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> frame) noexcept {
                auto& promise = frame.promise();
                if (promise.caller_) {
                    return promise.caller_;
                }
                detail::FlowPromise::end(promise);
                return std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
    };

    MainFlow(MainFlow&& other) noexcept : frame_(std::exchange(other.frame_, {})) {}
    MainFlow& operator=(MainFlow&&) = delete;
    /// A flow that was never run is destroyed unstarted.
    ~MainFlow() {
        if (frame_) {
            frame_.destroy();
        }
    }

    /// Runs the flow now, up to its first wait; from then on it owns itself. `ended` runs once
    /// it has ended, after its frame is gone (see the lifetime rules above). Main thread.
    void run(std::function<void()> ended = {}) &&
        requires std::is_void_v<T>
    {
        auto frame = std::exchange(frame_, {});
        auto& promise = frame.promise();
        promise.ended_ = std::move(ended);
        detail::FlowPromise::resume(promise, frame);
    }

    /// Runs the flow as a part of the flow that awaits it and gives its result. Main thread.
    detail::PartAwaiter<promise_type> operator co_await() && { return detail::PartAwaiter<promise_type>(frame_); }

private:
    explicit MainFlow(std::coroutine_handle<promise_type> frame) : frame_(frame) {}

    std::coroutine_handle<promise_type> frame_;
};

/// Waits in a flow for an operation that calls back once, on the main thread: `start` is handed
/// the callback (a copyable `std::function`) and starts the operation; the flow goes on with
/// what the callback receives. A callback run at once goes on without waiting; a second call is
/// ignored.
///
///     auto fitted = co_await completion<Fitted>([&](auto done) { fitter().fit(geometry, display, done); });
template <typename T = void, typename Start>
detail::CompletionAwaiter<T, Start> completion(Start start) {
    return detail::CompletionAwaiter<T, Start>(std::move(start));
}

/// Waits in a flow until `wait` has passed on the main thread's clock.
inline auto delay(MainScheduler& main, std::chrono::nanoseconds wait) {
    return completion([&main, wait](std::function<void()> done) { main.postAfter(wait, std::move(done)); });
}

}  // namespace Pelmaris
