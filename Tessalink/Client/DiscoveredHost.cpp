/*
 * Turns what a host advertises over DNS-SD into a `DiscoveredHost` and answers questions about it.
 * TXT strings become key and value entries, from which `fromService` reads the fingerprint hint
 * and protocol version. Missing or unreadable data leaves a field empty and does not drop the
 * host. The version then decides compatibility and which host is preferred when several share a
 * hint.
 */
#include "Tessalink/Client/DiscoveredHost.hpp"

#include <algorithm>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/Text.hpp"

namespace Tessalink {

TxtRecord TxtRecord::fromStrings(std::span<const std::string> strings) {
    TxtRecord record;
    record.entries.reserve(strings.size());
    for (const auto& s : strings) {
        // Splits at the first equals sign only: "a=b=c" gives key "a" and value "b=c", "a=" gives
        // an empty value, and "a" gives none.
        const auto equals = s.find('=');
        if (equals == std::string::npos) {
            record.entries.push_back({s, std::nullopt});
        } else {
            record.entries.push_back({s.substr(0, equals), s.substr(equals + 1)});
        }
    }
    return record;
}

namespace {

// Folds only A to Z, independent of locale; other bytes must match exactly. The size check comes
// first because `std::equal` reads `b` for the full length of `a`.
bool asciiCaseInsensitiveEquals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::string> TxtRecord::value(std::string_view key) const {
    // DNS-SD keys are case-insensitive and only the first occurrence of a key counts.
    for (const auto& entry : entries) {
        if (asciiCaseInsensitiveEquals(entry.key, key)) {
            // A key without a value reads as an empty string, so an empty optional means that the
            // key is absent.
            return entry.value.value_or(std::string());
        }
    }
    return std::nullopt;
}

// Accepts an optional sign and decimal digits within 0 to 255. "+7" gives 7, while "", "+", "1.0"
// and " 1" give nothing.
std::optional<std::uint8_t> parseProtocolVersion(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit: "256" goes 2, 25, 256 and stops there.
        if (value > 255) {
            return std::nullopt;  // also stops the sum from growing with a long run of digits
        }
    }
    // "-0" passes as 0; "-1" is refused, as the result is unsigned.
    if (negative && value != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

DiscoveredHost DiscoveredHost::fromService(const Endpoint::Service& service, const TxtRecord* txt) {
    // Only the display name is cleaned. The endpoint keeps the service as it was advertised, since
    // that is what gets looked up when connecting.
    DiscoveredHost host{cleanedName(makeValidUtf8(service.name)), Endpoint{service}, std::nullopt, std::nullopt};
    if (txt) {
        if (auto fp = txt->value(fingerprintTXTKey)) {
            host.fingerprintHint = makeValidUtf8(*fp);
        }
        if (auto pv = txt->value(protocolTXTKey)) {
            // Text that does not parse leaves the version empty, just as if the key were missing.
            host.protocolVersion = parseProtocolVersion(*pv);
        }
    }
    return host;
}

DiscoveredHost::Compatibility DiscoveredHost::compatibility() const {
    // An unknown version is treated like an older one, so the host is the side said to need the
    // update.
    if (!protocolVersion || *protocolVersion < Tessalink::protocolVersion) {
        return Compatibility::hostNeedsUpdate;
    }
    return *protocolVersion == Tessalink::protocolVersion ? Compatibility::compatible : Compatibility::clientNeedsUpdate;
}

std::string_view name(DiscoveredHost::Compatibility compatibility) {
    switch (compatibility) {
        case DiscoveredHost::Compatibility::compatible: return "compatible";
        case DiscoveredHost::Compatibility::hostNeedsUpdate: return "hostNeedsUpdate";
        case DiscoveredHost::Compatibility::clientNeedsUpdate: return "clientNeedsUpdate";
    }
    // Reached only by a value outside the enumeration.
    return "hostNeedsUpdate";
}

// Prefers a matching host that speaks our protocol version and otherwise falls back to the first
// match. If the first match has another version and the second has ours, the second is returned.
// The result is a copy, independent of the span.
std::optional<DiscoveredHost> hostWithFingerprintHint(std::span<const DiscoveredHost> hosts, std::string_view hint) {
    const DiscoveredHost* first = nullptr;
    for (const auto& host : hosts) {
        if (host.fingerprintHint != hint) {
            continue;
        }
        if (host.protocolVersion == Tessalink::protocolVersion) {
            return host;
        }
        if (!first) {
            first = &host;
        }
    }
    return first ? std::optional(*first) : std::nullopt;
}

}  // namespace Tessalink

std::size_t std::hash<Tessalink::DiscoveredHost>::operator()(const Tessalink::DiscoveredHost& host) const noexcept {
    std::size_t seed = 0;
    // Each step mixes in the seed so far, so the order of the fields affects the result.
    auto combine = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::string>{}(host.name));
    combine(std::hash<std::string>{}(host.endpoint.description()));
    // Presence is hashed apart from the value, so an absent hint and an empty one feed different
    // input.
    combine(host.fingerprintHint.has_value());
    if (host.fingerprintHint) {
        combine(std::hash<std::string>{}(*host.fingerprintHint));
    }
    combine(host.protocolVersion.has_value());
    if (host.protocolVersion) {
        combine(*host.protocolVersion);
    }
    return seed;
}
