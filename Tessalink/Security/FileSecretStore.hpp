#pragma once
// Secrets as files, for hosts where no Secret Service answers.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Tessalink/Security/SecretStore.hpp"

namespace Tessalink {

/// One file (mode 0600) per account in a folder of mode 0700 that only this user owns.
/// A write goes to a temporary file that is synced, then renamed over the old one, so a
/// crash leaves the old blob or the new one, never a mix; the temporary file of a write that a
/// crash interrupted is removed when the folder is next opened. Symbolic links are never
/// followed inside the folder. Any thread may call it.
///
/// Every failure is `fileStore` naming the file or folder and the system's error. A write or
/// erase fails only when the folder still holds what it held before; once the new file is in
/// place (or the old one gone) it succeeds, even when the folder cannot then be flushed to
/// disk, which is logged as a warning.
class FileSecretStore final : public SecretStore {
public:
    /// Opens (creating where missing, mode 0700) `folder` and removes the temporary files of
    /// interrupted writes (never one whose writer still runs). Fails with `fileStore` naming the
    /// folder that could not be made or opened; with EPERM when `folder` belongs to another
    /// user or is not a directory.
    static std::expected<std::shared_ptr<FileSecretStore>, SecurityError> open(const std::filesystem::path& folder);

    /// $XDG_DATA_HOME (or ~/.local/share) + "pelmaris/secrets/<service>".
    static std::filesystem::path defaultFolder(std::string_view service);

    ~FileSecretStore() override;
    FileSecretStore(const FileSecretStore&) = delete;
    FileSecretStore& operator=(const FileSecretStore&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

    std::expected<std::optional<Bytes>, SecurityError> read(std::string_view account) override;
    std::expected<void, SecurityError> write(std::span<const std::uint8_t> data, std::string_view account) override;
    std::expected<void, SecurityError> erase(std::string_view account) override;

    /// The file name that holds `account`: letters, digits, '.', '-' and '_' stay, every other
    /// byte and a leading '.' become "%XX", so no account can name a path outside the folder.
    static std::string fileNameForAccount(std::string_view account);

private:
    FileSecretStore(std::filesystem::path folder, int folderFd);
    // Flushes the folder after `changed` was renamed into it or removed; a failure is logged.
    void syncFolder(const std::filesystem::path& changed) const;

    std::filesystem::path folder_;
    int folderFd_;
};

}  // namespace Tessalink
