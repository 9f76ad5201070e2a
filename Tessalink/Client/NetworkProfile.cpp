/*
 * Sorts a connection into local or remote and gives the bitrate ceiling for each. The
 * classification goes from the cheapest fact to the finest: cellular use, the kind of endpoint,
 * the overlay name suffix, then the ranges of a written-out address. Nothing here resolves a name,
 * so a host name without that suffix counts as local wherever it leads.
 */
#include "Tessalink/Client/NetworkProfile.hpp"

#include "Tessalink/Client/IPAddress.hpp"

#include <algorithm>
#include <string>

namespace Tessalink {

std::string_view name(NetworkProfile profile) {
    switch (profile) {
        case NetworkProfile::local: return "local";
        case NetworkProfile::remote: return "remote";
    }
    return "local";
}

std::optional<NetworkProfile> networkProfileFromRaw(std::string_view text) {
    // Searching through name() keeps reading and writing in step; a new profile must also join
    // allNetworkProfiles to be found here.
    for (auto profile : allNetworkProfiles) {
        if (name(profile) == text) {
            return profile;
        }
    }
    return std::nullopt;
}

std::uint32_t maxBitrate(NetworkProfile profile) {
    switch (profile) {
        case NetworkProfile::local: return localMaxBitrate;
        case NetworkProfile::remote: return remoteMaxBitrate;
    }
    return remoteMaxBitrate;
}

namespace {

bool isRemoteIPv4(const IPAddress& address) {
    const auto& b = address.bytes;
    const bool isLocal = b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
                         (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
    return !isLocal;
}

bool isRemoteIPv6(const IPAddress& address) {
    const auto& b = address.bytes;
    // Tested before the unique local range, which contains it: fd7a:115c:a1e0::1 would otherwise
    // count as local.
    static constexpr std::uint8_t overlayPrefix[6] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    if (std::equal(std::begin(overlayPrefix), std::end(overlayPrefix), b.begin())) {
        return true;
    }
    static constexpr std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The mask keeps the top two bits of the second byte, so fe80 through febf match.
    const bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    if (b == loopback || linkLocal) {
        return false;
    }
    // Dropping the lowest bit accepts both fc and fd as the first byte.
    const bool uniqueLocal = (b[0] & 0xfe) == 0xfc;
    return !uniqueLocal;
}

bool hasOverlaySuffix(std::string_view name) {
    std::string lower(name);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    std::string_view view(lower);
    // A fully qualified name may carry one root dot; two dots are not a valid name.
    if (view.ends_with('.')) {
        view.remove_suffix(1);
    }
    return view.ends_with(overlayVPNHostSuffix);
}

}  // namespace

bool isRemoteHost(std::string_view host) {
    if (hasOverlaySuffix(host)) {
        return true;
    }
    // An address written out is judged by its range; an ordinary name is a local one.
    const auto address = IPAddress::parse(host);
    if (!address) {
        return false;
    }
    return address->family == IPAddress::Family::v4 ? isRemoteIPv4(*address) : isRemoteIPv6(*address);
}

NetworkProfile classify(const std::optional<Endpoint>& endpoint, bool usesCellular) {
    // Cellular use decides alone, even when the endpoint is a service or a private address.
    if (usesCellular) {
        return NetworkProfile::remote;
    }
    if (!endpoint) {
        return NetworkProfile::local;
    }
    if (const auto* hp = endpoint->get<Endpoint::HostPort>()) {
        return isRemoteHost(hp->host) ? NetworkProfile::remote : NetworkProfile::local;
    }
    return NetworkProfile::local;
}

}  // namespace Tessalink
