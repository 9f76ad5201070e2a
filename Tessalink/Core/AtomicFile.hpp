#pragma once
// Files that must survive a crash whole: the secret files and the settings files are replaced
// by writing a temporary file beside them, syncing it and renaming it over the old one, so a
// crash leaves the old content or the new one, never a mix.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

namespace Tessalink {

/// Owns a POSIX file descriptor and closes it when it goes. Used by one thread at a time.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;

    int get() const { return fd_; }
    /// Hands the descriptor to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

/// Writes all of `data` to `fd`, going on after interruptions. Fails with the errno value.
/// Any thread.
std::expected<void, int> writeAll(int fd, std::span<const std::uint8_t> data);

/// Replaces the file `name` in the open folder `folderFd` with `data` (file mode `mode`): a
/// temporary file whose name starts with '.' is written, synced and renamed over `name` (a
/// link of that name is replaced, never written through), then the folder is synced. On
/// failure the temporary file is removed and the old file is left as it was. Fails with the
/// errno value. Any thread; callers keep it off the network thread (it waits on the disk).
std::expected<void, int> replaceFileAtomically(int folderFd, const std::string& name,
                                               std::span<const std::uint8_t> data, mode_t mode);

}  // namespace Tessalink
