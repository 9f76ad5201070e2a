#include "Tessalink/Core/AtomicFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace Tessalink {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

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

std::expected<void, int> replaceFileAtomically(int folderFd, const std::string& name,
                                               std::span<const std::uint8_t> data, mode_t mode) {
    static std::atomic<std::uint64_t> counter{0};
    // O_EXCL makes a clash with a leftover of another process fail instead of sharing a file.
    std::string temporary;
    FileDescriptor file;
    for (int attempt = 0; file.get() < 0; ++attempt) {
        temporary = fmt::format(".{}.tmp-{}-{}", name, ::getpid(), counter.fetch_add(1));
        file = FileDescriptor(
            ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (file.get() < 0 && (errno != EEXIST || attempt == 16)) {
            return std::unexpected(errno);
        }
    }
    auto fail = [&](int error) -> std::expected<void, int> {
        ::unlinkat(folderFd, temporary.c_str(), 0);
        return std::unexpected(error);
    };
    if (auto written = writeAll(file.get(), data); !written) {
        return fail(written.error());
    }
    if (::fsync(file.get()) != 0) {
        return fail(errno);
    }
    if (::close(file.release()) != 0) {
        return fail(errno);
    }
    if (::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
        return fail(errno);
    }
    if (::fsync(folderFd) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

}  // namespace Tessalink
