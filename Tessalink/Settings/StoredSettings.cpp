#include "Tessalink/Settings/StoredSettings.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "Tessalink/Core/JsonText.hpp"

namespace Tessalink {
namespace {

using Json = nlohmann::ordered_json;

// `bytes` with every number too large for a double ("1e400") outside the strings written as
// null. The reader refuses such a number and with it the whole file; as null it costs only its
// own key, which then falls back to its default.
std::string overflowsAsNull(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    bool inString = false;
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < bytes.size()) {
                out += bytes[i + 1];
                i += 2;
                continue;
            }
            inString = c != '"';
            ++i;
            continue;
        }
        if (c == '"') {
            inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i;
            while (end < bytes.size() && (std::strchr("0123456789+-.eE", bytes[end]) != nullptr) && bytes[end] != '\0') {
                ++end;
            }
            const std::string token(bytes.substr(i, end - i));
            out += std::isinf(std::strtod(token.c_str(), nullptr)) ? std::string("null") : token;
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

std::expected<StoredSettings::Reading, std::string> StoredSettings::read(std::string_view text) {
    // nlohmann's reader stops at a NUL byte and would ignore what follows; no JSON text holds one.
    if (text.find('\0') != std::string_view::npos) {
        return std::unexpected("holds a NUL byte");
    }
    auto json = parseJsonText(text);
    if (!json && json.error().numberOutOfRange) {
        // A number out of range ("number overflow"): read it as null, the rest as it is.
        json = parseJsonText(overflowsAsNull(text));
    }
    if (!json) {
        return std::unexpected(std::move(json.error().description));
    }
    if (!json->is_object()) {
        return std::unexpected(fmt::format("holds a JSON {}, not an object", json->type_name()));
    }
    Reading reading;
    // No value the settings hold is null: such a key had a value that could not be read.
    for (auto it = json->begin(); it != json->end();) {
        if (it->is_null()) {
            reading.ignoredKeys.push_back(it.key());
            it = json->erase(it);
        } else {
            ++it;
        }
    }
    reading.settings.object_ = std::move(*json);
    return reading;
}

std::string StoredSettings::text() const {
    // Texts from the API may hold stray bytes; replacing them keeps the writer total.
    return object_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool StoredSettings::contains(std::string_view key) const { return object_.find(key) != object_.end(); }

std::optional<SettingValue> StoredSettings::value(std::string_view key) const {
    const auto found = object_.find(key);
    if (found == object_.end()) {
        return std::nullopt;
    }
    const Json& json = *found;
    if (json.is_boolean()) {
        return json.get<bool>();
    }
    if (json.is_number_unsigned()) {
        const auto n = json.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(n);
    }
    if (json.is_number_integer()) {
        return json.get<std::int64_t>();
    }
    if (json.is_number_float()) {
        // "2e7" is an integer to a person editing the file by hand.
        const double d = json.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) {
            return static_cast<std::int64_t>(d);
        }
        return std::nullopt;
    }
    if (json.is_string()) {
        return json.get<std::string>();
    }
    return std::nullopt;
}

bool StoredSettings::set(std::string_view key, const SettingValue& value) {
    auto json = std::visit([](const auto& v) { return Json(v); }, value);
    const auto found = object_.find(key);
    const bool changed = found == object_.end() || *found != json;
    object_[std::string(key)] = std::move(json);
    return changed;
}

bool StoredSettings::remove(std::string_view key) {
    const auto found = object_.find(key);
    if (found == object_.end()) {
        return false;
    }
    object_.erase(found);
    return true;
}

void StoredSettings::copyKey(const StoredSettings& other, std::string_view key) {
    const auto found = other.object_.find(key);
    if (found == other.object_.end()) {
        remove(key);
    } else {
        object_[std::string(key)] = *found;
    }
}

}  // namespace Tessalink
