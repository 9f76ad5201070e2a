#pragma once
// The contents of one settings file: its keys and their values, in the file's order, read from
// the file's text and written back as text. A plain value that touches no file: `UserDefaults`
// reads and writes its files through it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace Tessalink {

/// A value the settings hold: a Boolean, an integer or a text.
using SettingValue = std::variant<bool, std::int64_t, std::string>;

class StoredSettings {
public:
    struct Reading;

    /// The settings `text` holds, or why it holds none (it holds a NUL byte, it is not JSON, or
    /// it is JSON but not an object; the reason is worded for a log line). A key whose value
    /// cannot be read (null, or a number too large for a double) is left out and named in
    /// `ignoredKeys`, so only that key falls back to its default; every other key is kept as
    /// stored, whatever its type. Never throws.
    static std::expected<Reading, std::string> read(std::string_view text);

    /// The file's text: the keys in their order, indented by two spaces, with a newline at the
    /// end. Stray bytes in texts become U+FFFD.
    std::string text() const;

    /// Whether anything is stored under `key`, whatever its type.
    bool contains(std::string_view key) const;
    /// The value under `key` when it is one the settings can hold: a Boolean, an integer (a
    /// whole number written "2e7" counts), or a text. Absent for no value or another type.
    std::optional<SettingValue> value(std::string_view key) const;

    /// Stores `value` under `key`, after the keys already there if it is new. True when this
    /// changed what is stored.
    bool set(std::string_view key, const SettingValue& value);
    /// Removes `key`. True when it was stored.
    bool remove(std::string_view key);
    /// Makes `key` hold what it holds in `other`, whatever its type, or removes it where
    /// `other` has none.
    void copyKey(const StoredSettings& other, std::string_view key);

    bool operator==(const StoredSettings&) const = default;

private:
    nlohmann::ordered_json object_ = nlohmann::ordered_json::object();
};

struct StoredSettings::Reading {
    StoredSettings settings;
    /// The keys left out because their values cannot be read, in the file's order.
    std::vector<std::string> ignoredKeys;
};

}  // namespace Tessalink
