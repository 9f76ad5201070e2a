#pragma once
// Turns a DNS-SD service into the addresses to connect to, through the Avahi daemon.
//
// The daemon may know the service on several interfaces and over both address families; every
// instance of it is resolved, and every address found is reported as soon as it is known, so
// that a connection can start on the first while others are still being looked up. An IPv6
// link-local address is useless without the interface it was seen on and carries it
// ("fe80::1%3"). The resolution is over once the daemon has listed every instance it knows and
// each has been resolved or has failed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Tessalink/Net/Endpoint.hpp"

namespace Tessalink {

class ServiceResolver {
public:
    struct Callbacks {
        /// Addresses just found, in the order to try them. May be called several times; an
        /// address is reported once.
        std::function<void(std::vector<Endpoint::HostPort>)> found;
        /// Called once, last: nothing more will be found. `failure` is Avahi's description of
        /// what went wrong, absent when at least one address was found.
        std::function<void(std::optional<std::string> failure)> finished;
    };

    /// Starts resolving `service` on a thread of Avahi's own, where the callbacks run (only when
    /// that thread cannot be made does `finished` run at once, on the calling thread). Returns
    /// without waiting on the daemon. Any thread.
    static std::unique_ptr<ServiceResolver> start(Endpoint::Service service, Callbacks callbacks);

    /// Stops resolving; no callback runs once this has returned. Any thread but Avahi's (not
    /// from a callback).
    ~ServiceResolver();
    ServiceResolver(const ServiceResolver&) = delete;
    ServiceResolver& operator=(const ServiceResolver&) = delete;

    struct State;

private:
    explicit ServiceResolver(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

/// An address as Avahi reports it (4 bytes IPv4, 16 bytes IPv6) in the text form a connection
/// takes: an IPv6 link-local address with the index of the interface it was seen on
/// ("fe80::1%3"), every other address alone. Any thread.
std::string serviceAddressText(std::span<const std::uint8_t> address, std::uint32_t interfaceIndex);

/// `addresses` in the order to try them: IPv6 link-local first, then other IPv6, then IPv4;
/// the order found is kept within each kind. Any thread.
std::vector<Endpoint::HostPort> connectionOrder(std::vector<Endpoint::HostPort> addresses);

}  // namespace Tessalink
