// Many connections in a row must leave nothing behind.

#include <filesystem>
#include <future>

#include <malloc.h>

#include <asio/post.hpp>

#include "tests/Tessalink/Net/NetTestFixture.hpp"
#include "tests/support/LogCapture.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;

namespace {

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::size_t heapInUse() {
    return mallinfo2().uordblks;
}

class ConnectionSoak : public NetTest {
protected:
    /// Lets everything already queued on the network thread run.
    void drainNetworkThread() {
        for (int i = 0; i < 4; ++i) {
            std::promise<void> done;
            asio::post(network.context(), [&done] { done.set_value(); });
            done.get_future().wait();
        }
    }

    /// One whole life: connect, secure, one message each way, a bye, both closed and released.
    void oneConnection() {
        auto client = connectTo(listenPort(), oursTLS.fingerprint);
        client->start();
        auto host = acceptOne(only(oursTLS.fingerprint));
        host->start();
        ASSERT_TRUE(nextEvent(*client)->is<ConnectionEvent::Ready>());
        ASSERT_TRUE(nextEvent(*host)->is<ConnectionEvent::Ready>());
        client->send(Message(Text{"hello"}));
        ASSERT_EQ(nextEventSkippingRtt(*host), ConnectionEvent{ConnectionEvent::Message{Message(Text{"hello"})}});
        host->send(Message(Text{"back"}));
        ASSERT_EQ(nextEventSkippingRtt(*client), ConnectionEvent{ConnectionEvent::Message{Message(Text{"back"})}});
        client->close(ByeReason::normal, CloseReason::local());
        ASSERT_EQ(closeReason(eventsUntilClosed(*host)), CloseReason::peerSaidBye(ByeReason::normal));
        ASSERT_EQ(closeReason(eventsUntilClosed(*client)), CloseReason::local());
    }
};

TEST_F(ConnectionSoak, AThousandConnectionsLeaveNoDescriptorsAndNoGrowingHeap) {
    // A thousand connections' worth of info lines would drown the output.
    const auto level = Log::net().level();
    Log::net().setLevel(Log::Level::warning);

    const std::size_t descriptors = openDescriptors();
    // The first few hundred fill the allocator's and the libraries' caches; the heap is compared
    // between the middle and the end.
    constexpr int total = 1000;
    constexpr int middle = 500;
    std::size_t heapAtMiddle = 0;
    for (int i = 0; i < total; ++i) {
        ASSERT_NO_FATAL_FAILURE(oneConnection());
        if (i + 1 == middle) {
            drainNetworkThread();
            malloc_trim(0);
            heapAtMiddle = heapInUse();
        }
    }
    drainNetworkThread();
    malloc_trim(0);
    Log::net().setLevel(level);

    EXPECT_EQ(openDescriptors(), descriptors);
    // A leaked TLS session or connection object per round would be well over 64 KiB for the
    // second 500 rounds; once the caches are warm the heap stays flat within a few kilobytes.
    const auto grown = static_cast<std::int64_t>(heapInUse()) - static_cast<std::int64_t>(heapAtMiddle);
    EXPECT_LT(grown, 64 * 1024) << "heap grew by " << grown << " bytes over " << total - middle << " connections";
}

}  // namespace
