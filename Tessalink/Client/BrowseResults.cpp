/*
 * Keeps one entry per service, holding the instances it was seen on, and turns the entries into a
 * sorted host list on request. An instance is added first, then stamped with its record and a
 * rising counter once resolved. An entry goes away with its last instance, so between calls a
 * stored service has at least one.
 */
#include "Tessalink/Client/BrowseResults.hpp"

#include <algorithm>

#include "Tessalink/Client/TextComparison.hpp"
#include "Tessalink/Core/StableSort.hpp"

namespace Tessalink {

namespace {

// A service is the same whatever interface it was seen on: the name, type and domain say
// which one it is.
bool sameService(const Endpoint::Service& a, const Endpoint::Service& b) {
    return a.name == b.name && a.type == b.type && a.domain == b.domain;
}

}  // namespace

// Null when the service is unknown. The pointer aims into `services_`, so it holds only until the
// next insertion or erasure there.
BrowseResults::Service* BrowseResults::find(const Endpoint::Service& service) {
    auto it = std::find_if(services_.begin(), services_.end(),
                           [&](const Service& s) { return sameService(s.endpoint, service); });
    return it == services_.end() ? nullptr : &*it;
}

bool BrowseResults::add(const Endpoint::Service& service, Instance instance) {
    auto* known = find(service);
    if (!known) {
        // Only the three identifying fields are copied, because the entry stands for all of its
        // instances and not just the first.
        services_.push_back(Service{Endpoint::Service{service.name, service.type, service.domain}, {}});
        // Taken after the insertion, which may have moved the vector's storage.
        known = &services_.back();
    }
    auto& instances = known->instances;
    if (std::any_of(instances.begin(), instances.end(), [&](const Seen& s) { return s.where == instance; })) {
        return false;
    }
    instances.push_back({instance, false, std::nullopt, 0});
    return true;
}

void BrowseResults::resolved(const Endpoint::Service& service, Instance instance, std::optional<TxtRecord> txt) {
    auto* known = find(service);
    if (!known) {
        return;
    }
    for (auto& seen : known->instances) {
        if (seen.where == instance) {
            seen.resolved = true;
            // Moving inside the loop is fine because `add` admits an instance only once per
            // service, so at most one element matches.
            seen.txt = std::move(txt);
            // Stamps start at 1 and keep rising across `clear`, so a later resolution compares as
            // newer.
            seen.resolvedAt = ++resolutions_;
        }
    }
}

void BrowseResults::remove(const Endpoint::Service& service, Instance instance) {
    auto* known = find(service);
    if (!known) {
        return;
    }
    std::erase_if(known->instances, [&](const Seen& s) { return s.where == instance; });
    if (known->instances.empty()) {
        std::erase_if(services_, [&](const Service& s) { return sameService(s.endpoint, service); });
    }
}

void BrowseResults::clear() { services_.clear(); }

std::vector<DiscoveredHost> BrowseResults::hosts() const {
    std::vector<DiscoveredHost> list;
    for (const auto& service : services_) {
        // The record most recently read wins: it is the freshest word from the host. A failed
        // resolution does not hide a record another instance did read.
        const Seen* best = nullptr;
        for (const auto& seen : service.instances) {
            if (!seen.resolved) {
                continue;
            }
            // Having a record counts first, the stamp second. With A read at 3 and B failed at 5,
            // A stays; C read at 7 then replaces A.
            if (!best || (seen.txt.has_value() > best->txt.has_value()) ||
                (seen.txt.has_value() == best->txt.has_value() && seen.resolvedAt > best->resolvedAt)) {
                best = &seen;
            }
        }
        if (best) {
            list.push_back(DiscoveredHost::fromService(service.endpoint, best->txt ? &*best->txt : nullptr));
        }
    }
    stableSort(list, [](const DiscoveredHost& a, const DiscoveredHost& b) {
        return localizedStandardCompare(a.name, b.name) < 0;
    });
    return list;
}

}  // namespace Tessalink
