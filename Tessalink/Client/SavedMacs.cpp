/*
 * Keeps the list of saved hosts, keyed by fingerprint, and converts it to and from JSON. Changes
 * to an entry are made on a copy that goes back through upsert, which replaces the old one and
 * sorts again, so the list stays in display order. Each entry's routes run from the latest used to
 * the oldest as connections are recorded, and preferredRoute relies on that by taking the front
 * one. Reading the stored form passes the first fault up as text that names the exact spot, and no
 * partial list is returned.
 */
#include "Tessalink/Client/SavedMacs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Tessalink/Client/IPAddress.hpp"
#include "Tessalink/Client/TextComparison.hpp"
#include "Tessalink/Core/JsonText.hpp"
#include "Tessalink/Core/StableSort.hpp"

namespace Tessalink {

using Json = nlohmann::ordered_json;

// ------------------------------------------------------------------ SavedMac

std::string SavedMac::Route::id() const { return fmt::format("{}:{}", lowercased(address), port); }

std::optional<std::pair<std::string, std::uint16_t>> SavedMac::Route::typedAddress(const Endpoint& endpoint) {
    const auto* hostPort = endpoint.get<Endpoint::HostPort>();
    if (!hostPort) {
        return std::nullopt;
    }
    // An address is kept in its usual spelling, so one address gives one route id.
    const auto address = IPAddress::parse(hostPort->host);
    // "FE80:0::1" becomes "fe80::1", while a host name such as "Studio.local" keeps the case it
    // was typed in; id() lowercases it for comparison.
    return std::pair{address ? address->text() : hostPort->host, hostPort->port};
}

// ------------------------------------------------------------------ order

namespace {

// Dates only ever come in finite, but a list handed in by the application could hold a NaN;
// ordering it as the oldest keeps the comparison a strict weak order, which the sort needs.
double orderable(double date) { return std::isnan(date) ? -std::numeric_limits<double>::infinity() : date; }

// Connected entries come first, the latest at the top, followed by those never connected, ordered
// by display name. Two equal dates compare as equal in both directions; falling back to names for
// only some pairs would have to keep the order transitive.
bool sortsBefore(const SavedMac& a, const SavedMac& b) {
    if (a.lastConnected && b.lastConnected) {
        return orderable(*a.lastConnected) > orderable(*b.lastConnected);
    }
    if (a.lastConnected || b.lastConnected) {
        return a.lastConnected.has_value();
    }
    return localizedStandardCompare(a.displayName(), b.displayName()) < 0;
}

}  // namespace

SavedMacs::SavedMacs(std::vector<SavedMac> macs) : macs_(std::move(macs)) { sortMacs(); }

void SavedMacs::sortMacs() { stableSort(macs_, sortsBefore); }

// A linear search. The pointer leads into macs_, so adding, removing or sorting entries makes it
// unusable; callers that change the list copy the entry first.
const SavedMac* SavedMacs::operator[](const Fingerprint& fingerprint) const {
    auto it = std::find_if(macs_.begin(), macs_.end(), [&](const SavedMac& m) { return m.fingerprint() == fingerprint; });
    return it == macs_.end() ? nullptr : &*it;
}

SavedMac* SavedMacs::find(const Fingerprint& fingerprint) {
    // Casting const away is valid because this method runs on a non-const object; it lets both
    // lookups share one search.
    return const_cast<SavedMac*>(std::as_const(*this)[fingerprint]);
}

void SavedMacs::upsert(SavedMac entry) {
    // An entry with a known fingerprint is replaced whole, not merged, so the caller must pass
    // every field that should survive.
    if (auto* existing = find(entry.fingerprint())) {
        *existing = std::move(entry);
    } else {
        macs_.push_back(std::move(entry));
    }
    // Needed after a replacement too, since a new date or name can move the entry.
    sortMacs();
}

// ------------------------------------------------------------------ operations

void SavedMacs::recordConnection(const Fingerprint& fingerprint, std::string hostName,
                                 std::optional<std::pair<std::string, std::uint16_t>> address, double at) {
    // A date that is not finite would disorder the list and could not be stored.
    if (!std::isfinite(at)) {
        return;
    }
    const auto* existing = (*this)[fingerprint];
    // Starting from a copy keeps the custom name and the other routes; an unknown fingerprint
    // starts a fresh entry.
    auto entry = existing ? *existing : SavedMac(fingerprint);
    entry.hostName = std::move(hostName);
    entry.lastConnected = at;
    // Without an address only the host name and date change, and the routes stay as they were.
    if (address) {
        auto& [text, port] = *address;
        // The old record of this route goes first, so using it again moves it to the front instead
        // of listing it twice. With routes A:5900 and B:5900, a connection through b:5900 leaves
        // b:5900, A:5900. The port counts: B:5901 would stay as a route of its own.
        std::erase_if(entry.routes, [&](const SavedMac::Route& r) {
            return r.port == port && caseInsensitiveEquals(r.address, text);
        });
        entry.routes.insert(entry.routes.begin(), SavedMac::Route{std::move(text), port, at});
        // The new route is at the front, so the cut takes routes from the far end, those used
        // longest ago.
        if (entry.routes.size() > savedMacRouteLimit) {
            entry.routes.resize(savedMacRouteLimit);
        }
    }
    upsert(std::move(entry));
}

// An absent name, or one that is empty after trimming, clears the custom name; an unknown
// fingerprint changes nothing.
void SavedMacs::rename(const Fingerprint& fingerprint, std::optional<std::string_view> name) {
    const auto* existing = find(fingerprint);
    if (!existing) {
        return;
    }
    auto entry = *existing;
    entry.customName.reset();
    if (name) {
        auto trimmed = trimmedWhitespace(*name);
        if (!trimmed.empty()) {
            entry.customName = std::move(trimmed);
        }
    }
    // Goes through upsert because the display name decides the place among entries never
    // connected.
    upsert(std::move(entry));
}

void SavedMacs::remove(const Fingerprint& fingerprint) {
    std::erase_if(macs_, [&](const SavedMac& m) { return m.fingerprint() == fingerprint; });
}

// Makes the list match the paired devices and returns the fingerprints it dropped, in list order.
// With A and B saved and B and C paired, A is returned and B and C remain. B keeps its saved
// entry, whatever name its paired device carries.
std::vector<Fingerprint> SavedMacs::reconcile(std::span<const PairedDevice> paired) {
    auto isPaired = [&](const Fingerprint& f) {
        return std::any_of(paired.begin(), paired.end(), [&](const PairedDevice& d) { return d.fingerprint == f; });
    };
    std::vector<Fingerprint> removed;
    // The fingerprints must be collected before the erase below, which destroys the entries they
    // are read from.
    for (const auto& mac : macs_) {
        if (!isPaired(mac.fingerprint())) {
            removed.push_back(mac.fingerprint());
        }
    }
    std::erase_if(macs_, [&](const SavedMac& m) { return !isPaired(m.fingerprint()); });
    for (const auto& device : paired) {
        // The search also sees entries added earlier in this loop, so a device that appears twice
        // in the paired list is added once.
        if (!find(device.fingerprint)) {
            macs_.emplace_back(device.fingerprint, device.name);
        }
    }
    sortMacs();
    return removed;
}

std::optional<SavedMac> SavedMacs::impersonated(std::string_view name,
                                                std::optional<std::string_view> fingerprintHint) const {
    for (const auto& mac : macs_) {
        const bool sameName = localizedCaseInsensitiveEquals(name, mac.hostName) ||
                              localizedCaseInsensitiveEquals(name, mac.displayName());
        // A missing hint counts as a mismatch: a matching name alone returns the saved entry. A
        // hint equal to the entry's short hex form rules that entry out, and the search goes on
        // with the next.
        if (sameName && (!fingerprintHint || *fingerprintHint != mac.fingerprint().shortHex())) {
            return mac;
        }
    }
    return std::nullopt;
}

std::optional<SavedMacRoute> SavedMacs::preferredRoute(const Fingerprint& fingerprint, bool isNearby) const {
    // Decided before the lookup, so a nearby host gets this route even when it has no saved entry
    // or no routes.
    if (isNearby) {
        return SavedMacRoute{SavedMacRoute::Nearby{}};
    }
    const auto* entry = (*this)[fingerprint];
    if (!entry || entry->routes.empty()) {
        return std::nullopt;
    }
    const auto& latest = entry->routes.front();
    return SavedMacRoute{SavedMacRoute::Address{latest.address, latest.port}};
}

// ------------------------------------------------------------------ stored form

namespace {

// A stored list that is not ours is met as often as any bad input, so it is read without a
// throw: each step gives its value or the description of the first fault.
template <typename T>
using Decoded = std::expected<T, std::string>;

// Carries only the error, so functions with different value types can all return it.
std::unexpected<std::string> fault(std::string description) { return std::unexpected(std::move(description)); }

// On success the pointer is not null and leads into `object`, which must outlive it.
Decoded<const Json*> member(const Json& object, const char* key, const std::string& where) {
    if (!object.is_object()) {
        return fault(fmt::format("{} is not an object", where));
    }
    auto it = object.find(key);
    if (it == object.end()) {
        return fault(fmt::format("{} has no \"{}\"", where, key));
    }
    return &*it;
}

const Json* optionalMember(const Json& object, const char* key) {
    auto it = object.find(key);
    // A member stored as null is treated like a missing one.
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

Decoded<std::string> text(const Json& value, const std::string& where) {
    if (!value.is_string()) {
        return fault(fmt::format("{} is not a string", where));
    }
    return value.get<std::string>();
}

Decoded<double> date(const Json& value, const std::string& where) {
    if (!value.is_number()) {
        return fault(fmt::format("{} is not a number", where));
    }
    const double seconds = value.get<double>();
    // A number too large for a double reads as infinity.
    if (!std::isfinite(seconds)) {
        return fault(fmt::format("{} is not a finite number", where));
    }
    return seconds;
}

Decoded<std::uint16_t> port(const Json& value, const std::string& where) {
    // The JSON parser marks whole numbers without a minus sign as unsigned, so -1 and 80.0 are
    // refused here. The bound is checked at 64 bits, before the cast: 65536 would otherwise wrap
    // to 0. Port 0 is accepted.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
        return static_cast<std::uint16_t>(value.get<std::uint64_t>());
    }
    return fault(fmt::format("{} is not a port number", where));
}

Decoded<const Json*> array(const Json& value, const std::string& where) {
    if (!value.is_array()) {
        return fault(fmt::format("{} is not a list", where));
    }
    return &value;
}

// The member `key` of `object` (described as `where`), read by `read` and described as `name`.
template <typename Read>
auto field(const Json& object, const char* key, const std::string& where, const std::string& name, Read read)
    -> decltype(read(object, name)) {
    // `where` describes the object and `name` the member, so a missing port reads
    // `macs[0].routes[1] has no "port"`, and a port of 70000 reads `macs[0].routes[1].port is not
    // a port number`.
    const auto value = member(object, key, where);
    if (!value) {
        return fault(value.error());
    }
    return read(**value, name);
}

Decoded<SavedMac::Route> decodeRoute(const Json& route, const std::string& at) {
    auto address = field(route, "address", at, at + ".address", text);
    if (!address) {
        return fault(address.error());
    }
    const auto number = field(route, "port", at, at + ".port", port);
    if (!number) {
        return fault(number.error());
    }
    const auto lastUsed = field(route, "lastUsed", at, at + ".lastUsed", date);
    if (!lastUsed) {
        return fault(lastUsed.error());
    }
    return SavedMac::Route{std::move(*address), *number, *lastUsed};
}

Decoded<SavedMac> decodeMac(const Json& object, const std::string& where) {
    // Fetched with member() rather than field() because fingerprintFromJson takes no description;
    // its error gets the path added below.
    const auto stored = member(object, "fingerprint", where);
    if (!stored) {
        return fault(stored.error());
    }
    auto fingerprint = fingerprintFromJson(**stored);
    if (!fingerprint) {
        return fault(fmt::format("{}.fingerprint: {}", where, fingerprint.error()));
    }
    auto hostName = field(object, "hostName", where, where + ".hostName", text);
    if (!hostName) {
        return fault(hostName.error());
    }
    SavedMac mac(std::move(*fingerprint), std::move(*hostName));
    // Absence is fine, but a value of the wrong type still fails the entry instead of being
    // skipped.
    if (const auto* custom = optionalMember(object, "customName")) {
        auto name = text(*custom, where + ".customName");
        if (!name) {
            return fault(name.error());
        }
        mac.customName = std::move(*name);
    }
    // Required even when there are no routes; toJson writes an empty list in that case.
    const auto routes = field(object, "routes", where, where + ".routes", array);
    if (!routes) {
        return fault(routes.error());
    }
    for (std::size_t i = 0; i < (*routes)->size(); ++i) {
        auto route = decodeRoute((**routes)[i], fmt::format("{}.routes[{}]", where, i));
        if (!route) {
            return fault(route.error());
        }
        mac.routes.push_back(std::move(*route));
    }
    if (const auto* last = optionalMember(object, "lastConnected")) {
        const auto connected = date(*last, where + ".lastConnected");
        if (!connected) {
            return fault(connected.error());
        }
        mac.lastConnected = *connected;
    }
    return mac;
}

}  // namespace

std::expected<std::string, SavedMacsError> SavedMacs::toJson() const {
    // ordered_json keeps members in the order they are set, so the assignments below also fix the
    // order in the text.
    Json macs = Json::array();
    for (std::size_t i = 0; i < macs_.size(); ++i) {
        const auto& mac = macs_[i];
        // nlohmann writes a non-finite number as null, which would make the whole list
        // unreadable the next time; refuse to write it instead.
        auto finite = [&](double seconds, const std::string& field) -> std::optional<SavedMacsError> {
            if (std::isfinite(seconds)) {
                return std::nullopt;
            }
            return SavedMacsError{SavedMacsError::Unencodable{fmt::format("macs[{}].{} is not finite", i, field)}};
        };
        Json object;
        object["fingerprint"] = mac.fingerprint();
        object["hostName"] = mac.hostName;
        // An unset optional is left out altogether, which optionalMember reads back as not set.
        if (mac.customName) {
            object["customName"] = *mac.customName;
        }
        Json routes = Json::array();
        for (std::size_t r = 0; r < mac.routes.size(); ++r) {
            const auto& route = mac.routes[r];
            if (auto error = finite(route.lastUsed, fmt::format("routes[{}].lastUsed", r))) {
                return std::unexpected(*error);
            }
            // Each inner pair starts with a string, which makes nlohmann build an object here
            // rather than a list of lists.
            routes.push_back(Json{{"address", route.address}, {"port", route.port}, {"lastUsed", route.lastUsed}});
        }
        object["routes"] = std::move(routes);
        if (mac.lastConnected) {
            if (auto error = finite(*mac.lastConnected, "lastConnected")) {
                return std::unexpected(*error);
            }
            object["lastConnected"] = *mac.lastConnected;
        }
        macs.push_back(std::move(object));
    }
    // dump() is what checks the encoding of the strings, so the failure appears here and not while
    // the entries are built.
    try {
        return Json{{"macs", std::move(macs)}}.dump();
    } catch (const Json::exception& e) {
        // Names that are not UTF-8 cannot be written as JSON text.
        return std::unexpected(SavedMacsError{SavedMacsError::Unencodable{e.what()}});
    }
}

std::expected<SavedMacs, SavedMacsError> SavedMacs::fromJson(std::string_view stored) {
    auto fail = [](std::string description) {
        return std::unexpected(SavedMacsError{SavedMacsError::Undecodable{std::move(description)}});
    };
    // The pointers that field() and member() return lead into this document, so it has to stay
    // alive until the last entry is decoded.
    const auto document = parseJsonText(stored);
    if (!document) {
        return fail(document.error().description);
    }
    const auto list = field(*document, "macs", "the stored list", "macs", array);
    if (!list) {
        return fail(list.error());
    }
    std::vector<SavedMac> macs;
    macs.reserve((*list)->size());
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
        auto mac = decodeMac((**list)[i], fmt::format("macs[{}]", i));
        // One bad entry rejects the whole list, so the caller gets an error instead of a list that
        // silently lacks hosts.
        if (!mac) {
            return fail(mac.error());
        }
        macs.push_back(std::move(*mac));
    }
    return SavedMacs(Unsorted{}, std::move(macs));
}

}  // namespace Tessalink
