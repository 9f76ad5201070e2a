#include "Tessalink/Net/HostListener.hpp"

#include <cassert>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Net/AcceptedSocket.hpp"
#include "Tessalink/Net/DnsSdAdvertiser.hpp"
#include "Tessalink/Net/MessageConnection.hpp"

namespace Tessalink {
namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

using Strand = asio::strand<asio::io_context::executor_type>;

}  // namespace

class HostListener::Core : public std::enable_shared_from_this<HostListener::Core> {
public:
    Core(NetworkThread& network, std::shared_ptr<TLSParameters> tls, Settings settings, std::shared_ptr<TimeSource> time)
        : context_(network.context()),
          strand_(asio::make_strand(network.context())),
          acceptor_(strand_),
          loopbackV6_(strand_),
          tls_(std::move(tls)),
          settings_(std::move(settings)),
          time_(std::move(time)) {}

    std::weak_ptr<EventStream<ListenerEvent>> events;

    void post(std::function<void(Core&)> work) {
        asio::post(strand_, [self = shared_from_this(), work = std::move(work)] { work(*self); });
    }

    void begin() {
        assert(strand_.running_in_this_thread());
        if (stopped_) {
            return;
        }
        if (auto error = bind()) {
            fail(*error);
            return;
        }
        // The loops start on this strand, so each has asked for its first connection before
        // Ready is told: Ready means accepting.
        for (auto* acceptor : {&acceptor_, &loopbackV6_}) {
            if (!acceptor->is_open()) {
                continue;
            }
            spawnAcceptLoop(*acceptor);
        }
        std::error_code ec;
        const auto local = acceptor_.local_endpoint(ec);
        const std::uint16_t port = ec ? 0 : local.port();
        Log::net().info("Listening on port {}", port);
        yield(ListenerEvent{ListenerEvent::Ready{port}});
        if (settings_.advertise) {
            advertiser_ = std::make_unique<DnsSdAdvertiser>(
                DnsSdAdvertiser::Options{settings_.serviceType, port, settings_.txt, std::string()});
        }
    }

    void end() {
        assert(strand_.running_in_this_thread());
        stopped_ = true;
        for (auto& pause : pauses_) {
            pause.cancel();
        }
        std::error_code ignored;
        acceptor_.close(ignored);
        loopbackV6_.close(ignored);
        advertiser_.reset();
        if (auto stream = events.lock()) {
            stream->finish();
        }
    }

private:
    std::optional<std::error_code> bind() {
        if (settings_.loopbackOnly) {
            return bindLoopback();
        }
        // One dual-stack socket serves IPv4 and IPv6; without IPv6, IPv4 alone.
        if (auto error = open(acceptor_, {asio::ip::address_v6::any(), settings_.port}, false); !error) {
            return std::nullopt;
        }
        std::error_code ignored;
        acceptor_.close(ignored);
        return open(acceptor_, {asio::ip::address_v4::any(), settings_.port}, false);
    }

    // Loopback is 127.0.0.1 and ::1, one port on both. A host without IPv6 has 127.0.0.1 only.
    std::optional<std::error_code> bindLoopback() {
        // With the system picking the port, the one it picked for 127.0.0.1 may be taken on
        // ::1 by another program: try again with another.
        constexpr int attempts = 8;
        std::optional<std::error_code> error;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            std::error_code ignored;
            acceptor_.close(ignored);
            loopbackV6_.close(ignored);
            if (auto failed = open(acceptor_, {asio::ip::address_v4::loopback(), settings_.port}, false)) {
                return failed;
            }
            const std::uint16_t port = acceptor_.local_endpoint(ignored).port();
            error = open(loopbackV6_, {asio::ip::address_v6::loopback(), port}, true);
            if (!error) {
                return std::nullopt;
            }
            if (*error == std::errc::address_family_not_supported || *error == std::errc::address_not_available) {
                loopbackV6_.close(ignored);
                Log::net().info("No IPv6 loopback here; listening on 127.0.0.1 only");
                return std::nullopt;
            }
            if (*error != std::errc::address_in_use || settings_.port != 0) {
                return error;
            }
        }
        return error;
    }

    static std::optional<std::error_code> open(asio::ip::tcp::acceptor& acceptor,
                                               const asio::ip::tcp::endpoint& endpoint, bool v6Only) {
        std::error_code ec;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec && endpoint.protocol() == asio::ip::tcp::v6()) {
            acceptor.set_option(asio::ip::v6_only(v6Only), ec);
        }
        if (ec) {
            return ec;
        }
        // Address reuse lets a restarted host bind while old connections linger in TIME_WAIT.
        // Never port reuse: a second process must not be able to share the port.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) {
            return ec;
        }
        acceptor.bind(endpoint, ec);
        if (ec) {
            return ec;
        }
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            return ec;
        }
        return std::nullopt;
    }

    void yield(ListenerEvent event) {
        if (auto stream = events.lock()) {
            stream->yield(std::move(event));
        }
    }

    asio::awaitable<void> acceptLoop(std::shared_ptr<Core> self, asio::ip::tcp::acceptor& acceptor) {
        while (!stopped_) {
            // Each connection gets its own strand from the plain context executor.
            auto [ec, socket] = co_await acceptor.async_accept(context_, nothrow);
            if (stopped_ || ec == asio::error::operation_aborted) {
                co_return;
            }
            if (ec && acceptsNoMore(ec)) {
                fail(ec);
                co_return;
            }
            if (ec) {
                Log::net().error("Accept failed: {}", ec.message());
                pauseThenAccept(std::move(self), acceptor);
                co_return;
            }
            auto stream = events.lock();
            if (!stream) {
                // The listener is gone: the socket is closed here, never started.
                co_return;
            }
            auto connection =
                MessageConnection::accepted({std::move(socket)}, tls_, std::make_shared<RejectedPeerCell>(), time_);
            stream->yield(ListenerEvent{ListenerEvent::Connection{std::move(connection)}});
        }
    }

    // An accept error that the socket never recovers from: it is no longer a listening socket
    // (shut down or closed under the listener). Retrying would fail the same way for good while
    // the host looks as if it waited for a tablet. Any other error passes (descriptors or memory
    // running out, a connection that failed before it was taken), and accepting pauses instead.
    static bool acceptsNoMore(const std::error_code& ec) {
        return ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor ||
               ec == asio::error::not_socket;
    }

    // The listener can accept no more: it closes and tells its owner, once (a loopback listener's
    // two sockets may both fail).
    void fail(const std::error_code& error) {
        std::error_code ignored;
        acceptor_.close(ignored);
        loopbackV6_.close(ignored);
        for (auto& pause : pauses_) {
            pause.cancel();
        }
        advertiser_.reset();
        if (failed_) {
            return;
        }
        failed_ = true;
        // A fixed port held by another program: the user must learn which port it is.
        const std::string description = error == asio::error::address_in_use && settings_.port != 0
                                            ? fmt::format("Port {} is in use by another program", settings_.port)
                                            : error.message();
        // The owner tells the user and decides on a retry; a retry that fails the same way is
        // not news to be written at every attempt.
        Log::net().debug("Listener failed: {}", description);
        yield(ListenerEvent{ListenerEvent::Failed{description}});
    }

    // The loop ends and a new one starts after the pause. One pause per acceptor: the two loops
    // of a loopback listener must not cut each other's pause short.
    void pauseThenAccept(std::shared_ptr<Core> self, asio::ip::tcp::acceptor& acceptor) {
        auto& pause = pauses_[&acceptor == &acceptor_ ? 0 : 1];
        pause = time_->after(HostListener::acceptRetryPause, strand_, [self, &acceptor] {
            if (!self->stopped_) {
                self->spawnAcceptLoop(acceptor);
            }
        });
    }

    void spawnAcceptLoop(asio::ip::tcp::acceptor& acceptor) {
        asio::co_spawn(strand_, acceptLoop(shared_from_this(), acceptor), [](std::exception_ptr failure) {
            if (!failure) {
                return;
            }
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                Log::net().error("Listener task failed: {}", e.what());
            }
        });
    }

    asio::io_context& context_;
    Strand strand_;
    asio::ip::tcp::acceptor acceptor_;
    // ::1 beside 127.0.0.1 when the listener is for loopback only; closed otherwise.
    asio::ip::tcp::acceptor loopbackV6_;
    std::shared_ptr<TLSParameters> tls_;
    Settings settings_;
    std::shared_ptr<TimeSource> time_;
    std::unique_ptr<DnsSdAdvertiser> advertiser_;
    // The pause after a failed accept, per acceptor (acceptor_, loopbackV6_).
    TimerHandle pauses_[2];
    bool stopped_ = false;
    // Failed has been told.
    bool failed_ = false;
};

std::expected<std::shared_ptr<HostListener>, SecurityError> HostListener::make(NetworkThread& network,
                                                                               const TLSConfig& tls,
                                                                               Settings settings, std::shared_ptr<TimeSource> time) {
    // The host does not record which certificate its TLS check refused.
    auto params = parameters(tls, true, [](const Fingerprint&) {});
    if (!params) {
        return std::unexpected(params.error());
    }
    auto core = std::make_shared<Core>(network, std::move(*params), std::move(settings), std::move(time));
    auto events = std::make_shared<EventStream<ListenerEvent>>();
    core->events = events;
    return std::shared_ptr<HostListener>(new HostListener(std::move(core), std::move(events)));
}

HostListener::HostListener(std::shared_ptr<Core> core, std::shared_ptr<EventStream<ListenerEvent>> events)
    : core_(std::move(core)), events_(std::move(events)) {}

HostListener::~HostListener() {
    // Without an owner nobody would take its connections: stop accepting.
    core_->post([](Core& core) { core.end(); });
}

void HostListener::start() {
    core_->post([](Core& core) { core.begin(); });
}

void HostListener::stop() {
    core_->post([](Core& core) { core.end(); });
}

}  // namespace Tessalink
