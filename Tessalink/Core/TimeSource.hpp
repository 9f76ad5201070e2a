#pragma once
// The one source of time and timers. Every object that reads the time or waits for it gets a
// `TimeSource` at construction: the machine's clocks and Asio timers in the product, a manual
// clock in tests, which fires what falls due when the test moves it.
//
// Only the executor's name is declared here: code that passes one includes
// <asio/any_io_executor.hpp>, and the many parts that only read the time do not compile Asio.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "Tessalink/Core/AsioDeclarations.hpp"

namespace Tessalink {

/// A clock read only through a `TimeSource`: nanoseconds since an origin of its own. Two clocks
/// are two types, so a monotonic time can never be compared with a continuous one.
template <typename Name>
struct SourceClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<SourceClock>;
    static constexpr bool is_steady = true;
};

/// CLOCK_MONOTONIC: stops while the machine sleeps.
using MonotonicClock = SourceClock<struct MonotonicName>;
/// CLOCK_BOOTTIME: keeps counting while the machine sleeps, for deadlines a user waits out.
using ContinuousClock = SourceClock<struct ContinuousName>;

/// A delayed task as its owner holds it. Dropping the handle does not cancel the task.
class TimerHandle {
public:
    /// What a time source keeps of one delayed task.
    class State {
    public:
        virtual ~State() = default;
        /// Stops the task if it has not started. Any thread.
        virtual void cancel() = 0;
        /// True once cancelled; the task checks it on its executor before it runs.
        bool isCancelled() const { return cancelled_.load(); }

    protected:
        std::atomic<bool> cancelled_{false};
    };

    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    /// Stops the task if it has not started yet. Any thread; called on the task's own
    /// executor it is certain: the task never runs afterwards, even if it was already due.
    void cancel() {
        if (state_) {
            state_->cancel();
        }
    }
    /// True when the handle refers to a task (cancelled, run or pending).
    explicit operator bool() const { return state_ != nullptr; }

private:
    std::shared_ptr<State> state_;
};

/// Shared by every object that uses it; any thread may call any member.
class TimeSource {
public:
    using Task = std::function<void()>;

    virtual ~TimeSource() = default;

    /// Now on the monotonic clock.
    virtual MonotonicClock::time_point monotonicNow() const = 0;
    /// Now on the continuous clock, which counts the time the machine slept.
    virtual ContinuousClock::time_point continuousNow() const = 0;
    /// The wall clock, for stamps a person reads (when a device was paired).
    virtual std::chrono::system_clock::time_point wallNow() const = 0;

    /// Runs `task` on `executor` once `delay` has passed on the monotonic clock, unless the
    /// handle cancels it first. A timer is bound to its owner's strand or queue: pass that.
    virtual TimerHandle after(std::chrono::nanoseconds delay, asio::any_io_executor executor, Task task) = 0;
    /// The same on the continuous clock: time the machine slept counts towards `delay`.
    virtual TimerHandle afterContinuous(std::chrono::nanoseconds delay, asio::any_io_executor executor,
                                        Task task) = 0;
};

/// The machine's clocks, with timers on Asio (the continuous ones on a CLOCK_BOOTTIME timerfd).
/// One shared instance; any thread.
std::shared_ptr<TimeSource> systemTime();

}  // namespace Tessalink
