#pragma once
// A socket the host's listener accepted, on its way into `MessageConnection::accepted`. Apart so
// that the connection's own header needs no Asio: only the listener (and the tests that play
// it) name the socket type.

#include <asio/ip/tcp.hpp>

namespace Tessalink {

/// Moved into the connection, which owns the socket from then on. Any thread.
struct AcceptedSocket {
    asio::ip::tcp::socket socket;
};

}  // namespace Tessalink
