/*
 * Builds the tray menu and its icon and label texts from a MenuState, without keeping anything
 * between calls. buildMenu puts the items together with the small helpers below, which fix what
 * each kind of item has in common. The caller can compare the result with the previous menu
 * through sameShape, to tell whether that one can be updated in place.
 */
#include "host-app/app/MenuModel.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>

#include <fmt/format.h>

namespace Pelmaris {

namespace {

// U+26A0 with the text-presentation selector U+FE0E, so it is drawn as a glyph, not an emoji.
constexpr const char* warning = "\u26A0\uFE0E";

MenuItem text(std::string title) { return MenuItem{MenuItem::Kind::text, std::move(title), false}; }

MenuItem button(std::string title, MenuAction action, bool enabled = true) {
    return MenuItem{MenuItem::Kind::button, std::move(title), enabled, action};
}

MenuItem separator() { return MenuItem{MenuItem::Kind::separator, {}, false}; }

bool permissionsGranted(const MenuState& state) { return state.screenRecordingGranted && state.accessibilityTrusted; }

// The item is complete before it is hidden, so its title is built even when the state has no value
// for it. Titles made from an optional therefore need a fallback such as value_or("").
MenuItem shownIf(bool shown, MenuItem item) {
    item.visible = shown;
    return item;
}

}  // namespace

// Rounds in tenths: 12.25 becomes 122.5, then the even 122, shown as "12.2 ms"; 12.75 becomes
// 127.5, then 128, shown as "12.8 ms". Infinity and NaN give a dash in place of the number.
std::string formatRoundTrip(double milliseconds) {
    if (!std::isfinite(milliseconds)) {
        return "– ms";
    }
    // nearbyint under the default rounding mode rounds ties to even, as the menu asks.
    const double tenths = std::nearbyint(milliseconds * 10.0);
    return fmt::format("{:.1f} ms", tenths / 10.0);
}

// Missing permissions change the icon only while starting or listening. Connected and failed have
// their own symbols whatever the permissions, and the menu's setup item still tells of them.
std::string menuIconSymbol(const MenuState& state) {
    switch (state.status) {
    case MenuState::Status::connected:
        return "dot.radiowaves.left.and.right";
    case MenuState::Status::failed:
        return "exclamationmark.triangle";
    case MenuState::Status::listening:
    case MenuState::Status::starting:
        return permissionsGranted(state) ? "display" : "display.trianglebadge.exclamationmark";
    }
    return "display";
}

std::string menuLabelText(const MenuState& state) {
    return state.status == MenuState::Status::connected ? "Remote" : "";
}

std::vector<MenuItem> buildMenu(const MenuState& state) {
    std::vector<MenuItem> items;
    const bool connected = state.status == MenuState::Status::connected;
    items.push_back(text("Pelmaris \u2014 " + state.hostName));
    items.push_back(text(state.statusText));
    items.push_back(shownIf(connected, button("Disconnect " + state.connectedDeviceName, MenuAction::disconnect)));
    items.push_back(shownIf(state.identityUnreadable, button("Reset Identity…", MenuAction::resetIdentity)));
    items.push_back(shownIf(connected && !state.accessibilityTrusted,
                            text(std::string(warning) + " Posting input (the X server's XTEST extension) is off: the iPad can't control this computer")));
    items.push_back(
        shownIf(!permissionsGranted(state), button(std::string(warning) + " Set Up Permissions…", MenuAction::openSetup)));
    items.push_back(shownIf(state.fitStatus.has_value(), text(state.fitStatus.value_or(""))));
    items.push_back(shownIf(state.hasUniversalControl && state.universalControlPaused,
                            text("Universal Control paused while connected")));
    items.push_back(shownIf(state.rttMilliseconds.has_value(),
                            text(state.rttMilliseconds ? "RTT: " + formatRoundTrip(*state.rttMilliseconds) : "")));
    // A running recording keeps these two items shown after the key is released. The button is
    // then disabled, so the menu can't start a second one.
    const bool capture = state.optionHeld || state.isRecording;
    items.push_back(shownIf(capture, separator()));
    items.push_back(shownIf(capture, button(state.isRecording ? "Recording…" : "Record 10 s Debug Capture",
                                            MenuAction::recordDebugCapture, !state.isRecording)));
    items.push_back(shownIf(state.recordingStatus.has_value(), text(state.recordingStatus.value_or(""))));
    items.push_back(separator());
    // Without a listening server no tablet could reach the pairing window: the status line
    // says why, and so does the item.
    const bool failed = state.status == MenuState::Status::failed;
    auto pair = button("Pair New iPad…", MenuAction::openPairing, !failed);
    if (failed) {
        pair.toolTip = state.statusText;
    }
    items.push_back(std::move(pair));

    // Only this submenu changes the menu's shape: it holds one "None" text, or one submenu of
    // three items for each device.
    MenuItem devices{MenuItem::Kind::submenu, "Paired Devices", true};
    if (state.pairedDevices.empty()) {
        devices.children.push_back(text("None"));
    }
    for (const auto& device : state.pairedDevices) {
        MenuItem submenu{MenuItem::Kind::submenu, device.name, true};
        submenu.argument = device.fingerprintHex;
        submenu.children.push_back(text("Paired " + device.pairedAtText));
        submenu.children.push_back(text("Fingerprint " + device.fingerprintShortHex));
        auto revoke = button("Revoke…", MenuAction::revokeDevice);
        // The action says what to do and the argument to which device. The fingerprint is used
        // because names come from the devices and two may be the same.
        revoke.argument = device.fingerprintHex;
        submenu.children.push_back(std::move(revoke));
        devices.children.push_back(std::move(submenu));
    }
    items.push_back(std::move(devices));

    items.push_back(separator());
    auto settings = button("Settings…", MenuAction::openSettings);
    settings.shortcut = "Ctrl+,";
    items.push_back(std::move(settings));
    // Both branches add exactly one button, so a newly found version changes the title but not the
    // shape. The update button is enabled even when canCheckForUpdates is false.
    if (state.availableVersion) {
        items.push_back(button("Update to Pelmaris " + *state.availableVersion + "…", MenuAction::requestUpdateCheck));
    } else {
        items.push_back(shownIf(state.hasUpdateFeed,
                                button("Check for Updates…", MenuAction::requestUpdateCheck, state.canCheckForUpdates)));
    }
    items.push_back(button("Pelmaris Help", MenuAction::openHelp));
    auto quit = button("Quit Pelmaris", MenuAction::quit);
    quit.shortcut = "Ctrl+Q";
    items.push_back(std::move(quit));
    return items;
}

// Titles, visibility and enabled states are ignored, so a caller that gets true must still refresh
// them, and the arguments too: one paired device replaced by another has the same shape. Going
// from no device to one keeps a single child but turns a text into a submenu, which gives false.
// Lists of different lengths also differ, since std::equal is given both ends.
bool sameShape(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const MenuItem& x, const MenuItem& y) {
        return x.kind == y.kind && (x.kind != MenuItem::Kind::submenu || sameShape(x.children, y.children));
    });
}

}  // namespace Pelmaris
