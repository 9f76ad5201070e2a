// Sustained throughput of 1 MiB video-frame messages through one connection on loopback, as a
// ratio to a plain TLS 1.3 stream of the same bytes between two sockets in the same run, and the
// round-trip time of a small message against the same plain stream (its time over ours, so that
// higher is better there too). `openssl speed` gives the
// cipher's ceiling on this machine.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include "Tessalink/Core/EventStreamNext.hpp"
#include "Tessalink/Net/AcceptedSocket.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/MemoryPolicy.hpp"
#include "Tessalink/Net/MessageConnection.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Net/TLSConfig.hpp"
#include "Tessalink/Security/DeviceIdentity.hpp"

using namespace Tessalink;

namespace {

constexpr std::size_t frameSize = 1 << 20;
constexpr int framesPerRound = 64;
// The sender keeps this much in flight, as the capture pipeline does with its back-log check.
constexpr std::int64_t sendWindow = 8 << 20;

std::atomic<double> connectionBytesPerSecond{0};
std::atomic<double> tunedConnectionBytesPerSecond{0};
std::atomic<double> returningConnectionBytesPerSecond{0};
std::atomic<double> plainBytesPerSecond{0};
std::atomic<double> connectionRoundTrip{0};
std::atomic<double> plainRoundTrip{0};

DeviceIdentity identity(const char* name) {
    auto made = DeviceIdentity::generate(name, std::chrono::system_clock::now());
    if (!made) {
        std::fprintf(stderr, "identity: %s\n", made.error().toString().c_str());
        std::exit(1);
    }
    return *made;
}

std::optional<ConnectionEvent> next(MessageConnection& connection) {
    return connection.events().next(asio::use_future).get();
}

Message videoFrame() {
    VideoFrame frame;
    frame.timestamp = 1;
    frame.data = Bytes(frameSize, 0x3C);
    return Message(std::move(frame));
}

// ------------------------------------------------------------------ our connection

struct ConnectionPair {
    // Host and device are two machines in real use: each end gets a network thread of its own.
    NetworkThread hostNetwork;
    NetworkThread deviceNetwork;
    DeviceIdentity host = identity("Host");
    DeviceIdentity device = identity("Device");
    std::shared_ptr<MessageConnection> client;
    std::shared_ptr<MessageConnection> server;
    std::promise<void> hostDone;
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t framesReceived = 0;

    ConnectionPair() {
        asio::ip::tcp::acceptor acceptor(hostNetwork.context(), {asio::ip::address_v4::loopback(), 0});
        const Fingerprint hostPrint = host.fingerprint();
        const Fingerprint devicePrint = device.fingerprint();
        client = *MessageConnection::connect(
            deviceNetwork, Endpoint::HostPort{"127.0.0.1", acceptor.local_endpoint().port()},
            TLSConfig(device, [hostPrint](const Fingerprint& f) { return f == hostPrint; }));
        client->start();
        auto params = parameters(TLSConfig(host, [devicePrint](const Fingerprint& f) { return f == devicePrint; }),
                                 true, nullptr);
        server = MessageConnection::accepted({acceptor.accept(asio::make_strand(hostNetwork.context()))}, *params,
                                             std::make_shared<RejectedPeerCell>());
        server->start();
        next(*client);
        next(*server);
        // The host's consumer runs on its network thread, as a host session does: it echoes
        // text and counts video frames.
        asio::co_spawn(asio::make_strand(hostNetwork.context()), hostLoop(), asio::detached);
    }

    asio::awaitable<void> hostLoop() {
        while (auto event = co_await server->events().next(asio::use_awaitable)) {
            const auto* received = event->get<ConnectionEvent::Message>();
            if (received == nullptr) {
                continue;
            }
            if (received->message.is<Text>()) {
                server->send(received->message);
            } else {
                std::lock_guard lock(mutex);
                ++framesReceived;
                changed.notify_all();
            }
        }
        hostDone.set_value();
    }

    ~ConnectionPair() {
        client->close(ByeReason::normal, CloseReason::local());
        hostDone.get_future().wait();
        client.reset();
        server.reset();
    }
};

ConnectionPair& pair() {
    static ConnectionPair instance;
    return instance;
}

// `afterRound` runs after each round of frames, outside the timed part.
double sendVideoFrames(benchmark::State& state, const std::function<void()>& afterRound = {}) {
    auto& p = pair();
    const Message frame = videoFrame();
    double seconds = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::int64_t target;
        {
            std::lock_guard lock(p.mutex);
            target = p.framesReceived + framesPerRound;
        }
        for (int i = 0; i < framesPerRound; ++i) {
            while (p.client->pendingSendBytes() > sendWindow) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            p.client->send(frame);
        }
        std::unique_lock lock(p.mutex);
        p.changed.wait(lock, [&] { return p.framesReceived >= target; });
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += static_cast<std::int64_t>(framesPerRound * frameSize);
        lock.unlock();
        if (afterRound) {
            afterRound();
        }
    }
    state.SetBytesProcessed(bytes);
    return static_cast<double>(bytes) / seconds;
}

void BM_ConnectionVideoFrames(benchmark::State& state) {
    connectionBytesPerSecond = sendVideoFrames(state);
}

// The same after telling glibc to keep large blocks: by default a freed megabyte buffer goes
// back to the kernel and the next one is faulted in page by page, which costs as much as the
// cipher. This shows what keeping them buys (the threads keep the heaps they already have).
void BM_ConnectionVideoFramesKeepingLargeBlocks(benchmark::State& state) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    tunedConnectionBytesPerSecond = sendVideoFrames(state);
}

// The same, with the freed memory handed back after every round of 64 frames, far more often
// than the host does it (after each session): what giving memory back costs the stream.
void BM_ConnectionVideoFramesReturningMemory(benchmark::State& state) {
    returningConnectionBytesPerSecond = sendVideoFrames(state, [] { returnFreedMemory(); });
}


// Round trips in batches, driven from a coroutine on the device's network thread as a client
// session would: the only threads involved are the two network threads.
constexpr int roundTripsPerBatch = 100;

asio::awaitable<void> roundTrips(MessageConnection& client, std::promise<void>& done) {
    const Message ping(Text{"x"});
    for (int i = 0; i < roundTripsPerBatch; ++i) {
        client.send(ping);
        for (;;) {
            auto event = co_await client.events().next(asio::use_awaitable);
            if (!event || event->is<ConnectionEvent::Message>()) {
                break;
            }
        }
    }
    done.set_value();
}

void BM_ConnectionRoundTrip(benchmark::State& state) {
    auto& p = pair();
    auto strand = asio::make_strand(p.deviceNetwork.context());
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::promise<void> done;
        asio::co_spawn(strand, roundTrips(*p.client, done), asio::detached);
        done.get_future().wait();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    connectionRoundTrip = seconds / static_cast<double>(state.iterations() * roundTripsPerBatch);
    state.counters["round_trip_us"] = connectionRoundTrip * 1e6;
}

// ------------------------------------------------------------------ the reference: plain TLS 1.3

struct PlainTLS {
    SSL_CTX* serverContext = nullptr;
    SSL_CTX* clientContext = nullptr;
    SSL* server = nullptr;
    SSL* client = nullptr;
    int serverSocket = -1;
    int clientSocket = -1;

    PlainTLS() {
        const auto hostIdentity = *identity("Plain host").tlsIdentity();
        const auto clientIdentity = *identity("Plain client").tlsIdentity();
        serverContext = makeContext(hostIdentity);
        clientContext = makeContext(clientIdentity);

        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        clientSocket = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(clientSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        serverSocket = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const int on = 1;
        setsockopt(clientSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(serverSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        server = SSL_new(serverContext);
        client = SSL_new(clientContext);
        SSL_set_fd(server, serverSocket);
        SSL_set_fd(client, clientSocket);
        auto accepted = std::async(std::launch::async, [this] { return SSL_accept(server); });
        if (SSL_connect(client) != 1 || accepted.get() != 1) {
            std::fprintf(stderr, "plain TLS handshake failed\n");
            std::exit(1);
        }
    }

    static SSL_CTX* makeContext(const TLSIdentity& id) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
        SSL_CTX_use_certificate(ctx, id.certificate.get());
        SSL_CTX_use_PrivateKey(ctx, id.privateKey.get());
        SSL_CTX_set_num_tickets(ctx, 0);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        return ctx;
    }

    static void readExactly(SSL* ssl, std::size_t count) {
        std::vector<std::uint8_t> buffer(65536);
        while (count > 0) {
            std::size_t n = 0;
            if (SSL_read_ex(ssl, buffer.data(), std::min(buffer.size(), count), &n) != 1) {
                std::fprintf(stderr, "plain TLS read failed\n");
                std::exit(1);
            }
            count -= n;
        }
    }
};

PlainTLS& plain() {
    static PlainTLS instance;
    return instance;
}

void BM_PlainTLSStream(benchmark::State& state) {
    auto& p = plain();
    const Bytes frame = videoFrame().encoded();
    double seconds = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::thread reader([&] { PlainTLS::readExactly(p.server, framesPerRound * frame.size()); });
        for (int i = 0; i < framesPerRound; ++i) {
            std::size_t written = 0;
            SSL_write_ex(p.client, frame.data(), frame.size(), &written);
        }
        reader.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        bytes += static_cast<std::int64_t>(framesPerRound * frameSize);
    }
    state.SetBytesProcessed(bytes);
    plainBytesPerSecond = static_cast<double>(bytes) / seconds;
}

void BM_PlainTLSRoundTrip(benchmark::State& state) {
    auto& p = plain();
    const Bytes message = Message(Text{"x"}).encoded();
    const Bytes stop = Message(Text{"q"}).encoded();  // same length: the echo ends after it
    // The echoing side runs on its own thread, as the host's network thread does above.
    std::thread echo([&] {
        Bytes buffer(message.size());
        do {
            std::size_t got = 0;
            while (got < buffer.size()) {
                std::size_t n = 0;
                if (SSL_read_ex(p.server, buffer.data() + got, buffer.size() - got, &n) != 1) {
                    return;
                }
                got += n;
            }
            std::size_t written = 0;
            SSL_write_ex(p.server, buffer.data(), buffer.size(), &written);
        } while (buffer != stop);
    });
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t written = 0;
        SSL_write_ex(p.client, message.data(), message.size(), &written);
        PlainTLS::readExactly(p.client, message.size());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::size_t written = 0;
    SSL_write_ex(p.client, stop.data(), stop.size(), &written);
    PlainTLS::readExactly(p.client, stop.size());
    echo.join();
    plainRoundTrip = seconds / static_cast<double>(state.iterations());
}

BENCHMARK(BM_PlainTLSStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ConnectionVideoFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainTLSRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConnectionRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
// Last: the allocator setting stays for the rest of the process.
BENCHMARK(BM_ConnectionVideoFramesKeepingLargeBlocks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ConnectionVideoFramesReturningMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void printCipherCeiling() {
    std::FILE* speed = ::popen("openssl speed -evp aes-256-gcm -seconds 1 -bytes 16384 2>/dev/null", "r");
    if (speed == nullptr) {
        return;
    }
    char line[512];
    std::printf("openssl speed -evp aes-256-gcm (the cipher's ceiling on one core):\n");
    while (std::fgets(line, sizeof line, speed) != nullptr) {
        if (std::string(line).find("AES-256-GCM") != std::string::npos ||
            std::string(line).find("type") != std::string::npos) {
            std::printf("  %s", line);
        }
    }
    ::pclose(speed);
}

}  // namespace

int main(int argc, char** argv) {
    // "--host-allocator": the whole run with the host's allocator setting from the start (one
    // heap for every thread), as the host program sets it before its first thread.
    bool hostAllocator = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--host-allocator") {
            hostAllocator = true;
            std::swap(argv[i], argv[argc - 1]);
            --argc;
            break;
        }
    }
    if (hostAllocator) {
        keepLargeBlocks();
        std::printf("with the host's allocator setting from the start\n");
    }
    Log::net().setLevel(Log::Level::warning);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    printCipherCeiling();
    benchmark::RunSpecifiedBenchmarks();
    if (plainBytesPerSecond > 0 && connectionBytesPerSecond > 0) {
        std::printf("1 MiB video frames: %.0f MB/s through the connection, %.0f MB/s plain TLS 1.3: ratio %.2f\n",
                    connectionBytesPerSecond / 1e6, plainBytesPerSecond / 1e6,
                    connectionBytesPerSecond / plainBytesPerSecond);
    }
    if (plainBytesPerSecond > 0 && tunedConnectionBytesPerSecond > 0) {
        std::printf("  keeping large blocks in the allocator: %.0f MB/s: ratio %.2f\n",
                    tunedConnectionBytesPerSecond / 1e6, tunedConnectionBytesPerSecond / plainBytesPerSecond);
    }
    if (tunedConnectionBytesPerSecond > 0 && returningConnectionBytesPerSecond > 0) {
        std::printf("  and handing freed memory back after every 64 frames: %.0f MB/s: ratio %.2f to keeping them\n",
                    returningConnectionBytesPerSecond / 1e6,
                    returningConnectionBytesPerSecond / tunedConnectionBytesPerSecond);
    }
    if (plainRoundTrip > 0 && connectionRoundTrip > 0) {
        std::printf("small message round trip: %.1f us through the connection, %.1f us plain TLS 1.3: ratio %.2f\n",
                    connectionRoundTrip * 1e6, plainRoundTrip * 1e6, plainRoundTrip / connectionRoundTrip);
    }
    benchmark::Shutdown();
    return 0;
}
