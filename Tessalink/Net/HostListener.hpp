#pragma once
// Accepts TLS connections on a TCP port and, optionally, advertises the host over DNS-SD.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

#include "Tessalink/Core/TimeSource.hpp"
#include "Tessalink/Core/EventStream.hpp"
#include "Tessalink/Net/ListenerEvent.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Net/TLSConfig.hpp"
#include "Tessalink/Security/SecurityError.hpp"

namespace Tessalink {

/// Owned by the host server alone. Public methods may be called from any thread; the socket
/// work runs on the listener's own strand of the network thread.
///
/// Nothing touches the network before `start`, so a port already in use reaches the owner as
/// a `failed` event, never as a construction failure. A listening socket that can accept no
/// more (shut down or closed under the listener) is a `failed` event too; the listener then
/// closes, and its owner makes a new one.
class HostListener : public std::enable_shared_from_this<HostListener> {
public:
    struct Settings {
        std::uint16_t port = 0;
        bool advertise = false;
        /// TXT entries of the advertisement, one key=value each.
        std::map<std::string, std::string> txt;
        /// Listen on 127.0.0.1 and ::1 (one port) instead of every interface.
        bool loopbackOnly = false;
        std::string serviceType;
    };

    /// After a failed accept (out of descriptors, say) accepting pauses this long on the time
    /// source instead of spinning on the same error.
    static constexpr std::chrono::milliseconds acceptRetryPause{100};

    /// Builds the listener from `tls` (the accepting side, peer certificate required). Fails
    /// only when the identity cannot serve TLS. `time` is handed to every accepted connection
    /// (its heartbeat and set-up deadline).
    static std::expected<std::shared_ptr<HostListener>, SecurityError> make(NetworkThread& network,
                                                                            const TLSConfig& tls, Settings settings,
                                                                            std::shared_ptr<TimeSource> time = systemTime());

    /// Closes the socket if `stop` was never called.
    ~HostListener();
    HostListener(const HostListener&) = delete;
    HostListener& operator=(const HostListener&) = delete;

    /// `ready`, `failed` and one `connection` per accepted peer; finished by `stop`. One consumer.
    EventStream<ListenerEvent>& events() { return *events_; }

    /// Binds, listens, advertises and accepts. Called once.
    void start();
    /// Stops accepting, withdraws the advertisement, then finishes `events`.
    void stop();

    class Core;

private:
    explicit HostListener(std::shared_ptr<Core> core, std::shared_ptr<EventStream<ListenerEvent>> events);

    std::shared_ptr<Core> core_;
    std::shared_ptr<EventStream<ListenerEvent>> events_;
};

}  // namespace Tessalink
