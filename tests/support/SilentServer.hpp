#pragma once
// A server on loopback that accepts connections and never says a word: what a stalled HTTPS
// feed looks like to a client (its TLS handshake waits for ever).

#include <chrono>
#include <cstdint>
#include <string>

namespace Tessalink::Testing {

class SilentServer {
public:
    /// Listens on 127.0.0.1 on a port of the system's choosing; `port` is 0 when it could not.
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return port_; }
    /// "https://127.0.0.1:<port>/feed.xml".
    std::string url() const;

    /// Waits up to `patience` for a client and takes it; whether one came.
    bool accept(std::chrono::milliseconds patience);
    /// Reads what the client sent until it closes the connection, waiting up to `patience` for
    /// each read; whether it closed.
    bool seesClosed(std::chrono::milliseconds patience);

private:
    int listener_ = -1;
    int peer_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace Tessalink::Testing
