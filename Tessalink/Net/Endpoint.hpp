#pragma once
// Where a connection goes or comes from: a host and port, a DNS-SD service instance, a
// local socket path or a URL. A plain value, safe to copy between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace Tessalink {

/// The host part of a host-and-port endpoint.
struct EndpointHost {
    /// A host name as given; it may still be the text of an address.
    struct Name {
        std::string value;
        bool operator==(const Name&) const = default;
    };
    struct IPv4 {
        std::array<std::uint8_t, 4> bytes{};
        bool operator==(const IPv4&) const = default;
    };
    struct IPv6 {
        std::array<std::uint8_t, 16> bytes{};
        bool operator==(const IPv6&) const = default;
    };

    std::variant<Name, IPv4, IPv6> value;

    /// An address when `text` is the text of an IPv4 or IPv6 address (inet_pton), else a name.
    static EndpointHost fromText(std::string_view text);

    /// The name as given, or the address in inet_ntop form ("10.0.0.5", "fe80::1").
    std::string text() const;

    bool operator==(const EndpointHost&) const = default;
};

struct Endpoint {
    struct HostPort {
        EndpointHost host;
        std::uint16_t port = 0;
        bool operator==(const HostPort&) const = default;
    };
    /// A DNS-SD service instance, as a browse reports it.
    struct Service {
        std::string name;
        std::string type;
        std::string domain;
        /// The network interface the service was seen on, when known.
        std::optional<std::string> interface;
        bool operator==(const Service&) const = default;
    };
    struct UnixPath {
        std::string path;
        bool operator==(const UnixPath&) const = default;
    };
    struct Url {
        std::string url;
        bool operator==(const Url&) const = default;
    };

    std::variant<HostPort, Service, UnixPath, Url> value;

    static Endpoint hostPort(EndpointHost host, std::uint16_t port) { return {HostPort{std::move(host), port}}; }
    static Endpoint service(std::string name, std::string type, std::string domain,
                            std::optional<std::string> interface = std::nullopt) {
        return {Service{std::move(name), std::move(type), std::move(domain), std::move(interface)}};
    }

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    /// For logs: "10.0.0.5:51920", "[fe80::1]:51920", "Studio._pelmaris._tcp.local.".
    std::string description() const;

    bool operator==(const Endpoint&) const = default;
};

}  // namespace Tessalink
