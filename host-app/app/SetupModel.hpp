#pragma once
// The setup window ("Pelmaris Setup") as a pure function of the two permissions the host needs,
// read afresh from the system each time it is drawn. The Qt window projects this; every rule of
// what it shows for each permission state lives and is tested here, without Qt.
//
// On this system the two permissions are properties of the X server rather than switches a user
// flips: seeing the screen is granted when an X display server answers (and it is not Xwayland),
// posting input when that server offers the XTEST extension. No settings page grants either, so
// the button of a missing permission tells what grants it here (its help text says the same).

#include <optional>
#include <string>
#include <vector>

namespace Pelmaris {

/// The two permissions as the system reports them now, without prompting.
struct SetupPermissions {
    bool screenRecording = false;
    bool accessibility = false;
    bool operator==(const SetupPermissions&) const = default;
};

/// One permission's row: a green check when granted, an orange exclamation mark when not;
/// the title over the detail; and, only when not granted, the button.
struct SetupPermissionRow {
    /// The row's button, shown only for a missing permission. Nothing on this system opens a
    /// page that grants it: the button shows what does instead.
    struct Button {
        std::string title;
        /// What grants the permission here: shown when the button is chosen, and as its help.
        std::string unavailableReason;
        bool operator==(const Button&) const = default;
    };

    std::string title;
    std::string detail;
    bool granted = false;
    /// Absent when the permission is granted.
    std::optional<Button> button;
    bool operator==(const SetupPermissionRow&) const = default;
};

/// Everything the setup window shows, top to bottom.
struct SetupContent {
    std::string title;
    std::vector<SetupPermissionRow> rows;
    bool operator==(const SetupContent&) const = default;
};

/// The setup window's content for `permissions`. Any thread.
SetupContent buildSetup(const SetupPermissions& permissions);

}  // namespace Pelmaris
