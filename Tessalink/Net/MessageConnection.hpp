#pragma once
// The one transport of the system: protocol messages over one TLS 1.3 connection on TCP.
//
// The connection owns the framing, the receive loop, the heartbeat, the set-up deadline,
// send-side back-pressure and the orderly close with an optional bye. Its owner sees only
// `events()` (ready, each message, each round-trip time, then exactly one closed) and calls
// `send` and `close`.
//
// One asynchronous shape: the commands (`start`, `send`, `close`) return at once and are carried
// out on the connection's strand; whatever they lead to comes back as an event, which the owner
// awaits from `events()`. Inside, the read loop and the write loop are coroutines on the strand.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/EventStream.hpp"
#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Net/CloseReason.hpp"
#include "Tessalink/Net/ConnectionEvent.hpp"
#include "Tessalink/Net/Endpoint.hpp"
#include "Tessalink/Net/TLSConfig.hpp"
#include "Tessalink/Security/Fingerprint.hpp"

namespace Tessalink {

class NetworkThread;
class TimeSource;
struct AcceptedSocket;

/// The fingerprint TLS refused on one connection, if any. Written by the verify step (network
/// thread), read by the connection; any thread.
class RejectedPeerCell {
public:
    void store(Fingerprint fingerprint) {
        std::lock_guard lock(mutex_);
        value_ = std::move(fingerprint);
    }
    std::optional<Fingerprint> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Fingerprint> value_;
};

/// Owned by its session through a `std::shared_ptr`. Every public method may be called from any
/// thread; all state work happens on the connection's own strand of the network thread.
/// Releasing the last reference closes the connection (reason `local`, no bye) and cancels
/// its I/O.
class MessageConnection {
public:
    /// The tick of the heartbeat and of the set-up deadline.
    static constexpr std::chrono::milliseconds tickInterval{250};
    /// Time from construction within which TLS must complete.
    static constexpr std::chrono::seconds setupDeadline{5};
    /// Back-log at which received pings go unanswered.
    static constexpr std::int64_t pongBacklogLimit = outboundBacklogLimit;
    /// Back-log at which `send` gives up on the peer.
    static constexpr std::int64_t sendBacklogLimit = 67'108'864;
    /// The most bytes taken from the transport per receive.
    static constexpr std::size_t receiveChunk = 65'536;
    /// How long a bye may take to go out before the transport is cut anyway.
    static constexpr std::chrono::seconds byeGrace{1};

    /// An outgoing connection (the TLS client) to `endpoint`, trusting the host whose
    /// fingerprint `tls` accepts; a refused host ends it with `untrustedPeer`. Nothing happens
    /// on the network before `start`. Fails when the TLS identity is unusable. Any thread.
    /// Its deadline, tick and timers run on `time`; absent, on the machine's clocks.
    static std::expected<std::shared_ptr<MessageConnection>, SecurityError> connect(
        NetworkThread& network, Endpoint::HostPort endpoint, const TLSConfig& tls,
        std::shared_ptr<TimeSource> time = nullptr);
    /// The same to a host and port or to a DNS-SD service, such as a discovered host's
    /// endpoint. A service is looked up through the Avahi daemon when the connection starts and
    /// every address it has is tried at once; the first to connect wins. A service that cannot
    /// be looked up, or none of whose addresses connects, ends with `failed` as an unreachable
    /// host and port does, and the set-up deadline covers the lookup. Any thread.
    static std::expected<std::shared_ptr<MessageConnection>, SecurityError> connect(
        NetworkThread& network, Endpoint endpoint, const TLSConfig& tls, std::shared_ptr<TimeSource> time = nullptr);

    /// Wraps a socket the host just accepted (the TLS server), not yet secured; the listener
    /// hands it over as "Tessalink/Net/AcceptedSocket.hpp" shows. The listener shares one `tls`
    /// among its connections and passes a fresh `rejectedPeer` cell for each. Any thread.
    static std::shared_ptr<MessageConnection> accepted(AcceptedSocket socket, std::shared_ptr<TLSParameters> tls,
                                                       std::shared_ptr<RejectedPeerCell> rejectedPeer,
                                                       std::shared_ptr<TimeSource> time = nullptr);

    ~MessageConnection();
    MessageConnection(const MessageConnection&) = delete;
    MessageConnection& operator=(const MessageConnection&) = delete;

    /// The events, consumed by the owner alone. Lives as long as this object.
    EventStream<ConnectionEvent>& events();

    /// Begins connecting and ticking. A second call is ignored.
    void start();
    /// Frames `message` on the caller's thread and queues it. A message over the frame limit
    /// is dropped with an error line; a back-log of 64 MiB closes the connection. Harmless
    /// after closing.
    void send(const Message& message);
    /// Closes with `reason`, telling the peer `bye` first when the connection is ready. The
    /// first close wins.
    void close(std::optional<ByeReason> bye, CloseReason reason);

    /// The remote address and port, known once the TCP connection stands.
    std::optional<Endpoint> endpoint() const;
    /// Whether the connection runs over a cellular (WWAN) interface; false while unknown.
    bool usesCellular() const;
    /// Bytes accepted for sending that the transport has not yet taken.
    std::int64_t pendingSendBytes() const;

    class Core;

private:
    explicit MessageConnection(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

/// The connection's remote endpoint for log lines, or "unknown endpoint". Any thread.
std::string endpointDescription(const MessageConnection& connection);

}  // namespace Tessalink
