#include "Tessalink/Core/TimeSource.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <ctime>
#include <type_traits>

#include <asio/dispatch.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

namespace Tessalink {
namespace {

std::chrono::nanoseconds readClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// One wait on an Asio object (a timer, or a timerfd's descriptor) bound to the owner's executor.
template <typename Object>
class AsioWait final : public TimerHandle::State, public std::enable_shared_from_this<AsioWait<Object>> {
public:
    explicit AsioWait(Object object) : object_(std::move(object)) {}

    template <typename StartWait>
    void start(StartWait startWait, TimeSource::Task task) {
        startWait(object_, [self = this->shared_from_this(), task = std::move(task)](const std::error_code&) {
            if (!self->isCancelled()) {
                task();
            }
        });
    }

    void cancel() override {
        cancelled_.store(true);
        // The object belongs to its executor; cancelling it there frees the wait at once rather
        // than at its deadline (a pending wait keeps an io_context running).
        asio::dispatch(object_.get_executor(), [self = this->shared_from_this()] {
            if constexpr (std::is_same_v<Object, asio::posix::stream_descriptor>) {
                std::error_code ignored;
                self->object_.cancel(ignored);
            } else {
                self->object_.cancel();
            }
        });
    }

private:
    Object object_;
};

class SystemTime final : public TimeSource {
public:
    MonotonicClock::time_point monotonicNow() const override {
        return MonotonicClock::time_point(readClock(CLOCK_MONOTONIC));
    }
    ContinuousClock::time_point continuousNow() const override {
        return ContinuousClock::time_point(readClock(CLOCK_BOOTTIME));
    }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }

    TimerHandle after(std::chrono::nanoseconds delay, asio::any_io_executor executor, Task task) override {
        // asio::steady_timer reads CLOCK_MONOTONIC on Linux, the monotonic clock itself.
        auto timer = std::make_shared<AsioWait<asio::steady_timer>>(asio::steady_timer(executor, delay));
        timer->start([](asio::steady_timer& object, auto handler) { object.async_wait(std::move(handler)); },
                     std::move(task));
        return TimerHandle(std::move(timer));
    }

    TimerHandle afterContinuous(std::chrono::nanoseconds delay, asio::any_io_executor executor, Task task) override {
        const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd < 0) {
            // Without a timerfd (a very old kernel) the deadline still passes, only not asleep.
            return after(delay, std::move(executor), std::move(task));
        }
        // A zero time disarms a timerfd: a deadline already past waits one nanosecond.
        const auto wait = std::max(delay, std::chrono::nanoseconds(1));
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
        spec.it_value.tv_nsec = static_cast<long>((wait % std::chrono::seconds(1)).count());
        timerfd_settime(fd, 0, &spec, nullptr);
        // Asio's timers all run on the monotonic clock, which stops while the machine sleeps; a
        // CLOCK_BOOTTIME timerfd keeps counting through sleep and is awaited like any descriptor.
        using Descriptor = asio::posix::stream_descriptor;
        auto timer = std::make_shared<AsioWait<Descriptor>>(Descriptor(executor, fd));
        timer->start([](Descriptor& object,
                        auto handler) { object.async_wait(Descriptor::wait_read, std::move(handler)); },
                     std::move(task));
        return TimerHandle(std::move(timer));
    }
};

}  // namespace

std::shared_ptr<TimeSource> systemTime() {
    static const auto shared = std::make_shared<SystemTime>();
    return shared;
}

}  // namespace Tessalink
