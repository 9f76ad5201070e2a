#include "Tessalink/Net/MessageConnection.hpp"

#include <array>
#include <cassert>
#include <deque>
#include <fstream>
#include <future>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "Tessalink/Core/Framing.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Net/Heartbeat.hpp"
#include "Tessalink/Net/ServiceResolver.hpp"

namespace Tessalink {
namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// DSCP AF41 (interactive video) in the upper six bits of the TOS / traffic-class byte.
constexpr int trafficClassAF41 = 34 << 2;

using Strand = asio::strand<asio::any_io_executor>;

std::string describe(const std::error_code& ec) {
    return ec.message();
}

bool isEndOfStream(const std::error_code& ec) {
    // A peer that closes the socket without a TLS close_notify leaves the stream truncated:
    // for a protocol with its own bye, that is an ordinary end too.
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Whether the interface holding `local` is a mobile broadband (WWAN) device.
bool isCellularAddress(const asio::ip::address& local) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    std::string interface;
    for (ifaddrs* entry = list; entry != nullptr && interface.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        if (entry->ifa_addr->sa_family == AF_INET && local.is_v4()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (ntohl(in->sin_addr.s_addr) == local.to_v4().to_uint()) {
                interface = entry->ifa_name;
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6 && local.is_v6()) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            const auto bytes = local.to_v6().to_bytes();
            if (std::equal(bytes.begin(), bytes.end(), in6->sin6_addr.s6_addr)) {
                interface = entry->ifa_name;
            }
        }
    }
    freeifaddrs(list);
    if (interface.empty() || interface.find('/') != std::string::npos) {
        return false;
    }
    std::ifstream uevent("/sys/class/net/" + interface + "/uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wwan") {
            return true;
        }
    }
    return false;
}

}  // namespace

// The transport and all state of one connection. I/O in flight keeps it alive; the façade
// closes it when released, which cancels that I/O.
class MessageConnection::Core : public std::enable_shared_from_this<MessageConnection::Core> {
public:
    enum class Role { client, server };

    Core(Strand strand, asio::ip::tcp::socket socket, Role role, std::optional<Endpoint> target,
         std::shared_ptr<TLSParameters> tls, std::shared_ptr<RejectedPeerCell> rejectedPeer,
         std::shared_ptr<TimeSource> time)
        : strand_(std::move(strand)),
          tls_(std::move(tls)),
          stream_(std::move(socket), tls_->context()),
          resolver_(strand_),
          role_(role),
          target_(std::move(target)),
          rejectedPeer_(std::move(rejectedPeer)),
          time_(std::move(time)),
          createdAt_(time_->monotonicNow()),
          heartbeat_(nowForHeartbeat()),
          raceWake_(strand_) {
        if (role_ == Role::server) {
            configureSocket();
        }
    }

    // ------------------------------------------------------------------ any thread

    EventStream<ConnectionEvent> events;
    std::atomic<std::int64_t> pending{0};

    void post(std::function<void(Core&)> work) {
        asio::post(strand_, [self = shared_from_this(), work = std::move(work)] { work(*self); });
    }

    std::optional<Endpoint> endpoint() const {
        std::lock_guard lock(pathMutex_);
        return endpoint_;
    }
    bool usesCellular() const {
        std::lock_guard lock(pathMutex_);
        return cellular_;
    }

    // ------------------------------------------------------------------ on the strand

    void begin() {
        assert(strand_.running_in_this_thread());
        if (started_ || closed_) {
            return;
        }
        started_ = true;
        asio::co_spawn(strand_, run(shared_from_this()), reportingFailuresOf("Connection"));
        scheduleTick();
    }

    void tick() {
        assert(strand_.running_in_this_thread());
        if (closed_) {
            return;
        }
        if (!ready_) {
            if (time_->monotonicNow() - createdAt_ >= setupDeadline) {
                closeWith(std::nullopt, CloseReason::timedOut());
            }
            return;
        }
        const auto action = heartbeat_.tick(nowForHeartbeat());
        if (const auto* send = std::get_if<Heartbeat::SendPing>(&action.value)) {
            writeCounted(Message(send->ping).encoded());
        } else if (std::holds_alternative<Heartbeat::TimedOut>(action.value)) {
            Log::net().error("Peer silent for {} ms, closing", heartbeat_.timeout() / 1'000'000);
            closeWith(ByeReason::timeout, CloseReason::timedOut());
        }
    }

    // Frames whose bytes count in `pending` until the transport takes them.
    void write(std::shared_ptr<const Bytes> frame) {
        assert(strand_.running_in_this_thread());
        if (closed_) {
            pending -= static_cast<std::int64_t>(frame->size());
            return;
        }
        outbox_.push_back({std::move(frame), true, false});
        pump();
    }

    void closeWith(std::optional<ByeReason> bye, CloseReason reason) {
        assert(strand_.running_in_this_thread());
        if (closed_) {
            return;
        }
        Log::net().info("Connection closed: {}", reason.toString());
        tickTimer_.cancel();
        if (bye && ready_ && !transportCancelled_) {
            // Queued after what the owner already sent; cut the transport once it is out, or
            // after the grace period when the peer does not take it.
            outbox_.push_back({std::make_shared<const Bytes>(Message(Bye{*bye}).encoded()), false, true});
            // The write in flight keeps this alive while it waits; once it is done there is
            // nothing left to cut.
            byeTimer_ = time_->after(byeGrace, strand_, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->cancelTransport();
                }
            });
            pump();
        } else {
            cancelTransport();
        }
        closed_ = true;
        events.yield(ConnectionEvent{ConnectionEvent::Closed{std::move(reason)}});
        events.finish();
    }

private:
    struct Outgoing {
        std::shared_ptr<const Bytes> frame;
        bool counted;
        bool isBye;
    };

    void configureSocket() {
        auto& socket = stream_.next_layer();
        std::error_code ec;
        socket.set_option(asio::ip::tcp::no_delay(true), ec);
        const auto remote = socket.remote_endpoint(ec);
        if (ec) {
            return;
        }
        // The service class is a hint to the network; where it is refused the stream still works.
        const int tos = trafficClassAF41;
        if (remote.address().is_v4()) {
            setsockopt(socket.native_handle(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);
        } else {
            setsockopt(socket.native_handle(), IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
        }
        const auto local = socket.local_endpoint(ec);
        const bool cellular = !ec && isCellularAddress(local.address());
        std::lock_guard lock(pathMutex_);
        endpoint_ = Endpoint::hostPort(remote.address().to_string(), remote.port());
        cellular_ = cellular;
    }

    CloseReason failure(const std::error_code& ec) const {
        if (auto refused = rejectedPeer_->load()) {
            return CloseReason::untrustedPeer(std::move(*refused));
        }
        return CloseReason::failed(describe(ec));
    }

    asio::awaitable<void> run(std::shared_ptr<Core> self) {
        if (role_ == Role::client) {
            std::expected<void, std::string> connected;
            if (const auto* service = target_->get<Endpoint::Service>()) {
                connected = co_await connectToService(*service);
            } else {
                connected = co_await connectToHost(*target_->get<Endpoint::HostPort>());
            }
            if (closed_) {
                co_return;
            }
            if (!connected) {
                closeWith(std::nullopt, CloseReason::failed(connected.error()));
                co_return;
            }
            configureSocket();
        }

        const auto handshakeType =
            role_ == Role::client ? asio::ssl::stream_base::client : asio::ssl::stream_base::server;
        auto [handshakeError] = co_await stream_.async_handshake(handshakeType, nothrow);
        if (closed_) {
            co_return;
        }
        if (handshakeError) {
            closeWith(std::nullopt, failure(handshakeError));
            co_return;
        }
        becomeReady();
        while (!closed_) {
            // TLS decrypts straight into the frame decoder's storage, which the frames then share.
            const auto room = decoder_.prepare(receiveChunk);
            auto [readError, count] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), nothrow);
            if (closed_) {
                co_return;
            }
            if (count > 0) {
                decoder_.commit(count);
                consume();
                if (closed_) {
                    co_return;
                }
            }
            if (readError) {
                closeWith(std::nullopt, isEndOfStream(readError) ? CloseReason::peerClosed() : failure(readError));
                co_return;
            }
        }
        (void)self;
    }

    // Resolves a name or literal address and connects to the first address that takes it.
    asio::awaitable<std::expected<void, std::string>> connectToHost(const Endpoint::HostPort& target) {
        auto [resolveError, results] = co_await resolver_.async_resolve(target.host, std::to_string(target.port), nothrow);
        if (closed_) {
            // Connecting now would open a socket again after the close shut it.
            co_return std::expected<void, std::string>();
        }
        if (resolveError) {
            co_return std::unexpected(describe(resolveError));
        }
        auto [connectError, connected] = co_await asio::async_connect(stream_.next_layer(), results, nothrow);
        if (connectError) {
            co_return std::unexpected(describe(connectError));
        }
        co_return std::expected<void, std::string>();
    }

    // Looks the service up through DNS-SD and races a TCP connection to every address found,
    // each started as soon as its address is known: the first to connect carries the session.
    // Fails with the last connection error, or with the lookup's when no address was found.
    asio::awaitable<std::expected<void, std::string>> connectToService(const Endpoint::Service& service) {
        // The lookup reports from Avahi's thread; only the strand touches this object.
        auto toStrand = [weak = weak_from_this(), strand = strand_](auto work) {
            asio::post(strand, [weak, work = std::move(work)]() mutable {
                if (auto core = weak.lock()) {
                    work(*core);
                }
            });
        };
        serviceLookup_ = ServiceResolver::start(
            service, {[toStrand](std::vector<Endpoint::HostPort> found) {
                          toStrand([found = std::move(found)](Core& core) { core.race(found); });
                      },
                      [toStrand](std::optional<std::string> failure) {
                          toStrand([failure = std::move(failure)](Core& core) {
                              core.lookupDone_ = true;
                              core.lookupFailure_ = failure;
                              core.raceWake_.cancel();
                          });
                      }});
        while (!closed_ && !raceWinner_ && !(lookupDone_ && attempts_.empty())) {
            raceWake_.expires_at(asio::steady_timer::time_point::max());
            co_await raceWake_.async_wait(nothrow);
        }
        // Addresses the lookup reported meanwhile are still queued: they start nothing now.
        raceOver_ = true;
        serviceLookup_.reset();
        if (raceWinner_) {
            stream_.next_layer() = std::move(*raceWinner_);
            raceWinner_.reset();
            co_return std::expected<void, std::string>();
        }
        if (lastAttemptError_) {
            co_return std::unexpected(describe(*lastAttemptError_));
        }
        co_return std::unexpected(lookupFailure_.value_or(std::string("no address")));
    }

    void race(const std::vector<Endpoint::HostPort>& found) {
        if (closed_ || raceOver_ || raceWinner_) {
            return;
        }
        for (const auto& address : connectionOrder(found)) {
            std::error_code ec;
            const auto ip = asio::ip::make_address(address.host, ec);
            if (ec) {
                lastAttemptError_ = ec;
                continue;
            }
            auto socket = std::make_shared<asio::ip::tcp::socket>(strand_);
            attempts_.push_back(socket);
            socket->async_connect({ip, address.port},
                                  asio::bind_executor(strand_, [self = shared_from_this(), socket](std::error_code ec) {
                                      self->attemptDone(socket, ec);
                                  }));
        }
    }

    void attemptDone(const std::shared_ptr<asio::ip::tcp::socket>& socket, const std::error_code& ec) {
        std::erase(attempts_, socket);
        if (!ec && !raceWinner_ && !closed_) {
            raceWinner_.emplace(std::move(*socket));
            stopRace();
        } else if (ec && ec != asio::error::operation_aborted) {
            lastAttemptError_ = ec;
        }
        raceWake_.cancel();
    }

    // The losers (or, once closed, every attempt) give up; their completions still arrive.
    void stopRace() {
        std::error_code ignored;
        for (const auto& attempt : attempts_) {
            attempt->close(ignored);
        }
    }

    // The next tick, on the time source: a pending tick does not keep the connection alive.
    void scheduleTick() {
        tickTimer_ = time_->after(tickInterval, strand_, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self || self->closed_) {
                return;
            }
            self->tick();
            if (!self->closed_) {
                self->scheduleTick();
            }
        });
    }

    // The heartbeat keeps its times as nanoseconds of the monotonic clock.
    std::uint64_t nowForHeartbeat() const {
        return static_cast<std::uint64_t>(time_->monotonicNow().time_since_epoch().count());
    }

    void becomeReady() {
        const auto peer = peerFingerprint(stream_.native_handle());
        if (!peer) {
            closeWith(std::nullopt, CloseReason::failed(std::string(CloseReason::noCertificateText)));
            return;
        }
        const auto where = endpoint();
        Log::net().info("Connection ready: {}, peer {}", Log::priv(where ? where->description() : std::string("?")),
                        peer->shortHex());
        ready_ = true;
        heartbeat_ = Heartbeat(nowForHeartbeat());
        events.yield(ConnectionEvent{ConnectionEvent::Ready{*peer}});
        pump();
    }

    void consume() {
        heartbeat_.noteReceived(nowForHeartbeat());
        while (!closed_) {
            auto frame = decoder_.nextFrame();
            if (!frame) {
                protocolFailure(frame.error());
                return;
            }
            if (!*frame) {
                return;
            }
            auto message = Message::decode(**frame);
            if (!message) {
                protocolFailure(message.error());
                return;
            }
            handle(std::move(*message));
        }
    }

    void protocolFailure(const ProtocolError& error) {
        Log::net().error("Protocol error: {}", error.toString());
        const auto bye = error.is<ProtocolError::UnsupportedVersion>() ? ByeReason::versionMismatch
                                                                        : ByeReason::protocolError;
        closeWith(bye, CloseReason::protocolError(error));
    }

    void handle(Message message) {
        if (const auto* bye = message.get<Bye>()) {
            closeWith(std::nullopt, CloseReason::peerSaidBye(bye->reason));
        } else if (const auto* pong = message.get<Pong>()) {
            if (auto rtt = heartbeat_.handlePong(pong->ping, nowForHeartbeat())) {
                events.yield(ConnectionEvent{ConnectionEvent::Rtt{std::chrono::nanoseconds(*rtt)}});
            }
        } else if (const auto* ping = message.get<Ping>()) {
            // A congested link should look like silence to the peer, not carry more traffic.
            if (pending.load() < pongBacklogLimit) {
                writeCounted(Message(Pong{*ping}).encoded());
            }
        } else {
            events.yield(ConnectionEvent{ConnectionEvent::Message{std::move(message)}});
        }
    }

    void writeCounted(Bytes frame) {
        pending += static_cast<std::int64_t>(frame.size());
        write(std::make_shared<const Bytes>(std::move(frame)));
    }

    // One write in flight: the TLS stream cannot interleave two.
    void pump() {
        if (writing_ || !ready_ || transportCancelled_ || outbox_.empty()) {
            return;
        }
        writing_ = true;
        asio::async_write(stream_, asio::buffer(*outbox_.front().frame),
                          asio::bind_executor(strand_, [self = shared_from_this()](std::error_code ec, std::size_t) {
                              self->written(ec);
                          }));
    }

    void written(const std::error_code& ec) {
        writing_ = false;
        const Outgoing done = std::move(outbox_.front());
        outbox_.pop_front();
        if (done.counted) {
            pending -= static_cast<std::int64_t>(done.frame->size());
        }
        if (done.isBye || (ec && closed_)) {
            cancelTransport();
            return;
        }
        if (ec) {
            closeWith(std::nullopt, CloseReason::failed(describe(ec)));
            return;
        }
        pump();
    }

    // Shutdown and close rather than a TLS shutdown, which waits on the peer and can hang.
    void cancelTransport() {
        if (transportCancelled_) {
            return;
        }
        transportCancelled_ = true;
        tickTimer_.cancel();
        byeTimer_.cancel();
        resolver_.cancel();
        serviceLookup_.reset();
        stopRace();
        raceWake_.cancel();
        std::error_code ignored;
        stream_.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream_.next_layer().close(ignored);
        // What will never go out no longer counts; the write in flight settles on completion.
        const std::size_t keep = writing_ ? 1 : 0;
        while (outbox_.size() > keep) {
            if (outbox_.back().counted) {
                pending -= static_cast<std::int64_t>(outbox_.back().frame->size());
            }
            outbox_.pop_back();
        }
    }

    Strand strand_;
    std::shared_ptr<TLSParameters> tls_;
    asio::ssl::stream<asio::ip::tcp::socket> stream_;
    asio::ip::tcp::resolver resolver_;
    TimerHandle tickTimer_;
    TimerHandle byeTimer_;
    const Role role_;
    const std::optional<Endpoint> target_;
    const std::shared_ptr<RejectedPeerCell> rejectedPeer_;
    const std::shared_ptr<TimeSource> time_;
    const MonotonicClock::time_point createdAt_;

    FrameDecoder decoder_;
    Heartbeat heartbeat_;
    std::deque<Outgoing> outbox_;
    bool writing_ = false;
    bool started_ = false;
    bool ready_ = false;
    bool closed_ = false;
    bool transportCancelled_ = false;

    // Connecting to a DNS-SD service: the lookup, the connection attempts racing each other,
    // and what they came to.
    std::unique_ptr<ServiceResolver> serviceLookup_;
    asio::steady_timer raceWake_;
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> attempts_;
    std::optional<asio::ip::tcp::socket> raceWinner_;
    bool lookupDone_ = false;
    bool raceOver_ = false;
    std::optional<std::string> lookupFailure_;
    std::optional<std::error_code> lastAttemptError_;

    mutable std::mutex pathMutex_;
    std::optional<Endpoint> endpoint_;
    bool cellular_ = false;
};

// ------------------------------------------------------------------ the façade

std::expected<std::shared_ptr<MessageConnection>, SecurityError> MessageConnection::connect(
    NetworkThread& network, Endpoint::HostPort endpoint, const TLSConfig& tls, std::shared_ptr<TimeSource> time) {
    return connect(network, Endpoint{std::move(endpoint)}, tls, std::move(time));
}

std::expected<std::shared_ptr<MessageConnection>, SecurityError> MessageConnection::connect(
    NetworkThread& network, Endpoint endpoint, const TLSConfig& tls, std::shared_ptr<TimeSource> time) {
    auto rejected = std::make_shared<RejectedPeerCell>();
    auto params = parameters(tls, false, [rejected](const Fingerprint& refused) { rejected->store(refused); });
    if (!params) {
        return std::unexpected(params.error());
    }
    Strand strand = asio::make_strand(asio::any_io_executor(network.executor()));
    asio::ip::tcp::socket socket(strand);
    auto core = std::make_shared<Core>(std::move(strand), std::move(socket), Core::Role::client, std::move(endpoint),
                                       std::move(*params), std::move(rejected), std::move(time));
    return std::shared_ptr<MessageConnection>(new MessageConnection(std::move(core)));
}

std::shared_ptr<MessageConnection> MessageConnection::accepted(asio::ip::tcp::socket socket,
                                                               std::shared_ptr<TLSParameters> tls,
                                                               std::shared_ptr<RejectedPeerCell> rejectedPeer,
                                                               std::shared_ptr<TimeSource> time) {
    Strand strand = asio::make_strand(socket.get_executor());
    auto core = std::make_shared<Core>(std::move(strand), std::move(socket), Core::Role::server, std::nullopt,
                                       std::move(tls), std::move(rejectedPeer), std::move(time));
    return std::shared_ptr<MessageConnection>(new MessageConnection(std::move(core)));
}

MessageConnection::MessageConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

MessageConnection::~MessageConnection() {
    core_->post([](Core& core) { core.closeWith(std::nullopt, CloseReason::local()); });
}

EventStream<ConnectionEvent>& MessageConnection::events() {
    return core_->events;
}

void MessageConnection::start() {
    core_->post([](Core& core) { core.begin(); });
}

void MessageConnection::send(const Message& message) {
    auto frame = message.encodedIfFits();
    if (!frame) {
        Log::net().error("Dropped a {} message over the size limit", name(message.type()));
        return;
    }
    // The new frame's own size is not part of the test: one large frame never closes a link.
    if (core_->pending.load() >= sendBacklogLimit) {
        close(std::nullopt, CloseReason::failed(std::string(CloseReason::stoppedReceivingText)));
        return;
    }
    core_->pending += static_cast<std::int64_t>(frame->size());
    core_->post([frame = std::make_shared<const Bytes>(std::move(*frame))](Core& core) mutable {
        core.write(std::move(frame));
    });
}

void MessageConnection::close(std::optional<ByeReason> bye, CloseReason reason) {
    core_->post([bye, reason = std::move(reason)](Core& core) { core.closeWith(bye, reason); });
}

std::optional<Endpoint> MessageConnection::endpoint() const {
    return core_->endpoint();
}

bool MessageConnection::usesCellular() const {
    return core_->usesCellular();
}

std::int64_t MessageConnection::pendingSendBytes() const {
    return core_->pending.load();
}

std::string endpointDescription(const MessageConnection& connection) {
    const auto endpoint = connection.endpoint();
    return endpoint ? endpoint->description() : std::string("unknown endpoint");
}

}  // namespace Tessalink
