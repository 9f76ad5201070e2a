#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "Tessalink/Core/EventStreamNext.hpp"
#include "Tessalink/Core/EventStream.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"

using namespace Tessalink;
using namespace std::chrono_literals;

TEST(Log, FiveCategoriesUnderOneSubsystem) {
    Testing::LogCapture capture;
    Log::capture().info("c");
    Log::encode().debug("e");
    Log::net().error("n");
    Log::input().info("i");
    Log::decode().info("d");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].category, "capture");
    EXPECT_EQ(records[1].category, "encode");
    EXPECT_EQ(records[1].level, Log::Level::debug);
    EXPECT_EQ(records[2].category, "net");
    EXPECT_EQ(records[2].level, Log::Level::error);
    EXPECT_EQ(records[3].category, "input");
    EXPECT_EQ(records[4].category, "decode");
    EXPECT_EQ(Log::subsystem, "com.quarrywren.Pelmaris");
    EXPECT_EQ(&Log::net(), &Log::net());
}

TEST(Log, PrivateValuesAreRedactedByDefault) {
    // CTest runs without PELMARIS_LOG_PRIVATE; the variable is read once per process.
    ASSERT_EQ(std::getenv("PELMARIS_LOG_PRIVATE"), nullptr);
    Testing::LogCapture capture;
    const std::string device = "Ana's iPad";
    Log::net().info("Session with {} from {}", Log::priv(device), Log::priv("192.168.1.20:51920"));
    EXPECT_TRUE(capture.contains("Session with <private> from <private>"));
    EXPECT_FALSE(capture.containsFragment("Ana"));
}

TEST(Log, CreationIsThreadSafe) {
    std::vector<std::thread> threads;
    std::atomic<const void*> seen{nullptr};
    std::atomic<bool> differ{false};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            const void* p = &Log::decode();
            const void* expected = nullptr;
            if (!seen.compare_exchange_strong(expected, p) && expected != p) {
                differ = true;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(differ);
}

namespace {

// Consumes `stream` on a strand of `io` until it ends, recording every element.
void consumeAll(asio::io_context& io, EventStream<int>& stream, std::vector<int>& out, bool& ended) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            while (auto v = co_await stream.next(asio::use_awaitable)) {
                out.push_back(*v);
            }
            ended = true;
        },
        asio::detached);
}

}  // namespace

TEST(EventStream, FinishDeliversBufferedThenEnds) {
    asio::io_context io;
    EventStream<int> stream;
    stream.yield(1);
    stream.yield(2);
    stream.finish();
    stream.yield(3);  // ignored after finish
    std::vector<int> got;
    bool ended = false;
    consumeAll(io, stream, got, ended);
    io.run();
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_TRUE(ended);
}

TEST(EventStream, ManyProducersOneConsumerLoseNothing) {
    asio::io_context io;
    EventStream<int> stream;
    std::vector<int> got;
    bool ended = false;
    consumeAll(io, stream, got, ended);
    std::thread runner([&] { io.run(); });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 2500; ++i) {
                stream.yield(p * 10000 + i);
            }
        });
    }
    for (auto& t : producers) {
        t.join();
    }
    stream.finish();
    runner.join();
    ASSERT_TRUE(ended);
    ASSERT_EQ(got.size(), 10'000u);
    // Each producer's elements arrive in the order it yielded them.
    std::vector<int> last(4, -1);
    for (int v : got) {
        const int p = v / 10000;
        EXPECT_GT(v % 10000, last[static_cast<std::size_t>(p)]);
        last[static_cast<std::size_t>(p)] = v % 10000;
    }
}

TEST(EventStream, DestroyingTheStreamWakesAParkedConsumer) {
    asio::io_context io;
    bool ended = false;
    std::vector<int> got;
    {
        auto stream = std::make_unique<EventStream<int>>();
        consumeAll(io, *stream, got, ended);
        io.run_one();  // the consumer parks
        EXPECT_FALSE(ended);
        stream.reset();
    }
    io.restart();
    io.run();
    EXPECT_TRUE(ended);
}

TEST(SerialQueue, RunsInOrderOnItsOwnThread) {
    SerialQueue queue("com.quarrywren.Pelmaris.test");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) {
        queue.post([&, i] {
            EXPECT_TRUE(queue.isCurrent());
            order.push_back(i);
        });
    }
    const auto size = queue.sync([&] { return order.size(); });
    EXPECT_EQ(size, 100u);
    EXPECT_FALSE(queue.isCurrent());
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    // sync on the queue itself runs inline instead of deadlocking.
    EXPECT_EQ(queue.sync([&] { return queue.sync([] { return 5; }); }), 5);
}

TEST(SerialQueue, CancelledDelayedTaskDoesNotRun) {
    Testing::ManualClock clock;
    SerialQueue queue("com.quarrywren.Pelmaris.test", clock.time());
    std::vector<int> ran;
    auto cancelled = queue.postAfter(20ms, [&] { ran.push_back(1); });
    queue.postAfter(40ms, [&] { ran.push_back(3); });
    queue.postAfter(30ms, [&] { ran.push_back(2); });
    cancelled.cancel();
    clock.advance(30ms);
    EXPECT_EQ(queue.sync([&] { return ran; }), std::vector<int>{2});
    clock.advance(10ms);
    EXPECT_EQ(queue.sync([&] { return ran; }), (std::vector<int>{2, 3}));
    EXPECT_EQ(clock.time()->pendingTimers(), 0);
}

TEST(SerialQueue, ADelayedTaskWaitsForItsTimeOnTheQueue) {
    Testing::ManualClock clock;
    SerialQueue queue("com.quarrywren.Pelmaris.test", clock.time());
    std::atomic<bool> onQueue{false};
    std::atomic<int> ran{0};
    queue.postAfter(5s, [&] {
        onQueue = queue.isCurrent();
        ran += 1;
    });
    clock.advance(5s - 1ns);
    queue.sync([] {});
    EXPECT_EQ(ran.load(), 0);
    clock.advance(1ns);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(onQueue.load());
}

TEST(SerialQueue, DelayedTasksOfAQueueThatIsGoneNeverRun) {
    Testing::ManualClock clock;
    std::atomic<int> ran{0};
    {
        SerialQueue queue("com.quarrywren.Pelmaris.test", clock.time());
        queue.postAfter(1s, [&] { ran += 1; });
        queue.postAfter(2s, [&] { ran += 1; });
        EXPECT_EQ(clock.time()->pendingTimers(), 2);
    }
    EXPECT_EQ(clock.time()->pendingTimers(), 0);
    clock.advance(3s);
    EXPECT_EQ(ran.load(), 0);
}

TEST(SerialQueue, DelayedTaskRunsOnTheMachinesClock) {
    SerialQueue queue("com.quarrywren.Pelmaris.test");
    std::promise<bool> ran;
    queue.postAfter(1ms, [&] { ran.set_value(queue.isCurrent()); });
    auto future = ran.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST(SystemTime, MonotonicAndContinuousClocksAdvance) {
    const auto time = systemTime();
    const auto a = time->monotonicNow();
    const auto b = time->continuousNow();
    // A real timer of one millisecond: the clocks must have moved once it fired.
    asio::io_context io;
    bool fired = false;
    time->after(1ms, io.get_executor(), [&] { fired = true; });
    io.run();
    ASSERT_TRUE(fired);
    EXPECT_GT(time->monotonicNow(), a);
    EXPECT_GT(time->continuousNow(), b);
}
