#pragma once
// "Open at Login" on a freedesktop desktop: an entry in the user's XDG autostart folder that
// starts the host when the session starts. We only ever replace or delete an entry we wrote
// ourselves (it carries our marker key); a file of that name written by anyone else is left
// alone and the change is reported as failed.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Pelmaris {

class LoginItem {
public:
    enum class Status {
        /// Our entry is in the autostart folder.
        enabled,
        /// No entry, or one we did not write.
        notRegistered,
    };

    /// The entry's file name in the autostart folder.
    static constexpr std::string_view fileName = "com.quarrywren.Pelmaris.desktop";

    /// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that is unset or not absolute.
    static std::filesystem::path defaultFolder();

    /// `command` is the program and its arguments as the session should start them. Removes
    /// the temporary files of entry writes that a crash interrupted (a write still under way
    /// in another process is left alone). Main thread.
    LoginItem(std::filesystem::path autostartFolder, std::vector<std::string> command);

    /// Whether the host opens at login now. Main thread.
    Status status() const;

    /// Registers (writes our entry) or unregisters (deletes our entry). Failures are logged
    /// ("Login item change failed: …"), leave the status as it was and are returned, so the
    /// settings window can show them. Main thread.
    std::expected<void, std::string> setOpenAtLogin(bool enabled);

    /// The Exec value for `command`: each argument quoted where the Desktop Entry rules ask,
    /// with field codes and string escapes applied, so no argument can add a field code or
    /// split into two.
    static std::string execLine(const std::vector<std::string>& command);

    /// The whole entry as written.
    std::string desktopEntry() const;

    const std::filesystem::path& path() const { return path_; }

private:
    bool isOurs() const;

    std::filesystem::path path_;
    std::vector<std::string> command_;
};

}  // namespace Pelmaris
