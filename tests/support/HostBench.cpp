#include "tests/support/HostBench.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "Tessalink/Net/TLSConfig.hpp"
#include "tests/support/StreamWait.hpp"

namespace Tessalink::Testing {

// ------------------------------------------------------------------ TestDevice

TestDevice::TestDevice(std::shared_ptr<MessageConnection> connection, Fingerprint fingerprint)
    : connection(std::move(connection)), fingerprint(std::move(fingerprint)) {}

TestDevice::~TestDevice() {
    connection->close(std::nullopt, CloseReason::local());
}

std::optional<ConnectionEvent> TestDevice::next() {
    auto read = readNext(connection->events(), std::chrono::seconds(30));
    if (read.value && read.value->is<ConnectionEvent::Rtt>()) {
        ++unclaimedRtts_;
    }
    return read.value;
}

bool TestDevice::waitForRtt() {
    while (unclaimedRtts_ == 0) {
        if (!next()) {
            return false;
        }
    }
    --unclaimedRtts_;
    return true;
}

std::optional<Message> TestDevice::nextMessage() {
    while (auto event = next()) {
        if (event->is<ConnectionEvent::Ready>() || event->is<ConnectionEvent::Rtt>()) {
            continue;
        }
        if (const auto* message = event->get<ConnectionEvent::Message>()) {
            return message->message;
        }
        ADD_FAILURE() << "device got " << event->toString() << " instead of a message";
        return std::nullopt;
    }
    ADD_FAILURE() << "device got no message";
    return std::nullopt;
}

std::optional<CloseReason> TestDevice::closedReason() {
    while (auto event = next()) {
        if (const auto* closed = event->get<ConnectionEvent::Closed>()) {
            return closed->reason;
        }
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ MuteSocket

MuteSocket::MuteSocket(const std::string& sourceAddress, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    local_ = std::string(text) + ":" + std::to_string(ntohs(local.sin_port));
}

MuteSocket::~MuteSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool MuteSocket::write(std::span<const std::uint8_t> bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool MuteSocket::waitClosedByHost(std::chrono::seconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 200) > 0) {
            std::uint8_t buffer[4096];
            const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return true;
            }
        }
    }
    return false;
}

// ------------------------------------------------------------------ HostBench

HostBench::HostBench(Options options) : identity(makeIdentity("Pelmaris")) {
    auto opened = TrustStore::open(secrets);
    if (!opened) {
        ADD_FAILURE() << "trust store: " << opened.error().toString();
        std::abort();
    }
    trust = *opened;
    HostServer::Settings settings{
        "Test Host",
        ListenerOptions{options.port, options.advertise, options.loopbackOnly},
        options.handshakeTimeout,
        options.pairingTimeout,
        nullptr,
        hostClock.time(),
    };
    if (options.inputSink) {
        settings.inputSink = [this](const Message& message) {
            std::lock_guard lock(inputsMutex_);
            inputs_.push_back(message);
        };
    }
    auto made = HostServer::make(network, identity, trust, std::move(settings));
    if (!made) {
        ADD_FAILURE() << "server: " << made.error().toString();
        std::abort();
    }
    server = *made;
}

HostBench::~HostBench() {
    if (server) {
        server->stop();
        // The stream ends once stop has run; what is left unread does not matter here.
        while (readNext(server->events(), std::chrono::seconds(30)).outcome == StreamRead::element) {
        }
        server.reset();
    }
    // Closing a session takes a few hops between strands (connection, session, server). Let
    // them run before the network thread goes, or the sessions still waiting on their
    // connections are never released.
    for (int round = 0; round < 20; ++round) {
        std::promise<void> barrier;
        asio::post(network.context().get_executor(), [&barrier] { barrier.set_value(); });
        barrier.get_future().wait();
    }
}

std::uint16_t HostBench::start() {
    server->start();
    auto listening = expectEvent<HostServerEvent::Listening>();
    port = listening ? listening->port : 0;
    return port;
}

std::optional<HostServerEvent> HostBench::nextEvent() {
    return readNext(server->events(), std::chrono::seconds(30)).value;
}

void HostBench::trustDevice(const DeviceIdentity& device, const std::string& name, double pairedAt) {
    auto added = trust->add(PairedDevice{device.fingerprint(), name, pairedAt}, asio::use_future).get();
    ASSERT_TRUE(added.has_value());
}

std::unique_ptr<TestDevice> HostBench::connect(const DeviceIdentity& device) {
    const Fingerprint host = identity.fingerprint();
    TLSConfig tls(device, [host](const Fingerprint& peer) { return peer == host; });
    auto connection =
        MessageConnection::connect(network, Endpoint::HostPort{"127.0.0.1", port}, tls, clientClock.time());
    if (!connection) {
        ADD_FAILURE() << "connect: " << connection.error().toString();
        return nullptr;
    }
    (*connection)->start();
    return std::make_unique<TestDevice>(std::move(*connection), device.fingerprint());
}

std::unique_ptr<TestDevice> HostBench::establish(const DeviceIdentity& device, const std::string& name) {
    auto client = connect(device);
    client->send(Message(helloFrom(name)));
    auto ack = client->nextMessage();
    EXPECT_TRUE(ack && ack->is<HelloAck>()) << (ack ? std::string(Tessalink::name(ack->type())) : "nothing");
    auto started = expectEvent<HostServerEvent::SessionStarted>();
    EXPECT_TRUE(started.has_value());
    return client;
}

std::vector<Message> HostBench::inputs() const {
    std::lock_guard lock(inputsMutex_);
    return inputs_;
}

Hello HostBench::helloFrom(const std::string& name, std::uint8_t version) {
    return Hello{version, name, 1194, 834, 2};
}

}  // namespace Tessalink::Testing
