/*
 * Drives one client session as a state machine fed by connection events, from TLS through optional
 * pairing and the hello to the connected phase. `run` takes the events one by one and dispatches
 * each on the current phase, while the user's pairing answer arrives as a separate task. Both run
 * on the strand and take the same turnstile, because a coroutine that awaits the trust store lets
 * other strand work in. Calls from other threads touch only atomics, the connection, or work
 * posted to the strand. When the connection reports itself closed, the owner gets a last event and
 * the stream ends.
 */
#include "Tessalink/Client/ClientSession.hpp"

#include <cassert>
#include <future>

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "Tessalink/Core/EventStreamNext.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/Turnstile.hpp"
#include "Tessalink/Net/TLSConfig.hpp"

namespace Tessalink {

// ------------------------------------------------------------------ construction

std::expected<std::shared_ptr<ClientSession>, SecurityError> ClientSession::create(
    NetworkThread& network, Endpoint::HostPort endpoint, const DeviceIdentity& identity,
    std::shared_ptr<TrustStore> trust, Options options, std::shared_ptr<TimeSource> time) {
    return create(network, Endpoint{std::move(endpoint)}, identity, std::move(trust), std::move(options),
                  std::move(time));
}

std::expected<std::shared_ptr<ClientSession>, SecurityError> ClientSession::create(
    NetworkThread& network, Endpoint endpoint, const DeviceIdentity& identity, std::shared_ptr<TrustStore> trust,
    Options options, std::shared_ptr<TimeSource> time) {
    TLSConfig::AcceptPeer acceptPeer;
    if (options.mode == Mode::pair) {
        // The code both users compare is what authenticates the host in this mode.
        acceptPeer = [](const Fingerprint&) { return true; };
    } else {
        // Read at the moment of verification, so a host revoked meanwhile is refused.
        acceptPeer = [trust](const Fingerprint& host) { return trust->isTrusted(host); };
    }
    // A failure here comes back before any session exists, so the caller has nothing to close.
    auto connection = MessageConnection::connect(network, std::move(endpoint), TLSConfig(identity, acceptPeer), time);
    if (!connection) {
        return std::unexpected(connection.error());
    }
    // The strand wraps the network thread's own executor, so session work shares that context but
    // never overlaps itself.
    Strand strand = asio::make_strand(asio::any_io_executor(network.context().get_executor()));
    // `std::make_shared` cannot reach the private constructor. The object must be owned by a
    // shared pointer, since `start` and `confirmPairing` call `shared_from_this`.
    return std::shared_ptr<ClientSession>(new ClientSession(std::move(strand), std::move(*connection),
                                                            identity.fingerprint(), std::move(trust),
                                                            std::move(options), std::move(time)));
}

// `timer_` is initialised from the member `time_`, so `time_` has to stay declared before it; the
// parameter has been moved from by then.
ClientSession::ClientSession(Strand strand, std::shared_ptr<MessageConnection> connection, Fingerprint client,
                             std::shared_ptr<TrustStore> trust, Options options, std::shared_ptr<TimeSource> time)
    : strand_(std::make_unique<Strand>(std::move(strand))),
      connection_(std::move(connection)),
      client_(std::move(client)),
      trust_(std::move(trust)),
      options_(std::move(options)),
      time_(std::move(time)),
      turn_(std::make_unique<Turnstile>()) {}

// Defined here because the header only forward-declares `Turnstile`, and destroying the
// `std::unique_ptr` to it needs the complete type.
ClientSession::~ClientSession() = default;

// ------------------------------------------------------------------ any thread

void ClientSession::start() {
    // The atomic exchange lets exactly one caller through even when two threads race; a second
    // `run` would compete for the same connection events.
    if (started_.exchange(true)) {
        return;
    }
    // The shared pointer passed as an argument lives in the coroutine's frame, which keeps the
    // session alive until `run` returns.
    asio::co_spawn(*strand_, run(shared_from_this()), reportingFailuresOf("Client session"));
}

// `done` is called whether the task succeeded or threw, so whoever waits on `confirmPairing` is
// always released; a failure is only reported, not passed on.
void ClientSession::answer(bool accepted, std::move_only_function<void()> done) {
    asio::co_spawn(*strand_, answerInTurn(shared_from_this(), accepted),
                   [done = std::move(done)](std::exception_ptr failure) mutable {
                       reportTaskFailure("Client session", failure);
                       done();
                   });
}

void ClientSession::send(const Tessalink::Message& message) {
    // An atomic read, as callers are not on the strand and so may not look at `phase_`.
    if (!established_.load()) {
        Log::net().debug("Dropping {} sent before the session was established", name(message.type()));
        return;
    }
    connection_->send(message);
}

std::optional<Endpoint> ClientSession::endpoint() const {
    return connection_->endpoint();
}

bool ClientSession::usesCellular() const {
    return connection_->usesCellular();
}

void ClientSession::close() {
    // Leaves `closing_` alone, since that flag belongs to the strand. Messages that arrive before
    // the closed event can therefore still be handled.
    connection_->close(ByeReason::normal, CloseReason::local());
}

// ------------------------------------------------------------------ on the strand

// One connection event at a time, a store of the host included: what the host says next must
// find the pairing settled.
asio::awaitable<void> ClientSession::run(std::shared_ptr<ClientSession> self) {
    // Armed before the connection starts, so the limit covers the set-up from its first step.
    armTimer(options_.handshakeTimeout);
    connection_->start();
    while (auto event = co_await connection_->events().next(asio::use_awaitable)) {
        // Taken only after an event has arrived, so an idle session does not block the user's
        // answer. The pass lives to the end of the loop body and so is held across every
        // suspension in the handler.
        const auto pass = co_await turn_->take();
        co_await handleConnectionEvent(std::move(*event));
    }
    (void)self;
}

asio::awaitable<void> ClientSession::answerInTurn(std::shared_ptr<ClientSession> self, bool accepted) {
    const auto pass = co_await turn_->take();
    co_await answerPairing(accepted);
    (void)self;
}

asio::awaitable<void> ClientSession::handleConnectionEvent(ConnectionEvent event) {
    assert(strand_->running_in_this_thread());
    // A handler cannot await: each case finishes here or hands back the work to await.
    using Next = std::optional<asio::awaitable<void>>;
    // The visitors return work that has not begun yet, as an awaitable runs only once awaited.
    // `handleMessage` takes its message by value, so the coroutine owns it after the visit is
    // over.
    auto next = std::move(event).visit(
        [this](ConnectionEvent::Ready ready) -> Next {
            host_ = ready.peer;
            if (options_.mode == Mode::pair) {
                armTimer(options_.pairingTimeout);
                // Pairing begins with no code and neither side's acceptance; later steps fill
                // these in.
                phase_ = Pairing{PairingState{ClientPairing::start(ready.peer, client_), std::nullopt, false, false}};
                connection_->send(PairRequest{options_.hello.deviceName});
            } else {
                // The timer armed by `run` keeps running: TLS and the hello share its limit.
                phase_ = AwaitingHelloAck{};
                connection_->send(options_.hello);
            }
            return std::nullopt;
        },
        [this](ConnectionEvent::Message message) -> Next { return handleMessage(std::move(message.message)); },
        [this](ConnectionEvent::Rtt rtt) -> Next {
            // Round-trip times measured during set-up are dropped, so the owner sees them only
            // once the session is connected.
            if (std::holds_alternative<Connected>(phase_)) {
                yield(rtt);
            }
            return std::nullopt;
        },
        [this](ConnectionEvent::Closed closed) -> Next {
            // The order matters to the owner: `established_` is already false when `Disconnected`
            // is delivered, and the stream finishes after that event, making it the last.
            timer_.disarm();
            phase_ = Closed{};
            established_.store(false);
            yield(ClientSessionEvent::Disconnected{std::move(closed.reason)});
            events_.finish();
            return std::nullopt;
        });
    if (next) {
        co_await std::move(*next);
    }
}

asio::awaitable<void> ClientSession::handleMessage(Tessalink::Message message) {
    assert(strand_->running_in_this_thread());
    // Before TLS named the host nothing it says can be judged; once this side has decided to
    // close, what was already in flight no longer counts.
    if (!host_ || closing_) {
        co_return;
    }
    if (std::holds_alternative<Pairing>(phase_)) {
        co_await handlePairingMessage(message);
    } else if (std::holds_alternative<AwaitingHelloAck>(phase_)) {
        const auto* ack = message.get<HelloAck>();
        // Null means some other message type came; in this phase nothing but the ack is
        // acceptable.
        if (ack == nullptr) {
            rejectUnexpected(message);
        } else if (ack->protocolVersion != protocolVersion) {
            closeConnection(ByeReason::versionMismatch,
                            CloseReason::protocolError(ProtocolError::unsupportedVersion(ack->protocolVersion)));
        } else {
            co_await acceptHelloAck(*ack);
        }
    } else if (std::holds_alternative<Connected>(phase_)) {
        // The type checks must come before the move. Without a sink, video travels through the
        // event stream like other messages.
        if (options_.videoSink && (message.is<VideoConfig>() || message.is<VideoFrame>())) {
            options_.videoSink(std::move(message));
        } else {
            yield(ClientSessionEvent::Message{std::move(message)});
        }
    } else {
        rejectUnexpected(message);
    }
}

// Before a code exists the host may send its commitment or its reveal; afterwards only its
// confirmation. Anything else, such as a confirmation before the code, ends the session. `state`
// refers into `phase_`, so it must not be used after `finishPairingIfAgreed`, which may replace
// the phase.
asio::awaitable<void> ClientSession::handlePairingMessage(const Tessalink::Message& message) {
    auto& state = std::get<Pairing>(phase_).state;
    if (!state.code) {
        if (const auto* commit = message.get<PairCommit>()) {
            auto nonce = state.exchange.receiveCommitment(commit->commitment);
            if (!nonce) {
                Log::net().error("Rejected pairing commitment: {}", nonce.error().toString());
                closeConnection(ByeReason::protocolError, CloseReason::protocolError(nonce.error()));
                co_return;
            }
            // The client's nonce leaves only once the commitment is in, so the host is bound to
            // its own value before it sees this one.
            connection_->send(PairNonce{std::move(*nonce)});
            co_return;
        }
        if (const auto* reveal = message.get<PairReveal>()) {
            auto code = state.exchange.receiveReveal(reveal->nonce);
            if (!code) {
                Log::net().error("Pairing commitment check failed: possible interception");
                closeConnection(ByeReason::protocolError, CloseReason::protocolError(code.error()));
                co_return;
            }
            // Copied before the move below. Setting it also opens the way for `answerPairing`,
            // which ignores answers while there is no code.
            state.code = *code;
            yield(ClientSessionEvent::PairingCode{std::move(*code)});
            co_return;
        }
    } else if (const auto* confirm = message.get<PairConfirm>()) {
        if (confirm->accepted) {
            state.peerAccepted = true;
            co_await finishPairingIfAgreed();
        } else {
            // The host's user declined: it already knows, so no bye goes back.
            closeConnection(std::nullopt, CloseReason::peerSaidBye(ByeReason::pairingRejected));
        }
        co_return;
    }
    rejectUnexpected(message);
}

asio::awaitable<void> ClientSession::acceptHelloAck(const HelloAck& ack) {
    // Disarmed before the store is awaited, so a slow write cannot count against the set-up limit.
    timer_.disarm();
    phase_ = Connected{};
    // Set ahead of the `Connected` event, so an owner that sends as soon as it sees the event is
    // not refused.
    established_.store(true);
    // The host's own name replaces the label it was paired under; the date it was paired stays.
    if (auto stored = trust_->device(*host_); stored && stored->name != ack.hostName) {
        auto renamed = *stored;
        renamed.name = ack.hostName;
        // A host that stays listed under its old name still works; nothing to tell anyone.
        (void)co_await trust_->add(std::move(renamed), asio::use_awaitable);
    }
    Log::net().info("Connected to {}", Log::priv(ack.hostName));
    // The caller has already checked that the host's version equals ours, so the constant stands
    // in for the received field.
    yield(ClientSessionEvent::Connected{HelloAck{protocolVersion, ack.hostName}, *host_});
}

asio::awaitable<void> ClientSession::answerPairing(bool accepted) {
    assert(strand_->running_in_this_thread());
    // The answer may come after the session has closed or moved on. `std::get_if` turns that into
    // a quiet return where `std::get` would throw.
    auto* pairing = std::get_if<Pairing>(&phase_);
    if (pairing == nullptr || !pairing->state.code) {
        co_return;
    }
    if (!accepted) {
        // A refusal travels as the bye reason; no `PairConfirm` is sent for it.
        closeConnection(ByeReason::pairingRejected, CloseReason::local());
        co_return;
    }
    pairing->state.userAccepted = true;
    // Queued before the host is stored, so the host hears of it however long the store takes.
    connection_->send(PairConfirm{true});
    co_await finishPairingIfAgreed();
}

// Called after either side accepts, in whichever order. If the user accepts first, `peerAccepted`
// is still false and this returns; the host's confirmation then calls it again and it goes
// through.
asio::awaitable<void> ClientSession::finishPairingIfAgreed() {
    assert(strand_->running_in_this_thread());
    const auto* pairing = std::get_if<Pairing>(&phase_);
    if (pairing == nullptr || !pairing->state.userAccepted || !pairing->state.peerAccepted || !host_) {
        co_return;
    }
    const PairedDevice device{*host_, options_.hostLabel, referenceSeconds(time_->wallNow())};
    // The strand stays free while the store writes, which may take seconds.
    if (auto stored = co_await trust_->add(device, asio::use_awaitable); !stored) {
        // Without a stored host the pairing is void, even though both users accepted; `Paired` is
        // not reported.
        closeConnection(ByeReason::pairingRejected,
                        CloseReason::failed("Couldn't save pairing: " + stored.error().toString()));
        co_return;
    }
    Log::net().info("Paired with {} ({})", Log::priv(device.name), host_->shortHex());
    yield(ClientSessionEvent::Paired{device});
    // From here the session follows the connect path. The hello gets a fresh limit, separate from
    // the time spent on pairing.
    phase_ = AwaitingHelloAck{};
    armTimer(options_.handshakeTimeout);
    connection_->send(options_.hello);
}

// Only the type's name goes into the reason, not the message's contents.
void ClientSession::rejectUnexpected(const Tessalink::Message& message) {
    closeConnection(ByeReason::protocolError, CloseReason::protocolError(ProtocolError::invalidValue(
                                                  fmt::format("unexpected {}", name(message.type())))));
}

// With an empty `bye` no reason is given to the peer. `closing_` is set first and stays set, while
// `phase_` keeps its value until the closed event arrives.
void ClientSession::closeConnection(std::optional<ByeReason> bye, CloseReason reason) {
    assert(strand_->running_in_this_thread());
    closing_ = true;
    connection_->close(bye, std::move(reason));
}

void ClientSession::yield(ClientSessionEvent::Case event) {
    events_.yield(ClientSessionEvent{std::move(event)});
}

void ClientSession::armTimer(std::chrono::nanoseconds duration) {
    assert(strand_->running_in_this_thread());
    timer_.arm(*strand_, duration, connection_);
}

}  // namespace Tessalink
