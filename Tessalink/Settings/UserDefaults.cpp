#include "Tessalink/Settings/UserDefaults.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "Tessalink/Core/AtomicFile.hpp"
#include "Tessalink/Core/Fatal.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Settings/StoredSettings.hpp"

namespace Tessalink {
namespace {

// A settings file is a handful of keys; anything far larger is not ours.
constexpr std::size_t maximumFileSize = 1 << 20;

bool isValidDomain(std::string_view domain) {
    if (domain.empty() || domain.front() == '.') {
        return false;
    }
    return std::all_of(domain.begin(), domain.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

enum class ReadOutcome { missing, read, unreadable, failed };

struct FileContents {
    ReadOutcome outcome = ReadOutcome::missing;
    std::string bytes;
    std::string problem;
};

FileContents readFile(const std::filesystem::path& file) {
    auto read = readFileLimited(file, maximumFileSize);
    if (read) {
        return {ReadOutcome::read, std::move(*read), {}};
    }
    switch (read.error().code) {
    // No file, or no folder to hold one (a file in the folder's place is met again on writing).
    case ENOENT:
    case ENOTDIR:
        return {ReadOutcome::missing, {}, {}};
    case EFBIG:
        return {ReadOutcome::unreadable, {}, fmt::format("larger than {} bytes", maximumFileSize)};
    case EINVAL:
        return {ReadOutcome::unreadable, {}, "not a regular file"};
    default:
        return {ReadOutcome::failed, {}, read.error().description};
    }
}

// What a settings file holds now: with `outcome` read, its settings; with unreadable (not a
// JSON object, too large, not a file) or failed (could not be read at all), `problem` says why.
struct SettingsFile {
    ReadOutcome outcome = ReadOutcome::missing;
    StoredSettings::Reading reading;
    std::string problem;
};

SettingsFile readSettings(const std::filesystem::path& file) {
    auto contents = readFile(file);
    if (contents.outcome != ReadOutcome::read) {
        return {contents.outcome, {}, std::move(contents.problem)};
    }
    auto reading = StoredSettings::read(contents.bytes);
    if (!reading) {
        return {ReadOutcome::unreadable, {}, std::move(reading.error())};
    }
    return {ReadOutcome::read, std::move(*reading), {}};
}

// Renames `file` to the first free name among file.unreadable, file.unreadable-2, ...
std::expected<std::filesystem::path, std::string> keepAside(const std::filesystem::path& file) {
    for (int attempt = 1; attempt < 1000; ++attempt) {
        auto aside = file;
        aside += attempt == 1 ? std::string(".unreadable") : fmt::format(".unreadable-{}", attempt);
        struct stat info {};
        if (::lstat(aside.c_str(), &info) == 0) {
            continue;
        }
        if (::rename(file.c_str(), aside.c_str()) != 0) {
            return std::unexpected(fileError(errno, aside).description);
        }
        return aside;
    }
    return std::unexpected(std::string("no free name to keep it under"));
}

std::expected<void, std::string> makeFolder(const std::filesystem::path& folder) {
    std::filesystem::path prefix = folder.root_path();
    for (const auto& component : folder.relative_path()) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(fileError(errno, prefix).description);
        }
    }
    return {};
}

// Holds an exclusive lock on a settings folder for its life, so that two processes saving into
// it take turns: each reads the file as the other left it before writing its own changes.
class FolderLock {
public:
    explicit FolderLock(const std::filesystem::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // A folder that cannot be locked (a file system without locks) is saved into unlocked,
        // as before there was a second writer to wait for.
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

std::expected<void, std::string> writeFile(const std::filesystem::path& file, std::string_view data) {
    // A rename whose folder sync failed still put the new contents in place.
    if (auto replaced = replaceFileAtomically(file, data, 0600); !replaced) {
        return std::unexpected(replaced.error().description);
    }
    return {};
}

}  // namespace

struct UserDefaults::State {
    explicit State(std::filesystem::path file) : file(std::move(file)) {}

    const std::filesystem::path file;

    mutable std::mutex mutex;
    StoredSettings stored;
    std::map<std::string, Value, std::less<>> registered;
    // Keys whose stored value has a type the reader did not want, already logged.
    mutable std::set<std::string, std::less<>> reportedKeys;
    std::uint64_t changes = 0;
    std::uint64_t written = 0;
    // The keys this process set or removed since the file was last read or written, each with
    // the number of the change that last touched it. Only these are ours to write: every other
    // key is written as the file holds it at that moment, so an edit by hand or by another
    // process is never undone by a save from memory.
    std::map<std::string, std::uint64_t, std::less<>> changedKeys;
    bool lastWriteSucceeded = true;
    std::map<std::size_t, std::pair<std::string, Observer>> observers;
    std::size_t nextToken = 1;

    // Storage queue only.
    void flush() {
        StoredSettings ours;
        std::map<std::string, std::uint64_t, std::less<>> ourKeys;
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(mutex);
            if (written == changes) {
                return;
            }
            ours = stored;
            ourKeys = changedKeys;
            generation = changes;
        }
        auto saved = save(ours, ourKeys);
        std::lock_guard lock(mutex);
        if (!saved) {
            // Said once per run of failures: a file that stays unreadable fails every save.
            if (lastWriteSucceeded) {
                Log::net().error("Couldn't save settings to {}: {}", file.string(), saved.error());
            }
            lastWriteSucceeded = false;
            return;
        }
        lastWriteSucceeded = true;
        written = std::max(written, generation);
        // Memory now follows the file, except for keys changed again while it was written.
        for (auto it = changedKeys.begin(); it != changedKeys.end();) {
            if (it->second <= generation) {
                it = changedKeys.erase(it);
            } else {
                saved->copyKey(stored, it->first);
                ++it;
            }
        }
        stored = std::move(*saved);
    }

    // Reads the file as it is now, under the folder's lock, and writes it back with `keys`
    // taken from `ours`; what was written. Storage queue only; takes no mutex.
    std::expected<StoredSettings, std::string> save(const StoredSettings& ours,
                                                    const std::map<std::string, std::uint64_t, std::less<>>& keys) {
        if (auto made = makeFolder(file.parent_path()); !made) {
            return std::unexpected(made.error());
        }
        FolderLock folderLock(file.parent_path());
        StoredSettings merged;
        auto now = readSettings(file);
        switch (now.outcome) {
        case ReadOutcome::missing:
            break;
        case ReadOutcome::failed:
            return std::unexpected(
                fmt::format("the file there could not be read ({}), so it is left as it is", now.problem));
        case ReadOutcome::unreadable: {
            // Damaged since it was read: kept aside, never overwritten; memory is written instead.
            auto aside = keepAside(file);
            if (!aside) {
                return std::unexpected(fmt::format(
                    "the file there is unreadable ({}) and could not be moved aside ({}), so it is left as it is",
                    now.problem, aside.error()));
            }
            Log::net().error("Settings file {} became unreadable ({}); kept it as {} and saved the settings in memory",
                             file.string(), now.problem, aside->string());
            merged = ours;
            break;
        }
        case ReadOutcome::read:
            merged = std::move(now.reading.settings);
            break;
        }
        for (const auto& [key, change] : keys) {
            merged.copyKey(ours, key);
        }
        if (auto written = writeFile(file, merged.text()); !written) {
            return std::unexpected(written.error());
        }
        return merged;
    }

    // Storage queue only, before anyone else sees the state.
    void load() {
        // Writes that a crash or kill interrupted left their temporary files beside the file;
        // they are never read as settings, but would stay for ever.
        if (const auto removed = removeAbandonedTemporariesOf(file); !removed.empty()) {
            Log::net().info("Removed {} temporary file(s) of interrupted settings writes beside {}", removed.size(),
                            file.string());
        }
        auto now = readSettings(file);
        const auto& problem = now.problem;
        switch (now.outcome) {
        case ReadOutcome::missing:
            return;
        case ReadOutcome::failed:
            Log::net().error("Couldn't read settings from {}: {}; starting from defaults and leaving the file as it is",
                             file.string(), problem);
            return;
        case ReadOutcome::unreadable:
            break;
        case ReadOutcome::read:
            stored = std::move(now.reading.settings);
            for (const auto& key : now.reading.ignoredKeys) {
                Log::net().error("Ignoring the stored value of \"{}\" in {}: it cannot be read; using the default", key,
                                 file.filename().string());
            }
            return;
        }
        auto aside = keepAside(file);
        if (aside) {
            Log::net().error("Settings file {} is unreadable ({}); kept it as {} and starting from defaults",
                             file.string(), problem, aside->string());
        } else {
            Log::net().error("Settings file {} is unreadable ({}) and could not be moved aside ({}); starting from "
                             "defaults and leaving the file as it is",
                             file.string(), problem, aside.error());
        }
    }

    // The stored value of `key` if it reads as `want`, else the registered one. Caller holds mutex.
    template <typename T>
    std::optional<T> lookup(std::string_view key, const char* typeName,
                            const std::function<std::optional<T>(const Value&)>& convert) const {
        if (stored.contains(key)) {
            if (auto value = stored.value(key)) {
                if (auto converted = convert(*value)) {
                    return converted;
                }
            }
            if (reportedKeys.emplace(key).second) {
                Log::net().error("Ignoring the stored value of \"{}\" in {}: it is not {}; using the default", key,
                                 file.filename().string(), typeName);
            }
        }
        if (auto it = registered.find(key); it != registered.end()) {
            return convert(it->second);
        }
        return std::nullopt;
    }
};

std::filesystem::path UserDefaults::defaultFolder() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid and must be ignored.
    if (configHome != nullptr && configHome[0] == '/') {
        return std::filesystem::path(configHome) / "pelmaris";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "pelmaris";
}

std::shared_ptr<UserDefaults> UserDefaults::open(std::string domain, std::shared_ptr<SerialQueue> storage) {
    return open(std::move(domain), defaultFolder(), std::move(storage));
}

std::shared_ptr<UserDefaults> UserDefaults::open(std::string domain, std::filesystem::path folder,
                                                 std::shared_ptr<SerialQueue> storage) {
    if (!isValidDomain(domain)) {
        fatal(__FILE__, "UserDefaults domain names are fixed in the program and plain");
    }
    auto state = std::make_shared<State>(folder / (domain + ".json"));
    storage->sync([&] { state->load(); });
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(domain), std::move(state), std::move(storage)));
}

UserDefaults::UserDefaults(std::string domain, std::shared_ptr<State> state, std::shared_ptr<SerialQueue> storage)
    : domain_(std::move(domain)), state_(std::move(state)), storage_(std::move(storage)) {}

// Writes already handed to the queue hold the state and still reach the disk.
UserDefaults::~UserDefaults() = default;

std::filesystem::path UserDefaults::file() const { return state_->file; }

void UserDefaults::registerDefaults(const std::map<std::string, Value>& values) {
    std::lock_guard lock(state_->mutex);
    for (const auto& [key, value] : values) {
        state_->registered.insert_or_assign(key, value);
    }
}

std::optional<UserDefaults::Value> UserDefaults::object(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    if (auto value = state_->stored.value(key)) {
        return value;
    }
    if (auto it = state_->registered.find(key); it != state_->registered.end()) {
        return it->second;
    }
    return std::nullopt;
}

bool UserDefaults::boolForKey(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    return state_
        ->lookup<bool>(key, "a Boolean",
                       [](const Value& v) -> std::optional<bool> {
                           if (auto* b = std::get_if<bool>(&v)) {
                               return *b;
                           }
                           if (auto* n = std::get_if<std::int64_t>(&v)) {
                               return *n != 0;
                           }
                           return std::nullopt;
                       })
        .value_or(false);
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    return state_
        ->lookup<std::int64_t>(key, "an integer",
                               [](const Value& v) -> std::optional<std::int64_t> {
                                   if (auto* n = std::get_if<std::int64_t>(&v)) {
                                       return *n;
                                   }
                                   if (auto* b = std::get_if<bool>(&v)) {
                                       return *b ? 1 : 0;
                                   }
                                   return std::nullopt;
                               })
        .value_or(0);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    std::lock_guard lock(state_->mutex);
    return state_->lookup<std::string>(key, "a text", [](const Value& v) -> std::optional<std::string> {
        if (auto* s = std::get_if<std::string>(&v)) {
            return *s;
        }
        return std::nullopt;
    });
}

void UserDefaults::setBool(std::string_view key, bool value) { store(key, Value(value)); }
void UserDefaults::setInteger(std::string_view key, std::int64_t value) { store(key, Value(value)); }
void UserDefaults::setString(std::string_view key, std::string value) { store(key, Value(std::move(value))); }
void UserDefaults::set(std::string_view key, Value value) { store(key, std::move(value)); }
void UserDefaults::remove(std::string_view key) { store(key, std::nullopt); }

void UserDefaults::store(std::string_view key, std::optional<Value> value) {
    std::vector<Observer> toTell;
    {
        std::lock_guard lock(state_->mutex);
        const bool changed = value ? state_->stored.set(key, *value) : state_->stored.remove(key);
        // A write is a write even when equal: the file is brought in line with memory.
        ++state_->changes;
        state_->changedKeys.insert_or_assign(std::string(key), state_->changes);
        if (auto reported = state_->reportedKeys.find(key); reported != state_->reportedKeys.end()) {
            state_->reportedKeys.erase(reported);
        }
        if (changed) {
            for (const auto& [token, entry] : state_->observers) {
                if (entry.first == key) {
                    toTell.push_back(entry.second);
                }
            }
        }
    }
    storage_->post([state = state_] { state->flush(); });
    for (auto& observer : toTell) {
        observer();
    }
}

bool UserDefaults::synchronize() {
    std::uint64_t made = 0;
    {
        std::lock_guard lock(state_->mutex);
        made = state_->changes;
    }
    storage_->sync([this] { state_->flush(); });
    std::lock_guard lock(state_->mutex);
    return state_->lastWriteSucceeded && state_->written >= made;
}

std::size_t UserDefaults::observe(std::string key, Observer observer) {
    std::lock_guard lock(state_->mutex);
    const auto token = state_->nextToken++;
    state_->observers.emplace(token, std::make_pair(std::move(key), std::move(observer)));
    return token;
}

void UserDefaults::removeObserver(std::size_t token) {
    std::lock_guard lock(state_->mutex);
    state_->observers.erase(token);
}

}  // namespace Tessalink
