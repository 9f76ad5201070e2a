#pragma once
// The protocol constants of the library.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace Tessalink {

/// The frame version byte and the version carried by hello and helloAck.
inline constexpr std::uint8_t protocolVersion = 7;
/// The default limit for TLS and the hello together on the host.
inline constexpr std::chrono::seconds handshakeTimeout{5};
/// The DNS-SD service type advertised by hosts and browsed by clients.
inline constexpr std::string_view bonjourServiceType = "_pelmaris._tcp";
/// The host's listening port.
inline constexpr std::uint16_t defaultPort = 51920;
/// TXT record key of the host's fingerprint hint.
inline constexpr std::string_view fingerprintTXTKey = "fp";
/// TXT record key of the host's protocol version, in decimal.
inline constexpr std::string_view protocolTXTKey = "pv";

}  // namespace Tessalink
