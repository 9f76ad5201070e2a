#pragma once
// Breaks a running listener as the system can: its listening sockets, found among this
// process's descriptors by the port they listen on, are shut down. A listening socket shut down
// accepts no more, and a waiting accept fails at once ("Invalid argument").

#include <cstdint>

namespace Tessalink::Testing {

/// Shuts down every socket of this process that listens on `port` (IPv4 or IPv6); how many.
int shutDownListeningSockets(std::uint16_t port);

}  // namespace Tessalink::Testing
