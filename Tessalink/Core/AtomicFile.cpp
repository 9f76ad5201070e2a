#include "Tessalink/Core/AtomicFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace Tessalink {

FileError fileError(int code, const std::filesystem::path& path) {
    return FileError{code, std::string(std::strerror(code)) + " (" + path.string() + ")"};
}

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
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

// The name of a temporary file for `path`: "." + its name + ".tmp-" + up to 9 digits.
constexpr std::string_view temporaryInfix = ".tmp-";

std::string temporaryName(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // One format rather than "." + string: g++ 12 at -O3 warns falsely (restrict) on that.
    return fmt::format(".{}{}{}", path.filename().string(), temporaryInfix, random() % 1'000'000'000);
}

bool isTemporaryNameOf(std::string_view candidate, const std::string& fileName) {
    if (candidate.size() <= 1 + fileName.size() + temporaryInfix.size() || candidate.front() != '.') {
        return false;
    }
    candidate.remove_prefix(1);
    if (!candidate.starts_with(fileName)) {
        return false;
    }
    candidate.remove_prefix(fileName.size());
    if (!candidate.starts_with(temporaryInfix)) {
        return false;
    }
    candidate.remove_prefix(temporaryInfix.size());
    return candidate.size() <= 9 &&
           std::all_of(candidate.begin(), candidate.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `folderFd` is still the file open as `fd`.
bool stillNamed(int folderFd, const std::string& name, int fd) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::fstatat(folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(opened, named);
}

}  // namespace

std::expected<LockedTemporary, int> createLockedTemporary(int folderFd, const std::function<std::string()>& nextName,
                                                          mode_t mode) {
    constexpr int attempts = 16;
    int last = EEXIST;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto name = nextName();
        Descriptor file(::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.get() < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
            last = errno;
            if (errno == EWOULDBLOCK) {
                // A clean-up took it for abandoned before the lock and is removing it.
                continue;
            }
            // A file system without locks: clean-ups cannot lock it either, so they leave it.
        } else if (!stillNamed(folderFd, name, file.get())) {
            // Removed by a clean-up between its creation and the lock.
            continue;
        }
        return LockedTemporary{file.release(), std::move(name)};
    }
    return std::unexpected(last);
}

std::vector<std::string> removeAbandonedTemporaries(int folderFd,
                                                    const std::function<bool(std::string_view)>& isTemporary) {
    std::vector<std::string> removed;
    // The listing gets a descriptor of its own: closing it must not close the caller's.
    const int listingFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listingFd < 0) {
        return removed;
    }
    DIR* listing = ::fdopendir(listingFd);
    if (listing == nullptr) {
        ::close(listingFd);
        return removed;
    }
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        if (isTemporary(entry->d_name)) {
            candidates.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    for (const auto& name : candidates) {
        Descriptor file(::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        // A writer holds its lock until its file has taken the target's name: a lock we get
        // is one nobody alive holds.
        if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(folderFd, name, file.get())) {
            continue;
        }
        if (::unlinkat(folderFd, name.c_str(), 0) == 0) {
            removed.push_back(name);
        }
    }
    return removed;
}

std::vector<std::string> removeAbandonedTemporariesOf(const std::filesystem::path& path) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return {};
    }
    const auto fileName = path.filename().string();
    return removeAbandonedTemporaries(dir.get(),
                                      [&fileName](std::string_view name) { return isTemporaryNameOf(name, fileName); });
}

std::expected<Durability, FileError> replaceFileAtomically(const std::filesystem::path& path,
                                                           std::string_view contents, mode_t mode) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    }
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        return std::unexpected(fileError(errno, folder));
    }
    auto created = createLockedTemporary(dir.get(), [&path] { return temporaryName(path); }, mode);
    if (!created) {
        return std::unexpected(fileError(created.error(), folder));
    }
    const auto temporary = folder / created->name;
    // Open (and so locked) until the file has its final name.
    Descriptor file(created->fd);
    auto fail = [&](int code, const std::filesystem::path& concerned) -> std::expected<Durability, FileError> {
        ::unlinkat(dir.get(), created->name.c_str(), 0);
        return std::unexpected(fileError(code, concerned));
    };
    std::size_t written = 0;
    while (written < contents.size()) {
        const auto n = ::write(file.get(), contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(errno, temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    // fchmod: the umask may have narrowed the mode the new file was created with.
    if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) {
        return fail(errno, temporary);
    }
    if (::renameat(dir.get(), created->name.c_str(), dir.get(), path.filename().c_str()) != 0) {
        return fail(errno, path);
    }
    if (::fsync(dir.get()) != 0) {
        return Durability::renamedButFolderNotSynced;
    }
    return Durability::durable;
}

std::expected<std::string, FileError> readFileLimited(const std::filesystem::path& path, std::size_t limit) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        return std::unexpected(fileError(errno, path));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return std::unexpected(fileError(errno, path));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(fileError(EINVAL, path));
    }
    std::string contents;
    char buffer[16384];
    for (;;) {
        const auto n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(fileError(errno, path));
        }
        if (n == 0) {
            return contents;
        }
        if (contents.size() + static_cast<std::size_t>(n) > limit) {
            return std::unexpected(fileError(EFBIG, path));
        }
        contents.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace Tessalink
