#pragma once
// One host found on the local network, as its DNS-SD advertisement describes it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Tessalink/Net/Endpoint.hpp"

namespace Tessalink {

/// A DNS-SD TXT record: its entries in record order. An entry without "=" has no value.
struct TxtRecord {
    struct Entry {
        std::string key;
        std::optional<std::string> value;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> entries;

    /// Splits raw "key=value" strings at their first "=".
    static TxtRecord fromStrings(std::span<const std::string> strings);

    /// The value of the first entry whose key matches `key` (keys are case-insensitive); an
    /// entry without a value gives the empty text. Absent when no entry has the key.
    std::optional<std::string> value(std::string_view key) const;

    bool operator==(const TxtRecord&) const = default;
};

/// A plain value. Its identity is `name`.
struct DiscoveredHost {
    enum class Compatibility { compatible, hostNeedsUpdate, clientNeedsUpdate };

    /// The advertised service name, cleaned up and cut to 64 characters.
    std::string name;
    /// The DNS-SD service endpoint to connect to.
    Endpoint endpoint;
    /// The TXT value of "fp": the host fingerprint's short hex form.
    std::optional<std::string> fingerprintHint;
    /// The TXT value of "pv" when it is a decimal number from 0 to 255.
    std::optional<std::uint8_t> protocolVersion;

    /// Lists the service `endpoint` names, with what its TXT record says (none when the
    /// record could not be read).
    static DiscoveredHost fromService(const Endpoint::Service& service, const TxtRecord* txt);

    const std::string& id() const { return name; }
    /// Whether this client and the host speak the same protocol version.
    Compatibility compatibility() const;

    bool operator==(const DiscoveredHost&) const = default;
};

std::string_view name(DiscoveredHost::Compatibility compatibility);

/// A TXT "pv" value read as a decimal number from 0 to 255 with an optional sign; absent for
/// anything else (empty, out of range, stray characters or spaces).
std::optional<std::uint8_t> parseProtocolVersion(std::string_view text);

/// Among the hosts that carry `hint`, the first with this client's protocol version, else the
/// first of them; absent when none carries it.
std::optional<DiscoveredHost> hostWithFingerprintHint(std::span<const DiscoveredHost> hosts, std::string_view hint);

}  // namespace Tessalink

template <>
struct std::hash<Tessalink::DiscoveredHost> {
    std::size_t operator()(const Tessalink::DiscoveredHost& host) const noexcept;
};
