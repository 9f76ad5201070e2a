#include "Tessalink/Net/HostListener.hpp"

#include <cassert>
#include <chrono>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Net/DnsSdAdvertiser.hpp"
#include "Tessalink/Net/MessageConnection.hpp"

namespace Tessalink {
namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// After a failed accept (out of descriptors, say) the loop pauses instead of spinning on the
// same error.
constexpr std::chrono::milliseconds acceptRetryPause{100};

using Strand = asio::strand<asio::io_context::executor_type>;

}  // namespace

class HostListener::Core : public std::enable_shared_from_this<HostListener::Core> {
public:
    Core(NetworkThread& network, std::shared_ptr<TLSParameters> tls, Settings settings, Clock clock)
        : context_(network.context()),
          strand_(asio::make_strand(network.context())),
          acceptor_(strand_),
          pause_(strand_),
          tls_(std::move(tls)),
          settings_(std::move(settings)),
          clock_(std::move(clock)) {}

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
            std::error_code ignored;
            acceptor_.close(ignored);
            const std::string description = error->message();
            Log::net().error("Listener failed: {}", description);
            yield(ListenerEvent{ListenerEvent::Failed{description}});
            return;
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
        asio::co_spawn(strand_, acceptLoop(shared_from_this()), [](std::exception_ptr failure) {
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

    void end() {
        assert(strand_.running_in_this_thread());
        stopped_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        pause_.cancel();
        advertiser_.reset();
        if (auto stream = events.lock()) {
            stream->finish();
        }
    }

private:
    std::optional<std::error_code> bind() {
        std::error_code ec;
        asio::ip::tcp::endpoint endpoint;
        if (settings_.loopbackOnly) {
            endpoint = {asio::ip::address_v4::loopback(), settings_.port};
            acceptor_.open(endpoint.protocol(), ec);
        } else {
            // One dual-stack socket serves IPv4 and IPv6; without IPv6, IPv4 alone.
            endpoint = {asio::ip::address_v6::any(), settings_.port};
            acceptor_.open(endpoint.protocol(), ec);
            if (!ec) {
                acceptor_.set_option(asio::ip::v6_only(false), ec);
            }
            if (ec) {
                std::error_code ignored;
                acceptor_.close(ignored);
                endpoint = {asio::ip::address_v4::any(), settings_.port};
                ec.clear();
                acceptor_.open(endpoint.protocol(), ec);
            }
        }
        if (ec) {
            return ec;
        }
        // Address reuse lets a restarted host bind while old connections linger in TIME_WAIT.
        // Never port reuse: a second process must not be able to share the port.
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) {
            return ec;
        }
        acceptor_.bind(endpoint, ec);
        if (ec) {
            return ec;
        }
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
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

    asio::awaitable<void> acceptLoop(std::shared_ptr<Core> self) {
        while (!stopped_) {
            // Each connection gets its own strand from the plain context executor.
            auto [ec, socket] = co_await acceptor_.async_accept(context_, nothrow);
            if (stopped_ || ec == asio::error::operation_aborted) {
                co_return;
            }
            if (ec) {
                Log::net().error("Accept failed: {}", ec.message());
                pause_.expires_after(acceptRetryPause);
                co_await pause_.async_wait(nothrow);
                continue;
            }
            auto stream = events.lock();
            if (!stream) {
                // The listener is gone: the socket is closed here, never started.
                co_return;
            }
            auto connection =
                MessageConnection::accepted(std::move(socket), tls_, std::make_shared<RejectedPeerCell>(), clock_);
            stream->yield(ListenerEvent{ListenerEvent::Connection{std::move(connection)}});
        }
        (void)self;
    }

    asio::io_context& context_;
    Strand strand_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer pause_;
    std::shared_ptr<TLSParameters> tls_;
    Settings settings_;
    Clock clock_;
    std::unique_ptr<DnsSdAdvertiser> advertiser_;
    bool stopped_ = false;
};

std::expected<std::shared_ptr<HostListener>, SecurityError> HostListener::make(NetworkThread& network,
                                                                               const TLSConfig& tls,
                                                                               Settings settings, Clock clock) {
    // The host does not record which certificate its TLS check refused.
    auto params = parameters(tls, true, [](const Fingerprint&) {});
    if (!params) {
        return std::unexpected(params.error());
    }
    auto core = std::make_shared<Core>(network, std::move(*params), std::move(settings), std::move(clock));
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
