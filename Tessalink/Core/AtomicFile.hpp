#pragma once
// Whole-file replacement that a crash cannot leave half-written: the bytes go to a temporary
// file beside the target, are flushed to disk, and take the target's name in one rename.
// Used for settings files and the login item; the secret store keeps its own descriptor-
// relative variant because it must also refuse links inside its private folder.
//
// A temporary file is locked (flock) by its writer until it has taken the target's name. A
// write that a crash or `kill -9` interrupted leaves its temporary file unlocked, and the next
// start removes it (`removeAbandonedTemporaries`) without touching a write still under way in
// another process.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace Tessalink {

/// What went wrong, in the system's words, with the path it concerned.
struct FileError {
    /// The errno value of the failing call.
    int code = 0;
    /// For example "Permission denied (/home/ana/.config/autostart/x.desktop)".
    std::string description;
};

/// How far a replacement got. A failed folder sync after the rename still leaves the new
/// contents in place, so callers must not report that case as a failed write.
enum class Durability { durable, renamedButFolderNotSynced };

/// Replaces `path` with `contents` (mode `mode` for a new file; an existing file's mode is
/// kept). Creates no folders. A link at `path` is replaced, never written through. Any thread;
/// blocks on the disk.
std::expected<Durability, FileError> replaceFileAtomically(const std::filesystem::path& path,
                                                           std::string_view contents, mode_t mode = 0644);

/// Reads a whole regular file of at most `limit` bytes; a larger one is an error (EFBIG), so a
/// hostile or damaged file cannot make us allocate without bound. Any thread.
std::expected<std::string, FileError> readFileLimited(const std::filesystem::path& path, std::size_t limit);

/// The error `code` about `path`, in the system's words.
FileError fileError(int code, const std::filesystem::path& path);

/// A temporary file just made, locked by its writer; the caller closes `fd`, which unlocks it.
struct LockedTemporary {
    int fd = -1;
    std::string name;
};

/// Makes a new file (mode `mode`, write only) in the folder `folderFd` under the first free
/// name `nextName` gives, never through a link, and locks it for as long as the descriptor
/// stays open. Fails with the errno value of the failing call. Any thread; blocks on the disk.
std::expected<LockedTemporary, int> createLockedTemporary(int folderFd, const std::function<std::string()>& nextName,
                                                          mode_t mode);

/// Removes every regular file in the folder `folderFd` whose name `isTemporary` accepts and
/// whose writer is gone (no lock held on it), and returns their names. Files it cannot open
/// or lock are left alone. Any thread; blocks on the disk.
std::vector<std::string> removeAbandonedTemporaries(int folderFd,
                                                    const std::function<bool(std::string_view)>& isTemporary);

/// The same for the temporary files `replaceFileAtomically` makes for `path`, in its folder;
/// none when the folder cannot be opened.
std::vector<std::string> removeAbandonedTemporariesOf(const std::filesystem::path& path);

}  // namespace Tessalink
