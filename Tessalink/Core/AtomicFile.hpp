#pragma once
// Whole-file replacement that a crash cannot leave half-written: the bytes go to a temporary
// file beside the target, are flushed to disk, and take the target's name in one rename.
// Used for settings files and the login item; the secret store keeps its own descriptor-
// relative variant because it must also refuse links inside its private folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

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

}  // namespace Tessalink
