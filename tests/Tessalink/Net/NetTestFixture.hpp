#pragma once
// Shared set-up of the connection tests: a network thread, a clock the test moves, two
// device identities, and a loopback listener for connections that play the host.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include "Tessalink/Net/MessageConnection.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Net/TLSConfig.hpp"
#include "tests/support/ConnectionEvents.hpp"
#include "tests/support/ManualClock.hpp"
#include "tests/support/RawTlsPeer.hpp"
#include "tests/support/TestIdentity.hpp"

namespace Tessalink::Testing {

class NetTest : public ::testing::Test {
protected:
    /// A rule admitting exactly `fingerprint`.
    static TLSConfig::AcceptPeer only(Fingerprint fingerprint) {
        return [fingerprint](const Fingerprint& peer) { return peer == fingerprint; };
    }

    /// Our outgoing connection to 127.0.0.1:`port`, trusting only `trusted`.
    std::shared_ptr<MessageConnection> connectTo(std::uint16_t port, const Fingerprint& trusted) {
        auto connection = MessageConnection::connect(network, Endpoint::HostPort{"127.0.0.1", port},
                                                     TLSConfig(ours, only(trusted)), clock.time());
        EXPECT_TRUE(connection.has_value());
        return std::move(*connection);
    }

    std::uint16_t listenPort() const { return acceptor.local_endpoint().port(); }

    /// Waits for the next connection on `acceptor` and wraps it as the host does; with
    /// `sendBuffer`, the socket's kernel send buffer is that small.
    std::shared_ptr<MessageConnection> acceptOne(TLSConfig::AcceptPeer rule, TLSConfig::OnReject onReject = nullptr,
                                                 std::optional<int> sendBuffer = std::nullopt) {
        auto params = parameters(TLSConfig(ours, std::move(rule)), true, std::move(onReject));
        EXPECT_TRUE(params.has_value());
        auto socket = acceptor.accept(asio::make_strand(network.context()));
        if (sendBuffer) {
            socket.set_option(asio::socket_base::send_buffer_size(*sendBuffer));
        }
        return MessageConnection::accepted(std::move(socket), std::move(*params), std::make_shared<RejectedPeerCell>(),
                                           clock.time());
    }

    /// Our outgoing connection to a raw peer that listens, both secured: returns after `ready`.
    std::shared_ptr<MessageConnection> readyClientWith(RawTlsPeer& peer) {
        const auto port = peer.listen();
        auto connection = connectTo(port, theirsTLS.fingerprint);
        connection->start();
        EXPECT_TRUE(peer.acceptTls());
        auto ready = nextEvent(*connection);
        EXPECT_TRUE(ready && ready->is<ConnectionEvent::Ready>()) << (ready ? ready->toString() : "ended");
        return connection;
    }

    /// Our host-side connection to `peer` (made with `smallBuffer`), both secured: returns
    /// after `ready`. Both kernel buffers are small, so a frame much larger than they hold stays
    /// in flight, and counts in the back-log, until the peer reads it.
    std::shared_ptr<MessageConnection> readyHostWithSmallBuffers(RawTlsPeer& peer) {
        peer.connectTcp(listenPort());
        auto connection = acceptOne(only(theirsTLS.fingerprint), nullptr, smallBuffer);
        connection->start();
        EXPECT_TRUE(peer.secureAsClient());
        auto ready = nextEvent(*connection);
        EXPECT_TRUE(ready && ready->is<ConnectionEvent::Ready>()) << (ready ? ready->toString() : "ended");
        return connection;
    }
    /// A kernel buffer size for `readyHostWithSmallBuffers` and its peer.
    static constexpr int smallBuffer = 4096;

    NetworkThread network;  // first: outlives everything that uses it
    ManualClock clock;
    DeviceIdentity ours = makeIdentity("Studio");
    DeviceIdentity theirs = makeIdentity("Tablet");
    TLSIdentity oursTLS = tlsIdentity(ours);
    TLSIdentity theirsTLS = tlsIdentity(theirs);
    asio::ip::tcp::acceptor acceptor{network.context(),
                                     asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

/// A loopback port held by a listening socket, as another program would hold it; free again
/// once this is gone.
struct PortHolder {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    PortHolder() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~PortHolder() { ::close(fd); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
};

/// Non-heartbeat messages of `messages` (pings may go out on the connection's own tick).
inline std::vector<Message> withoutHeartbeat(const std::vector<Message>& messages) {
    std::vector<Message> kept;
    for (const auto& m : messages) {
        if (!m.is<Ping>() && !m.is<Pong>()) {
            kept.push_back(m);
        }
    }
    return kept;
}

/// The next message from `peer` that is not part of the heartbeat.
inline std::optional<Message> readNonHeartbeat(RawTlsPeer& peer) {
    auto next = peer.readMessage();
    while (next && (next->is<Ping>() || next->is<Pong>())) {
        next = peer.readMessage();
    }
    return next;
}

/// The messages among `events`.
inline std::vector<Message> deliveredMessages(const std::vector<ConnectionEvent>& events) {
    std::vector<Message> messages;
    for (const auto& e : events) {
        if (const auto* m = e.get<ConnectionEvent::Message>()) {
            messages.push_back(m->message);
        }
    }
    return messages;
}

}  // namespace Tessalink::Testing
