#include "Tessalink/Client/SavedMacs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Tessalink/Client/IPAddress.hpp"
#include "Tessalink/Client/TextComparison.hpp"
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
    return std::pair{address ? address->text() : hostPort->host, hostPort->port};
}

// ------------------------------------------------------------------ order

namespace {

// Dates only ever come in finite, but a list handed in by the application could hold a NaN;
// ordering it as the oldest keeps the comparison a strict weak order, which the sort needs.
double orderable(double date) { return std::isnan(date) ? -std::numeric_limits<double>::infinity() : date; }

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

const SavedMac* SavedMacs::operator[](const Fingerprint& fingerprint) const {
    auto it = std::find_if(macs_.begin(), macs_.end(), [&](const SavedMac& m) { return m.fingerprint() == fingerprint; });
    return it == macs_.end() ? nullptr : &*it;
}

SavedMac* SavedMacs::find(const Fingerprint& fingerprint) {
    return const_cast<SavedMac*>(std::as_const(*this)[fingerprint]);
}

void SavedMacs::upsert(SavedMac entry) {
    if (auto* existing = find(entry.fingerprint())) {
        *existing = std::move(entry);
    } else {
        macs_.push_back(std::move(entry));
    }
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
    auto entry = existing ? *existing : SavedMac(fingerprint);
    entry.hostName = std::move(hostName);
    entry.lastConnected = at;
    if (address) {
        auto& [text, port] = *address;
        std::erase_if(entry.routes, [&](const SavedMac::Route& r) {
            return r.port == port && caseInsensitiveEquals(r.address, text);
        });
        entry.routes.insert(entry.routes.begin(), SavedMac::Route{std::move(text), port, at});
        if (entry.routes.size() > savedMacRouteLimit) {
            entry.routes.resize(savedMacRouteLimit);
        }
    }
    upsert(std::move(entry));
}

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
    upsert(std::move(entry));
}

void SavedMacs::remove(const Fingerprint& fingerprint) {
    std::erase_if(macs_, [&](const SavedMac& m) { return m.fingerprint() == fingerprint; });
}

std::vector<Fingerprint> SavedMacs::reconcile(std::span<const PairedDevice> paired) {
    auto isPaired = [&](const Fingerprint& f) {
        return std::any_of(paired.begin(), paired.end(), [&](const PairedDevice& d) { return d.fingerprint == f; });
    };
    std::vector<Fingerprint> removed;
    for (const auto& mac : macs_) {
        if (!isPaired(mac.fingerprint())) {
            removed.push_back(mac.fingerprint());
        }
    }
    std::erase_if(macs_, [&](const SavedMac& m) { return !isPaired(m.fingerprint()); });
    for (const auto& device : paired) {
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
        if (sameName && (!fingerprintHint || *fingerprintHint != mac.fingerprint().shortHex())) {
            return mac;
        }
    }
    return std::nullopt;
}

std::optional<SavedMacRoute> SavedMacs::preferredRoute(const Fingerprint& fingerprint, bool isNearby) const {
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

struct DecodeFailure {
    std::string description;
};

const Json& member(const Json& object, const char* key, const std::string& where) {
    if (!object.is_object()) {
        throw DecodeFailure{fmt::format("{} is not an object", where)};
    }
    auto it = object.find(key);
    if (it == object.end()) {
        throw DecodeFailure{fmt::format("{} has no \"{}\"", where, key)};
    }
    return *it;
}

const Json* optionalMember(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string text(const Json& value, const std::string& where) {
    if (!value.is_string()) {
        throw DecodeFailure{fmt::format("{} is not a string", where)};
    }
    return value.get<std::string>();
}

double date(const Json& value, const std::string& where) {
    if (!value.is_number()) {
        throw DecodeFailure{fmt::format("{} is not a number", where)};
    }
    const double seconds = value.get<double>();
    // A number too large for a double reads as infinity.
    if (!std::isfinite(seconds)) {
        throw DecodeFailure{fmt::format("{} is not a finite number", where)};
    }
    return seconds;
}

std::uint16_t port(const Json& value, const std::string& where) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) {
        return static_cast<std::uint16_t>(value.get<std::uint64_t>());
    }
    throw DecodeFailure{fmt::format("{} is not a port number", where)};
}

const Json& array(const Json& value, const std::string& where) {
    if (!value.is_array()) {
        throw DecodeFailure{fmt::format("{} is not a list", where)};
    }
    return value;
}

SavedMac decodeMac(const Json& object, const std::string& where) {
    Fingerprint fingerprint;
    const auto& stored = member(object, "fingerprint", where);
    try {
        from_json(stored, fingerprint);
    } catch (const std::exception& e) {
        throw DecodeFailure{fmt::format("{}.fingerprint: {}", where, e.what())};
    }
    SavedMac mac(std::move(fingerprint), text(member(object, "hostName", where), where + ".hostName"));
    if (const auto* custom = optionalMember(object, "customName")) {
        mac.customName = text(*custom, where + ".customName");
    }
    const auto& routes = array(member(object, "routes", where), where + ".routes");
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto at = fmt::format("{}.routes[{}]", where, i);
        mac.routes.push_back(SavedMac::Route{text(member(routes[i], "address", at), at + ".address"),
                                             port(member(routes[i], "port", at), at + ".port"),
                                             date(member(routes[i], "lastUsed", at), at + ".lastUsed")});
    }
    if (const auto* last = optionalMember(object, "lastConnected")) {
        mac.lastConnected = date(*last, where + ".lastConnected");
    }
    return mac;
}

}  // namespace

std::expected<std::string, SavedMacsError> SavedMacs::toJson() const {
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
        if (mac.customName) {
            object["customName"] = *mac.customName;
        }
        Json routes = Json::array();
        for (std::size_t r = 0; r < mac.routes.size(); ++r) {
            const auto& route = mac.routes[r];
            if (auto error = finite(route.lastUsed, fmt::format("routes[{}].lastUsed", r))) {
                return std::unexpected(*error);
            }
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
    Json document;
    try {
        document = Json::parse(stored);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
    try {
        const auto& list = array(member(document, "macs", "the stored list"), "macs");
        std::vector<SavedMac> macs;
        macs.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            macs.push_back(decodeMac(list[i], fmt::format("macs[{}]", i)));
        }
        return SavedMacs(Unsorted{}, std::move(macs));
    } catch (const DecodeFailure& failure) {
        return fail(failure.description);
    } catch (const Json::exception& e) {
        return fail(e.what());
    }
}

}  // namespace Tessalink
