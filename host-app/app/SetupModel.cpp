/*
 * Builds the setup window's content from two permission flags alone, so equal flags give equal
 * content.
 */
#include "host-app/app/SetupModel.hpp"

namespace Pelmaris {

namespace {

// Takes the reason for every row, but keeps it only when the permission is missing; a granted row
// drops it and has no button.
SetupPermissionRow row(std::string title, std::string detail, bool granted, std::string unavailableReason) {
    SetupPermissionRow out{std::move(title), std::move(detail), granted, std::nullopt};
    if (!granted) {
        // Neither permission has a settings page on X: what grants it is the session or the
        // server's configuration, which the reason names.
        out.button = SetupPermissionRow::Button{"How to Grant…", std::move(unavailableReason)};
    }
    return out;
}

}  // namespace

// Both rows are present whatever the flags say, screen first. With `screenRecording` true and
// `accessibility` false, the first row has no button and the second has one that carries the XTEST
// text.
SetupContent buildSetup(const SetupPermissions& permissions) {
    return SetupContent{
        "Pelmaris needs two permissions",
        {row("Seeing the screen", "Shows this computer's screen on the iPad.", permissions.screenRecording,
             "No settings page grants this here: Pelmaris shows the screen of an X11 session. Log in to an X11 "
             "session (not Wayland) and start Pelmaris there."),
         row("Posting input (the X server's XTEST extension)", "Lets the iPad's keyboard, mouse and touch control this computer.", permissions.accessibility,
             "No settings page grants this here: Pelmaris controls this computer through the X server's XTEST "
             "extension, which this server does not offer. Turn XTEST on in the X server's configuration and "
             "restart the session.")},
    };
}

}  // namespace Pelmaris
