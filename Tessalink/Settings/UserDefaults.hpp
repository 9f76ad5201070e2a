#pragma once
// A small preferences store: one JSON file per domain, a registration domain of defaults that
// lives only in memory, and a change notification per key.
//
//     auto storage = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
//     auto defaults = UserDefaults::open("com.quarrywren.Pelmaris", storage);
//     defaults->registerDefaults({{"maxBitrate", std::int64_t{20000000}}});
//     defaults->setInteger("maxBitrate", 8000000);   // in memory at once, on disk soon after
//
// Reads come from memory. A write changes memory at once and hands the file write to the
// storage queue. There, under a lock on the folder, the store reads the file as it is now and
// writes it back with only the keys this process set or removed since its last read or write
// replaced; every other key stays as the file holds it (a user's edit, another process's save),
// and memory takes those values too, without telling observers. The file is written to a
// temporary file, synced and renamed over the old one, so a crash leaves the old file or the
// new one, never a mix (and the temporary file a crash leaves is removed when the domain is next
// opened). Every file access runs on that queue,
// never on the caller's thread. A file that cannot be read as a JSON object, when the domain is
// opened or when it is saved, is renamed aside (never deleted or overwritten); at opening the
// domain then starts from its registered defaults, at a save the values in memory are written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Tessalink/Settings/StoredSettings.hpp"

namespace Tessalink {

class SerialQueue;

class UserDefaults {
public:
    /// A value the store holds: a Boolean, an integer or a text.
    using Value = SettingValue;
    using Observer = std::function<void()>;

    /// Opens the domain `domain` in `folder` (the file `folder/<domain>.json`), reading the file
    /// on `storage` and waiting for it. The folder is made (mode 0700) on the first write.
    /// A domain name holds only letters, digits, '.', '-' and '_' and does not start with '.';
    /// any other name is a programming error. Any thread but the network thread.
    static std::shared_ptr<UserDefaults> open(std::string domain, std::filesystem::path folder,
                                              std::shared_ptr<SerialQueue> storage);
    /// The same in `defaultFolder()`.
    static std::shared_ptr<UserDefaults> open(std::string domain, std::shared_ptr<SerialQueue> storage);

    /// $XDG_CONFIG_HOME (or ~/.config) + "/pelmaris".
    static std::filesystem::path defaultFolder();

    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::string& domain() const { return domain_; }
    /// The file that holds the domain.
    std::filesystem::path file() const;

    /// Adds `values` to the registration domain (memory only; never written to the file).
    /// A registered value applies to a key until a value is stored under it. Any thread.
    void registerDefaults(const std::map<std::string, Value>& values);

    /// The stored value of `key`, else its registered default, else absent. Any thread.
    std::optional<Value> object(std::string_view key) const;

    /// The value of `key` as a Boolean (an integer reads as "not zero"). A missing value reads
    /// as false; a stored value of another type is ignored (logged once) in favour of the
    /// registered default. Any thread.
    bool boolForKey(std::string_view key) const;
    /// The value of `key` as an integer (a Boolean reads as 0 or 1). Missing: 0; another type
    /// stored: the registered default, logged once. Any thread.
    std::int64_t integerForKey(std::string_view key) const;
    /// The value of `key` as a text. Missing: absent; another type stored: the registered
    /// default, logged once. Any thread.
    std::optional<std::string> stringForKey(std::string_view key) const;

    /// Stores a value under `key` and schedules the file write. Observers of `key` are told
    /// (on the caller's thread, after the store) when the stored value changed. Any thread.
    void setBool(std::string_view key, bool value);
    void setInteger(std::string_view key, std::int64_t value);
    void setString(std::string_view key, std::string value);
    void set(std::string_view key, Value value);
    /// Removes the stored value of `key`; the registered default applies again. Any thread.
    void remove(std::string_view key);

    /// Waits until every write made so far is on disk. Returns false when the last file write
    /// failed (the values stay in memory and the next write tries again). Blocks on the storage
    /// queue: never on the network thread.
    bool synchronize();

    /// Calls `observer` after each write that changes the stored value of `key` (set or
    /// remove), on the writer's thread. Returns a token for `removeObserver`. Any thread.
    std::size_t observe(std::string key, Observer observer);
    /// Stops the observer `token` names; unknown tokens are ignored. Any thread.
    void removeObserver(std::size_t token);

private:
    struct State;

    UserDefaults(std::string domain, std::shared_ptr<State> state, std::shared_ptr<SerialQueue> storage);
    void store(std::string_view key, std::optional<Value> value);

    std::string domain_;
    std::shared_ptr<State> state_;
    std::shared_ptr<SerialQueue> storage_;
};

}  // namespace Tessalink
