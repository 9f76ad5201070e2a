#pragma once
// The protocol constants of the library.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace Tessalink {

/// The application's identifier: its settings' domain and its logs' subsystem.
inline constexpr std::string_view applicationIdentifier = "com.quarrywren.Pelmaris";
/// The frame version byte and the version carried by hello and helloAck.
inline constexpr std::uint8_t protocolVersion = 7;
/// The default limit for TLS and the hello together on the host.
inline constexpr std::chrono::seconds handshakeTimeout{5};
/// The DNS-SD service type advertised by hosts and browsed by clients.
inline constexpr std::string_view bonjourServiceType = "_pelmaris._tcp";
/// The host's listening port.
inline constexpr std::uint16_t defaultPort = 51920;
/// How long pairing may take: the host's pairing window stays open this long, and a pair
/// exchange is allowed this long on either side.
inline constexpr std::chrono::seconds pairingWindowDuration{120};
/// The outbound backlog, in bytes, past which a sender is behind: a ping then goes unanswered
/// and the host captures no further frame.
inline constexpr std::int64_t outboundBacklogLimit = 262'144;
/// TXT record key of the host's fingerprint hint.
inline constexpr std::string_view fingerprintTXTKey = "fp";
/// TXT record key of the host's protocol version, in decimal.
inline constexpr std::string_view protocolTXTKey = "pv";

/// The highest video bitrate on the local network, in bits per second (the unit of a stream
/// request's maxBitrate): what a client there asks for, and the host's ceiling until its user
/// sets another.
inline constexpr std::uint32_t localMaxBitrate = 20'000'000;
/// The lowest video bitrate the host gives a stream, in bits per second: the floor of its
/// adaptive bitrate and of any ceiling a request or a setting asks for.
inline constexpr std::uint32_t minimumStreamBitrate = 2'000'000;

}  // namespace Tessalink
