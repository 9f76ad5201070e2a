#include <atomic>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "Tessalink/Core/Clock.hpp"
#include "Tessalink/Core/EventStream.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "tests/support/LogCapture.hpp"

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
    SerialQueue queue("com.quarrywren.Pelmaris.test");
    std::atomic<int> ran{0};
    auto cancelled = queue.postAfter(20ms, [&] { ran += 1; });
    cancelled.cancel();
    std::promise<void> done;
    queue.postAfter(40ms, [&] {
        ran += 10;
        done.set_value();
    });
    done.get_future().wait();
    EXPECT_EQ(ran.load(), 10);
}

TEST(Clock, MonotonicAndBootClocksAdvance) {
    const auto mono = monotonicClock();
    const auto boot = bootClock();
    const auto a = mono();
    const auto b = boot();
    std::this_thread::sleep_for(2ms);
    EXPECT_GT(mono(), a);
    EXPECT_GT(boot(), b);
}
