#include "Tessalink/Core/AtomicFile.hpp"

#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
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

private:
    int fd_;
};

std::string temporaryName(const std::filesystem::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // One format rather than "." + string: g++ 12 at -O3 warns falsely (restrict) on that.
    return fmt::format(".{}.tmp-{}", path.filename().string(), random() % 1'000'000'000);
}

}  // namespace

std::expected<Durability, FileError> replaceFileAtomically(const std::filesystem::path& path,
                                                           std::string_view contents, mode_t mode) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    }
    const auto temporary = folder / temporaryName(path);
    {
        Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.get() < 0) {
            return std::unexpected(fileError(errno, temporary));
        }
        std::size_t written = 0;
        while (written < contents.size()) {
            const auto n = ::write(file.get(), contents.data() + written, contents.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                const int code = errno;
                ::unlink(temporary.c_str());
                return std::unexpected(fileError(code, temporary));
            }
            written += static_cast<std::size_t>(n);
        }
        // fchmod: the umask may have narrowed the mode the new file was created with.
        if (::fchmod(file.get(), mode) != 0 || ::fsync(file.get()) != 0) {
            const int code = errno;
            ::unlink(temporary.c_str());
            return std::unexpected(fileError(code, temporary));
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(fileError(code, path));
    }
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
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
