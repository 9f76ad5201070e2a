#pragma once
// The client's side of one session with a host.
//
// In connect mode the host must already be trusted: the session opens TLS, sends its hello
// and waits for the host's helloAck. In pair mode it accepts any host certificate, runs the
// client half of the pairing exchange with the 6-digit code both users compare, stores the
// host once both have accepted, and then goes on as connect mode does. Once connected it
// passes the host's messages to its owner as events, hands video to an optional sink, and
// sends the owner's messages. One session per attempt: it is never reused.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/async_result.hpp>

#include "Tessalink/Core/AsioDeclarations.hpp"
#include "Tessalink/Core/TimeSource.hpp"
#include "Tessalink/Core/Completion.hpp"
#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/EventStream.hpp"
#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Net/CloseReason.hpp"
#include "Tessalink/Core/TaggedVariant.hpp"
#include "Tessalink/Net/ConnectionEvent.hpp"
#include "Tessalink/Net/SessionEventCases.hpp"
#include "Tessalink/Net/Endpoint.hpp"
#include "Tessalink/Net/MessageConnection.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Net/SetupTimer.hpp"
#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/Fingerprint.hpp"
#include "Tessalink/Security/PairedDevice.hpp"
#include "Tessalink/Security/Pairing.hpp"
#include "Tessalink/Security/SecurityError.hpp"
#include "Tessalink/Security/TrustStore.hpp"

namespace Tessalink {

class Turnstile;

/// The cases of `ClientSessionEvent`. Their details name a host: log them through `Log::priv`.
struct ClientSessionEventCases : SessionEventCases {
    /// Pair mode: the host's reveal matched its commitment; show this code to the user.
    struct PairingCode {
        static constexpr std::string_view name = "pairingCode";
        std::string code;
        std::string details() const { return code; }
        bool operator==(const PairingCode&) const = default;
    };
    /// Pair mode: both users accepted and the host was stored.
    struct Paired {
        static constexpr std::string_view name = "paired";
        PairedDevice device;
        std::string details() const { return device.name + ", " + device.fingerprint.shortHex(); }
        bool operator==(const Paired&) const = default;
    };
    /// The hello exchange succeeded.
    struct Connected {
        static constexpr std::string_view name = "connected";
        HelloAck ack;
        Fingerprint host;
        std::string details() const { return ack.hostName + ", " + host.shortHex(); }
        bool operator==(const Connected&) const = default;
    };

    using Variant = std::variant<PairingCode, Paired, Connected, Message, Rtt, Disconnected>;
};

/// What a client session tells its owner. An immutable value; any thread. `toString()` for
/// logs and test output: `connected(Studio, 0123456789abcdef)`, `message(displayList)`,
/// `disconnected(local)`.
struct ClientSessionEvent : TaggedVariant<ClientSessionEventCases> {
    using TaggedVariant::TaggedVariant;
};

/// An actor on its own strand of the network thread. Owned through a `std::shared_ptr`; the
/// task `start` begins keeps it alive until its connection has closed. `start`, `send`,
/// `endpoint`, `usesCellular`, `close`, `confirmPairing` and `isEstablished` may be called from
/// any thread; everything else runs on the strand.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    enum class Mode { connect, pair };

    /// Called on the session's strand with each videoConfig and videoFrame while connected; it
    /// should hand the work on rather than block. The message is the sink's own: a frame moved on
    /// from it reaches the decoder without any other holder of its bytes.
    using VideoSink = std::function<void(Tessalink::Message)>;

    /// What the owner decides for one attempt.
    struct Options {
        Mode mode = Mode::connect;
        /// Sent once the host is trusted; its device name also goes in the pair request.
        Hello hello;
        /// The name under which a host paired in this session is stored.
        std::string hostLabel;
        /// Limit for TLS and the hello together, and again for the hello after pairing.
        std::chrono::nanoseconds handshakeTimeout = Tessalink::handshakeTimeout;
        /// Limit for the pairing exchange, from TLS ready until both users accepted.
        std::chrono::nanoseconds pairingTimeout = Tessalink::pairingWindowDuration;
        /// Receives video instead of the event stream when set.
        VideoSink videoSink;
    };

    /// Builds the session and its outgoing connection to `endpoint`. In connect mode TLS
    /// accepts the host exactly when `trust` holds its fingerprint at the moment of
    /// verification; in pair mode it accepts any host. Fails when the identity is unusable for
    /// TLS. Nothing happens on the network before `start`. `time` drives the connection's
    /// heartbeat, the set-up deadlines and the paired-at stamp. Any thread.
    static std::expected<std::shared_ptr<ClientSession>, SecurityError> create(
        NetworkThread& network, Endpoint::HostPort endpoint, const DeviceIdentity& identity,
        std::shared_ptr<TrustStore> trust, Options options, std::shared_ptr<TimeSource> time = systemTime());
    /// The same towards any endpoint: a host and port, or the DNS-SD service of a host that
    /// `HostBrowser` found (`DiscoveredHost::endpoint`), looked up when the session starts.
    static std::expected<std::shared_ptr<ClientSession>, SecurityError> create(
        NetworkThread& network, Endpoint endpoint, const DeviceIdentity& identity, std::shared_ptr<TrustStore> trust,
        Options options, std::shared_ptr<TimeSource> time = systemTime());

    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    /// The events; one consumer, the owner. Lives as long as this object.
    EventStream<ClientSessionEvent>& events() { return events_; }

    /// Starts the session's task: arms the set-up timer, starts the connection and handles its
    /// events until it closes. Returns at once; a second call is ignored.
    void start();
    /// Sends `message` once the session is established; before that (and after the end) drops
    /// it with a debug line.
    void send(const Tessalink::Message& message);
    /// The host's address and port, once the TCP connection stands.
    std::optional<Endpoint> endpoint() const;
    /// Whether the connection runs over a cellular interface; false while unknown.
    bool usesCellular() const;
    /// Ends the session with bye `normal` and reason `local`; `disconnected` follows when the
    /// connection has closed.
    void close();
    /// True from the accepted helloAck until the connection reports itself closed.
    bool isEstablished() const { return established_.load(); }

    /// The local user's answer to the shown pairing code. Handled on the session's strand once
    /// the connection event being handled is done, storing the host included; then completes
    /// `token` (use_awaitable, use_future, a callback) on the token's executor. Does nothing
    /// unless the code is being shown.
    template <typename CompletionToken>
    auto confirmPairing(bool accepted, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void()>(
            [self = shared_from_this(), accepted](auto handler) {
                self->answer(accepted, completionOf<>(std::move(handler)));
            },
            token);
    }

private:
    struct PairingState {
        ClientPairing exchange;
        std::optional<std::string> code;
        bool userAccepted;
        bool peerAccepted;
    };
    struct Pairing {
        PairingState state;
    };
    struct AwaitingTLS {};
    struct AwaitingHelloAck {};
    struct Connected {};
    struct Closed {};
    using Phase = std::variant<Pairing, AwaitingTLS, AwaitingHelloAck, Connected, Closed>;

    using Strand = asio::strand<asio::any_io_executor>;

    ClientSession(Strand strand, std::shared_ptr<MessageConnection> connection, Fingerprint client,
                  std::shared_ptr<TrustStore> trust, Options options, std::shared_ptr<TimeSource> time);

    Awaitable<void> run(std::shared_ptr<ClientSession> self);
    void answer(bool accepted, std::move_only_function<void()> done);
    Awaitable<void> answerInTurn(std::shared_ptr<ClientSession> self, bool accepted);
    Awaitable<void> handleConnectionEvent(ConnectionEvent event);
    Awaitable<void> handleMessage(Tessalink::Message message);
    Awaitable<void> handlePairingMessage(const Tessalink::Message& message);
    Awaitable<void> acceptHelloAck(const HelloAck& ack);
    Awaitable<void> answerPairing(bool accepted);
    Awaitable<void> finishPairingIfAgreed();
    void armTimer(std::chrono::nanoseconds duration);
    void rejectUnexpected(const Tessalink::Message& message);
    // Closes on the session's own judgement; messages still in flight are then ignored.
    void closeConnection(std::optional<ByeReason> bye, CloseReason reason);
    void yield(ClientSessionEvent::Case event);

    // Fixed at construction; any thread. The strand and the turnstile are held by pointer only so
    // that this header needs no more than their names.
    const std::unique_ptr<Strand> strand_;
    const std::shared_ptr<MessageConnection> connection_;
    const Fingerprint client_;
    const std::shared_ptr<TrustStore> trust_;
    const Options options_;
    const std::shared_ptr<TimeSource> time_;
    EventStream<ClientSessionEvent> events_;
    std::atomic<bool> established_{false};
    std::atomic<bool> started_{false};

    // On the strand only.
    // Held while a connection event or the user's answer is handled.
    const std::unique_ptr<Turnstile> turn_;
    Phase phase_{AwaitingTLS{}};
    std::optional<Fingerprint> host_;
    SetupTimer timer_{time_};
    bool closing_ = false;
};

}  // namespace Tessalink
