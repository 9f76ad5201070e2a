#pragma once
// An IPv4 or IPv6 address read from its text form.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Tessalink {

struct IPAddress {
    enum class Family { v4, v6 };

    Family family = Family::v4;
    /// The address bytes in network order: the first 4 for IPv4, all 16 for IPv6.
    std::array<std::uint8_t, 16> bytes{};

    /// The address `text` spells (inet_pton: dotted quad, or IPv6 text without a zone); absent
    /// for anything else, host names included.
    static std::optional<IPAddress> parse(std::string_view text);

    /// The usual text form (inet_ntop): "10.0.0.5", "fe80::1".
    std::string text() const;

    bool operator==(const IPAddress&) const = default;
};

}  // namespace Tessalink
