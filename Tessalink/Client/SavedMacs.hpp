#pragma once
// The hosts this client has paired with, and how it last reached each of them.
//
// Plain values: the client application decides where they are stored and when each operation
// runs. Dates are seconds since 2001-01-01 00:00:00 UTC, as `PairedDevice::pairedAt` keeps
// them (`referenceSeconds` converts a time point).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Tessalink/Core/TaggedVariant.hpp"
#include "Tessalink/Net/Endpoint.hpp"
#include "Tessalink/Security/Fingerprint.hpp"
#include "Tessalink/Security/PairedDevice.hpp"

namespace Tessalink {

/// Routes kept per host, most recently used first.
inline constexpr std::size_t savedMacRouteLimit = 5;

/// One saved host. Every field but the fingerprint may be changed by the holder of the value.
class SavedMac {
public:
    /// An address (a host name or the text of an IP address) and port that reached the host.
    struct Route {
        std::string address;
        std::uint16_t port = 0;
        double lastUsed = 0;

        /// The address in lower case, a colon, the port: "studio.local:51920".
        std::string id() const;

        /// The address and port of a host-and-port endpoint (a name as given, an address in
        /// its usual text form); absent for every other kind of endpoint.
        static std::optional<std::pair<std::string, std::uint16_t>> typedAddress(const Endpoint& endpoint);

        bool operator==(const Route&) const = default;
    };

    explicit SavedMac(Fingerprint fingerprint, std::string hostName = {},
                      std::optional<std::string> customName = std::nullopt, std::vector<Route> routes = {},
                      std::optional<double> lastConnected = std::nullopt)
        : hostName(std::move(hostName)),
          customName(std::move(customName)),
          routes(std::move(routes)),
          lastConnected(lastConnected),
          fingerprint_(std::move(fingerprint)) {}

    /// The host's identity, fixed at construction.
    const Fingerprint& fingerprint() const { return fingerprint_; }
    const Fingerprint& id() const { return fingerprint_; }

    /// The host's own name as last seen.
    std::string hostName;
    /// The user's name for the host.
    std::optional<std::string> customName;
    /// Most recently used first, at most `savedMacRouteLimit`.
    std::vector<Route> routes;
    std::optional<double> lastConnected;

    /// `customName` when there is one, else `hostName`.
    const std::string& displayName() const { return customName ? *customName : hostName; }

    bool operator==(const SavedMac&) const = default;

private:
    Fingerprint fingerprint_;
};

/// Which way to try a saved host first.
struct SavedMacRoute {
    struct Address {
        std::string address;
        std::uint16_t port = 0;
        bool operator==(const Address&) const = default;
    };
    /// The host is on the local network: find it by discovery.
    struct Nearby {
        bool operator==(const Nearby&) const = default;
    };

    std::variant<Address, Nearby> value;

    bool operator==(const SavedMacRoute&) const = default;
};

struct SavedMacsErrorCases {
    /// The stored text is not a saved-host list: the description says where and why.
    struct Undecodable {
        static constexpr std::string_view name = "undecodable";
        std::string description;
        std::string details() const { return inQuotes(description); }
        bool operator==(const Undecodable&) const = default;
    };
    /// The list holds a value that would not read back (a date that is not a finite number).
    struct Unencodable {
        static constexpr std::string_view name = "unencodable";
        std::string description;
        std::string details() const { return inQuotes(description); }
        bool operator==(const Unencodable&) const = default;
    };
    using Variant = std::variant<Undecodable, Unencodable>;
};

/// Why a stored list could not be read or written. `toString()`: `undecodable("...")` or
/// `unencodable("...")`.
struct SavedMacsError : TaggedVariant<SavedMacsErrorCases> {
    using TaggedVariant::TaggedVariant;
};

/// The saved hosts in a fixed order: recently connected first (latest first), then the never
/// connected ones by display name in file-browser order. Every operation that adds or changes
/// an entry keeps that order; the sort is stable.
class SavedMacs {
public:
    SavedMacs() = default;
    /// Takes the entries and sorts them.
    explicit SavedMacs(std::vector<SavedMac> macs);

    const std::vector<SavedMac>& macs() const { return macs_; }

    /// The first entry with this fingerprint, or null. The pointer is good until the next change.
    const SavedMac* operator[](const Fingerprint& fingerprint) const;

    /// A session reached the host at `at`: creates the entry if needed, sets its name and
    /// last connection, and puts the route used (if given) in front, replacing the same
    /// address (in any letter case) on the same port. A non-finite `at` changes nothing.
    void recordConnection(const Fingerprint& fingerprint, std::string hostName,
                          std::optional<std::pair<std::string, std::uint16_t>> address, double at);

    /// Sets the user's name, trimmed; blank or absent clears it. Unknown fingerprints are ignored.
    void rename(const Fingerprint& fingerprint, std::optional<std::string_view> name);

    /// Removes the host's entries; the others keep their order.
    void remove(const Fingerprint& fingerprint);

    /// Brings the list in step with the paired devices: removes the entries of hosts no
    /// longer paired (returned in list order) and adds one for each paired host missing here.
    std::vector<Fingerprint> reconcile(std::span<const PairedDevice> paired);

    /// A saved host whose name a discovered host advertises (its host name or display name,
    /// ignoring case) without carrying that saved host's fingerprint hint.
    std::optional<SavedMac> impersonated(std::string_view name, std::optional<std::string_view> fingerprintHint) const;

    /// `Nearby` when the host is nearby; else its most recently used route, or absent.
    std::optional<SavedMacRoute> preferredRoute(const Fingerprint& fingerprint, bool isNearby) const;

    /// The stored form: {"macs":[{"fingerprint":{"bytes":...},"hostName":...,"customName":...,
    /// "routes":[{"address":...,"port":...,"lastUsed":...}],"lastConnected":...}]}.
    std::expected<std::string, SavedMacsError> toJson() const;
    /// Reads the stored form as stored (not re-sorted). Anything missing, mistyped or out of
    /// range makes the whole text undecodable; unknown keys are ignored.
    static std::expected<SavedMacs, SavedMacsError> fromJson(std::string_view text);

    bool operator==(const SavedMacs&) const = default;

private:
    struct Unsorted {};
    SavedMacs(Unsorted, std::vector<SavedMac> macs) : macs_(std::move(macs)) {}

    void upsert(SavedMac entry);
    void sortMacs();
    SavedMac* find(const Fingerprint& fingerprint);

    std::vector<SavedMac> macs_;
};

}  // namespace Tessalink
