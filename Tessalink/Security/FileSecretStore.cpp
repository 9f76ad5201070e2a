#include "Tessalink/Security/FileSecretStore.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "Tessalink/Core/AtomicFile.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Security/OpenSSLSupport.hpp"

namespace Tessalink {
namespace {

SecurityError failure(const std::filesystem::path& path, int error) {
    return SecurityError::fileStore(path.string(), static_cast<std::int32_t>(error));
}

bool isPlainNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Opens the folder `name` below `parent`, creating it with mode 0700 when missing, and
// never through a symbolic link.
std::expected<int, SecurityError> openFolder(int parent, const std::filesystem::path& folder) {
    const auto name = folder.filename().string();
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(failure(folder, errno));
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(failure(folder, errno));
    }
    return fd;
}

// Writes everything or fails with the errno value.
std::expected<void, int> writeAll(int fd, std::span<const std::uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

constexpr std::string_view temporaryPrefix = ".tmp-";
constexpr std::size_t temporarySuffixBytes = 8;

std::string temporaryFileName() {
    std::string name(temporaryPrefix);
    for (auto byte : OpenSSL::randomBytes(temporarySuffixBytes)) {
        name += fmt::format("{:02x}", byte);
    }
    return name;
}

bool isTemporaryFileName(std::string_view name) {
    if (!name.starts_with(temporaryPrefix) || name.size() != temporaryPrefix.size() + 2 * temporarySuffixBytes) {
        return false;
    }
    name.remove_prefix(temporaryPrefix.size());
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::filesystem::path FileSecretStore::defaultFolder(std::string_view service) {
    std::filesystem::path base;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    if (dataHome != nullptr && dataHome[0] == '/') {
        base = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "/") / ".local" / "share";
    }
    return base / "pelmaris" / "secrets" / fileNameForAccount(service);
}

std::string FileSecretStore::fileNameForAccount(std::string_view account) {
    std::string name;
    for (std::size_t i = 0; i < account.size(); ++i) {
        const auto c = static_cast<unsigned char>(account[i]);
        if (isPlainNameByte(c) && !(i == 0 && c == '.')) {
            name += static_cast<char>(c);
        } else {
            name += fmt::format("%{:02X}", c);
        }
    }
    return name;
}

std::expected<std::shared_ptr<FileSecretStore>, SecurityError> FileSecretStore::open(
    const std::filesystem::path& folder) {
    if (!folder.is_absolute() || !folder.has_filename()) {
        return std::unexpected(failure(folder, EINVAL));
    }
    // Folders above the secrets may be links the user made (a moved home, a linked data
    // folder) and are followed; missing ones are made private to this user.
    std::filesystem::path prefix = folder.root_path();
    for (const auto& component : folder.parent_path().relative_path()) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(failure(prefix, errno));
        }
    }
    Descriptor parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) {
        return std::unexpected(failure(folder.parent_path(), errno));
    }
    // The secrets folder itself is never reached through a link.
    auto opened = openFolder(parent.get(), folder);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    Descriptor leaf(*opened);
    struct stat info {};
    if (::fstat(leaf.get(), &info) != 0) {
        return std::unexpected(failure(folder, errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        Log::net().error("Secret folder {} does not belong to this user", Log::priv(folder.string()));
        return std::unexpected(failure(folder, EPERM));
    }
    // Nobody else may list or enter the folder, whoever loosened it.
    if ((info.st_mode & 077) != 0 && ::fchmod(leaf.get(), 0700) != 0) {
        return std::unexpected(failure(folder, errno));
    }
    // Writes that a crash or kill interrupted left their temporary files; no account is read
    // from one, but they would stay for ever.
    if (const auto removed = removeAbandonedTemporaries(leaf.get(), isTemporaryFileName); !removed.empty()) {
        Log::net().info("Removed {} temporary file(s) of interrupted writes from {}", removed.size(),
                        Log::priv(folder.string()));
    }
    return std::shared_ptr<FileSecretStore>(new FileSecretStore(folder, leaf.release()));
}

FileSecretStore::FileSecretStore(std::filesystem::path folder, int folderFd)
    : folder_(std::move(folder)), folderFd_(folderFd) {}

FileSecretStore::~FileSecretStore() { ::close(folderFd_); }

std::expected<std::optional<Bytes>, SecurityError> FileSecretStore::read(std::string_view account) {
    const auto name = fileNameForAccount(account);
    const auto path = folder_ / name;
    if (name.empty()) {
        return std::unexpected(failure(path, EINVAL));
    }
    Descriptor file(::openat(folderFd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return std::optional<Bytes>();
        }
        return std::unexpected(failure(path, errno));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(failure(path, errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(failure(path, EINVAL));
    }
    Bytes data;
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            OpenSSL::CleanseOnExit wipe(data);
            return std::unexpected(failure(path, error));
        }
        if (n == 0) {
            break;
        }
        // Growing may move the blob; wipe the old copy so no stale key bytes stay behind.
        if (data.size() + static_cast<std::size_t>(n) > data.capacity()) {
            Bytes larger;
            larger.reserve((data.size() + static_cast<std::size_t>(n)) * 2);
            larger.assign(data.begin(), data.end());
            OPENSSL_cleanse(data.data(), data.size());
            data = std::move(larger);
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return std::optional<Bytes>(std::move(data));
}

std::expected<void, SecurityError> FileSecretStore::write(std::span<const std::uint8_t> data,
                                                          std::string_view account) {
    const auto name = fileNameForAccount(account);
    // Failures name the account's file, whichever step failed: the temporary file beside it
    // is removed on failure (and after a crash, at the next open), so it would mean nothing to
    // the reader.
    const auto path = folder_ / name;
    if (name.empty()) {
        return std::unexpected(failure(path, EINVAL));
    }
    // Escaped account names never start with '.', so temporary files cannot collide with them.
    auto created = createLockedTemporary(folderFd_, temporaryFileName, 0600);
    if (!created) {
        return std::unexpected(failure(path, created.error()));
    }
    // Open, and so locked, until the blob has its account's name: a store opened meanwhile by
    // another process sees a write under way, not one a crash left behind.
    Descriptor file(created->fd);
    auto fail = [&](int error) -> std::expected<void, SecurityError> {
        ::unlinkat(folderFd_, created->name.c_str(), 0);
        return std::unexpected(failure(path, error));
    };
    if (auto written = writeAll(file.get(), data); !written) {
        return fail(written.error());
    }
    if (::fsync(file.get()) != 0) {
        return fail(errno);
    }
    // rename replaces a link of that name instead of writing through it.
    if (::renameat(folderFd_, created->name.c_str(), folderFd_, name.c_str()) != 0) {
        return fail(errno);
    }
    // From here on the new blob is what the folder holds: the write has happened.
    syncFolder(path);
    return {};
}

std::expected<void, SecurityError> FileSecretStore::erase(std::string_view account) {
    const auto name = fileNameForAccount(account);
    const auto path = folder_ / name;
    if (name.empty()) {
        return std::unexpected(failure(path, EINVAL));
    }
    if (::unlinkat(folderFd_, name.c_str(), 0) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(failure(path, errno));
    }
    // The file is gone; as with a write, a failed sync does not undo that.
    syncFolder(path);
    return {};
}

void FileSecretStore::syncFolder(const std::filesystem::path& changed) const {
    // A failed sync leaves the change in place for every reader; only a crash before the
    // system writes the folder back could still lose it. Reporting the change as failed would
    // make callers believe the old blob is still there (and keep a revoked device trusted).
    if (::fsync(folderFd_) != 0) {
        const int error = errno;
        Log::net().warn("Changed {} but could not flush its folder to disk: {}", Log::priv(changed.string()),
                        std::generic_category().message(error));
    }
}

}  // namespace Tessalink
