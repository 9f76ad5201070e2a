#pragma once
// Whether the route to a host stays on the local network, and the video bitrate that suits it.
//
// Pure functions of their arguments; any thread may call them.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Net/Endpoint.hpp"

namespace Tessalink {

enum class NetworkProfile {
    local,
    remote,
};

inline constexpr std::array<NetworkProfile, 2> allNetworkProfiles{NetworkProfile::local, NetworkProfile::remote};

/// The video bitrate ceiling beyond the local network, in bits per second (the unit of a stream
/// request's maxBitrate); `localMaxBitrate` is the local one.
inline constexpr std::uint32_t remoteMaxBitrate = 6'000'000;

/// The DNS suffix under which the overlay VPN (Tailscale) names its devices. Its IPv6
/// addresses lie in fd7a:115c:a1e0::/48.
inline constexpr std::string_view overlayVPNHostSuffix = ".ts.net";

/// "local" or "remote": the stored form.
std::string_view name(NetworkProfile profile);
/// The profile whose stored form is exactly `text`, or absent.
std::optional<NetworkProfile> networkProfileFromRaw(std::string_view text);

/// `localMaxBitrate` or `remoteMaxBitrate`.
std::uint32_t maxBitrate(NetworkProfile profile);

/// Remote when the path uses a cellular interface, or when the endpoint is a host whose
/// address lies outside the private, loopback and link-local ranges (or on the overlay VPN).
/// No endpoint, and a DNS-SD service (found on the local network), count as local.
NetworkProfile classify(const std::optional<Endpoint>& endpoint, bool usesCellular);

/// The host half of `classify`, for a host name or the text of an address.
bool isRemoteHost(std::string_view host);

}  // namespace Tessalink
