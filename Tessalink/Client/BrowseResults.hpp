#pragma once
// The current answers of a DNS-SD browse, folded into one entry per service.
//
// A browse reports a service once per interface and address family it was seen on; each such
// instance is resolved for its TXT record separately. This value keeps the instances, lists a
// service as soon as one of its instances has been resolved (with or without a record), and
// drops it when its last instance goes. Not thread-safe: its owner serialises the calls.

#include <cstdint>
#include <optional>
#include <vector>

#include "Tessalink/Client/DiscoveredHost.hpp"
#include "Tessalink/Net/Endpoint.hpp"

namespace Tessalink {

class BrowseResults {
public:
    /// Where one instance was seen: an interface index and an address family.
    struct Instance {
        int interface = 0;
        int protocol = 0;
        bool operator==(const Instance&) const = default;
    };

    /// The browse saw `service` on `instance`. Returns false when it already knew it.
    bool add(const Endpoint::Service& service, Instance instance);
    /// The instance was resolved: `txt` is its record, or absent when resolution failed.
    void resolved(const Endpoint::Service& service, Instance instance, std::optional<TxtRecord> txt);
    /// The browse no longer sees `service` on `instance`.
    void remove(const Endpoint::Service& service, Instance instance);
    /// Forgets everything (the daemon went away).
    void clear();

    /// Every listed service, sorted by name in file-browser order; services with equal names
    /// stay in the order they were first seen.
    std::vector<DiscoveredHost> hosts() const;

private:
    struct Seen {
        Instance where;
        bool resolved = false;
        std::optional<TxtRecord> txt;
        std::uint64_t resolvedAt = 0;  // which instance spoke last
    };
    struct Service {
        Endpoint::Service endpoint;
        std::vector<Seen> instances;
    };

    Service* find(const Endpoint::Service& service);

    std::vector<Service> services_;
    std::uint64_t resolutions_ = 0;
};

}  // namespace Tessalink
