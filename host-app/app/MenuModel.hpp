#pragma once
// The tray menu as a pure function of what the controller, the updater and the system report.
// Items that come and go with the state are always in the list, hidden when not shown, so the
// list keeps its shape while a session runs: the Qt tray then updates an open menu in place and
// rebuilds its QMenu only when the shape changes (the paired devices). Every rule of the menu
// is tested here, without Qt.

#include <optional>
#include <string>
#include <vector>

namespace Pelmaris {

/// What the menu shows, gathered on the main thread just before it is built.
struct MenuState {
    enum class Status { starting, listening, connected, failed };

    struct Device {
        /// The fingerprint's hex form: identifies the device's submenu and its revoke action.
        std::string fingerprintHex;
        /// The fingerprint's short hex form, shown.
        std::string fingerprintShortHex;
        /// The peer-supplied name, shown as plain text.
        std::string name;
        /// `pairedAt` already formatted for the current locale (abbreviated date, short time).
        std::string pairedAtText;
    };

    std::string hostName;
    Status status = Status::starting;
    /// The device name of the connected status.
    std::string connectedDeviceName;
    /// The controller's status line.
    std::string statusText;
    bool identityUnreadable = false;
    bool screenRecordingGranted = true;
    bool accessibilityTrusted = true;
    std::optional<std::string> fitStatus;
    bool universalControlPaused = false;
    /// Round-trip time in milliseconds.
    std::optional<double> rttMilliseconds;
    /// Whether Alt (the Option key) is held while the menu is open.
    bool optionHeld = false;
    /// Whether the platform has Universal Control (this system has none: its line is hidden).
    bool hasUniversalControl = false;
    bool isRecording = false;
    std::optional<std::string> recordingStatus;
    std::vector<Device> pairedDevices;
    std::optional<std::string> availableVersion;
    bool canCheckForUpdates = false;
    /// Whether an update feed is set; without one there is nothing to check.
    bool hasUpdateFeed = true;
};

enum class MenuAction {
    none,
    disconnect,
    resetIdentity,
    openSetup,
    recordDebugCapture,
    openPairing,
    revokeDevice,
    openSettings,
    requestUpdateCheck,
    openHelp,
    quit,
};

struct MenuItem {
    enum class Kind { text, button, separator, submenu };

    Kind kind = Kind::text;
    /// The text exactly as shown (not escaped for any toolkit).
    std::string title;
    bool enabled = true;
    MenuAction action = MenuAction::none;
    /// For `revokeDevice`: the device's fingerprint hex.
    std::string argument;
    /// "Ctrl+," style shortcut, or empty.
    std::string shortcut;
    std::vector<MenuItem> children;
    /// False for an item the state does not show now; it keeps its place in the list.
    bool visible = true;
    /// Why a disabled item cannot be chosen now, shown when the pointer rests on it; or empty.
    std::string toolTip;

    bool operator==(const MenuItem&) const = default;
};

/// The menu's items, in order, hidden ones included.
std::vector<MenuItem> buildMenu(const MenuState& state);

/// Whether two menus have the same shape: the same kinds in the same places, submenus alike.
/// A menu of the same shape is updated in place; another shape needs a new menu.
bool sameShape(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b);

/// The tray icon's symbol for the state ("display", "dot.radiowaves.left.and.right", ...).
std::string menuIconSymbol(const MenuState& state);

/// "Remote" while connected, else empty: shown beside the icon (in the tooltip where the tray
/// cannot show text).
std::string menuLabelText(const MenuState& state);

/// A round-trip time as the menu shows it: milliseconds with one fractional digit, rounded to
/// nearest with ties to even ("12.3 ms").
std::string formatRoundTrip(double milliseconds);

}  // namespace Pelmaris
