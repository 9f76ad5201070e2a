#pragma once
// Where a connection goes or comes from: an address and port, or a DNS-SD service that the
// client role resolves to one before connecting.

#include <cstdint>
#include <string>
#include <variant>

namespace Tessalink {

/// An immutable value; any thread.
struct Endpoint {
    /// A host name or literal IPv4/IPv6 address, and a TCP port.
    struct HostPort {
        std::string host;
        std::uint16_t port = 0;
        bool operator==(const HostPort&) const = default;
    };
    /// A DNS-SD service instance: name, type ("_pelmaris._tcp") and domain ("local.").
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        bool operator==(const Service&) const = default;
    };

    using Case = std::variant<HostPort, Service>;
    Case value;

    static Endpoint hostPort(std::string host, std::uint16_t port) { return {HostPort{std::move(host), port}}; }
    static Endpoint service(std::string name, std::string type, std::string domain) {
        return {Service{std::move(name), std::move(type), std::move(domain)}};
    }

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    /// "192.168.1.20:51920", "[fe80::1]:51920", or "Studio._pelmaris._tcp.local.". Identifies
    /// a place: log it through `Log::priv`.
    std::string description() const;

    bool operator==(const Endpoint&) const = default;
};

}  // namespace Tessalink
