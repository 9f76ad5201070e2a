// The tray menu's rules, state by state, on the pure model the Qt tray projects.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-app/app/MenuModel.hpp"

using Pelmaris::MenuAction;
using Pelmaris::MenuItem;
using Pelmaris::MenuState;

namespace {

// The items a user sees: hidden ones keep their place in the model but are not shown.
std::vector<MenuItem> shown(std::vector<MenuItem> items) {
    // Hidden items go first, and their children go with them, so the loop below recurses only into
    // items that stay.
    std::erase_if(items, [](const MenuItem& item) { return !item.visible; });
    for (auto& item : items) {
        // The same filter runs at each depth. The children are moved into the call and the result
        // assigned back, so the moved-from vector is not read in between.
        item.children = shown(std::move(item.children));
    }
    return items;
}

// One line per shown item: "text Title", "button Title", "button- Title" (disabled), "---",
// "submenu Title [child; child]"; an item's tool tip follows in braces.
std::string render(const MenuItem& item) {
    switch (item.kind) {
    case MenuItem::Kind::separator:
        return "---";
    case MenuItem::Kind::text:
        return "text " + item.title;
    case MenuItem::Kind::button:
        // A tool tip is written for buttons alone, and only when it is not empty. An expected
        // button line without braces therefore also asserts that no tool tip is set.
        return std::string(item.enabled ? "button " : "button- ") + item.title +
               (item.toolTip.empty() ? "" : " {" + item.toolTip + "}");
    case MenuItem::Kind::submenu: {
        std::string out = "submenu " + item.title + " [";
        for (std::size_t i = 0; i < item.children.size(); ++i) {
            // The separator goes before each child except the first. Rendering recurses, so a
            // submenu inside a submenu gets its own brackets, as the paired devices do further
            // down.
            out += (i ? "; " : "") + render(item.children[i]);
        }
        return out + "]";
    }
    }
    // Reached only if kind holds none of the enumerators above. Leaving out a default case lets a
    // compiler warn when a new kind has no line format.
    return "?";
}

// Builds the menu, drops hidden items, then renders each top-level item. Children stay inside
// their submenu's line, so the number of lines equals the number of top-level items shown.
std::vector<std::string> render(const MenuState& state) {
    std::vector<std::string> lines;
    for (const auto& item : shown(Pelmaris::buildMenu(state))) {
        lines.push_back(render(item));
    }
    return lines;
}

// The baseline the tests start from. Each call returns a fresh state, and fields not set here keep
// MenuState's defaults. Update checks are allowed, which is why the shared tail expects an enabled
// "button Check for Updates…" rather than "button- ".
MenuState listening() {
    MenuState state;
    state.hostName = "studio";
    state.status = MenuState::Status::listening;
    state.statusText = "Listening on port 51920";
    state.canCheckForUpdates = true;
    return state;
}

// The eight lines that end the menu when no device is paired. Order matters beyond the comparison:
// withFailedTail finds the pairing item as the second entry, so moving it means changing the
// offset there.
const std::vector<std::string> tail = {"---", "button Pair New iPad…", "submenu Paired Devices [text None]", "---",
                                       "button Settings…", "button Check for Updates…", "button Pelmaris Help",
                                       "button Quit Pelmaris"};

std::vector<std::string> withTail(std::vector<std::string> head) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// With no server listening, pairing cannot be offered: the item says why.
std::vector<std::string> withFailedTail(std::vector<std::string> head, const std::string& why) {
    auto lines = withTail(std::move(head));
    // lines.size() - tail.size() is where the tail starts, and 1 more skips its separator. With a
    // head of three lines there are 11 in all, so 11 - 8 + 1 = 4 is the pairing item, after the
    // head (0 to 2) and the separator (3).
    lines[lines.size() - tail.size() + 1] = "button- Pair New iPad… {" + why + "}";
    return lines;
}

}  // namespace

TEST(MenuModel, EveryStateShowsItsItemsInOrder) {
    struct Case {
        const char* name;
        MenuState state;
        std::vector<std::string> lines;
    };
    // Each push_back copies the state into its case, so a variable can serve as the base for a
    // later one without changing a case already stored.
    std::vector<Case> cases;

    cases.push_back({"listening", listening(),
                     withTail({"text Pelmaris \u2014 studio", "text Listening on port 51920"})});

    auto connected = listening();
    connected.status = MenuState::Status::connected;
    connected.connectedDeviceName = "Ana's iPad";
    connected.statusText = "Connected to Ana's iPad";
    connected.fitStatus = "Desktop fitted to Ana's iPad";
    // Set while hasUniversalControl keeps its default: this case expects no Universal Control
    // line, so the paused flag alone must not bring one up. The next case turns on just the
    // platform flag, and the line appears between the fit status and the RTT.
    connected.universalControlPaused = true;
    // 12.25 has an exact binary form and lies halfway between 12.2 and 12.3. The expected text is
    // 12.2, the even neighbour, so rounding halves up would fail here.
    connected.rttMilliseconds = 12.25;
    cases.push_back({"connected, no Universal Control on the platform", connected,
                     withTail({"text Pelmaris \u2014 studio", "text Connected to Ana's iPad", "button Disconnect Ana's iPad",
                               "text Desktop fitted to Ana's iPad", "text RTT: 12.2 ms"})});
    auto withUniversalControl = connected;
    withUniversalControl.hasUniversalControl = true;
    cases.push_back({"connected", withUniversalControl,
                     withTail({"text Pelmaris \u2014 studio", "text Connected to Ana's iPad", "button Disconnect Ana's iPad",
                               "text Desktop fitted to Ana's iPad", "text Universal Control paused while connected",
                               "text RTT: 12.2 ms"})});

    // Starts from the connected state without Universal Control. Resetting the two optionals must
    // remove their lines altogether rather than leave empty ones, and the missing permission adds
    // both a warning text and the setup button.
    auto untrusted = connected;
    untrusted.accessibilityTrusted = false;
    untrusted.fitStatus.reset();
    untrusted.universalControlPaused = false;
    untrusted.rttMilliseconds.reset();
    cases.push_back({"connected without accessibility", untrusted,
                     withTail({"text Pelmaris \u2014 studio", "text Connected to Ana's iPad", "button Disconnect Ana's iPad",
                               "text \u26A0\uFE0E Posting input (the X server's XTEST extension) is off: the iPad can't control this computer",
                               "button \u26A0\uFE0E Set Up Permissions…"})});

    // Missing screen recording adds the setup button but no warning text of its own, unlike
    // missing accessibility above.
    auto noRecording = listening();
    noRecording.screenRecordingGranted = false;
    cases.push_back({"listening without screen recording", noRecording,
                     withTail({"text Pelmaris \u2014 studio", "text Listening on port 51920",
                               "button \u26A0\uFE0E Set Up Permissions…"})});

    // The status text is expected twice: as the status line and as the tool tip of the disabled
    // pairing item. The reset button comes from identityUnreadable, since the port case below
    // fails too and does not show it.
    auto unreadable = listening();
    unreadable.status = MenuState::Status::failed;
    unreadable.identityUnreadable = true;
    unreadable.statusText = "Can't read Pelmaris's keys from the Secret Service (error 13)";
    cases.push_back({"unreadable keys", unreadable,
                     withFailedTail({"text Pelmaris \u2014 studio",
                                     "text Can't read Pelmaris's keys from the Secret Service (error 13)",
                                     "button Reset Identity…"},
                                    unreadable.statusText)});

    auto portTaken = listening();
    portTaken.status = MenuState::Status::failed;
    portTaken.statusText = "Error: Port 51920 is in use by another program";
    cases.push_back({"port taken", portTaken,
                     withFailedTail({"text Pelmaris \u2014 studio", "text Error: Port 51920 is in use by another program"},
                                    portTaken.statusText)});

    // The held key brings up a second separator and the capture button, with the last recording's
    // result beneath them.
    auto option = listening();
    option.optionHeld = true;
    option.recordingStatus = "Saved Pelmaris-20261216-143000.mov";
    cases.push_back({"option held", option,
                     withTail({"text Pelmaris \u2014 studio", "text Listening on port 51920", "---",
                               "button Record 10 s Debug Capture", "text Saved Pelmaris-20261216-143000.mov"})});

    // A running recording shows its section even without the key held, with the button disabled
    // and renamed.
    auto recording = listening();
    recording.isRecording = true;
    cases.push_back({"recording without option", recording,
                     withTail({"text Pelmaris \u2014 studio", "text Listening on port 51920", "---",
                               "button- Recording…"})});

    for (const auto& c : cases) {
        EXPECT_EQ(render(c.state), c.lines) << c.name;
        // Whatever the state shows, the menu keeps one shape, so an open menu can follow it in
        // place; only the paired devices change it.
        EXPECT_TRUE(Pelmaris::sameShape(Pelmaris::buildMenu(c.state), Pelmaris::buildMenu(listening()))) << c.name;
    }
    auto paired = listening();
    // The four values are the id that revoking passes on, the fingerprint, the name and the
    // pairing time as text. One device in place of "None" changes the submenu's structure, so the
    // shapes differ.
    paired.pairedDevices = {{"aa11", "aa11bb22cc33dd44", "Ana's iPad", "Dec 16, 2026, 2:30 PM"}};
    EXPECT_FALSE(Pelmaris::sameShape(Pelmaris::buildMenu(paired), Pelmaris::buildMenu(listening())));
    // A new name alters a title but no structure, so an open menu can take it in place.
    auto other = paired;
    other.pairedDevices[0].name = "Studio iPad";
    EXPECT_TRUE(Pelmaris::sameShape(Pelmaris::buildMenu(paired), Pelmaris::buildMenu(other)));
}

TEST(MenuModel, PairedDevicesAndTheUpdateItem) {
    auto state = listening();
    state.pairedDevices = {{"aa11", "aa11bb22cc33dd44", "Ana's iPad", "Dec 16, 2026, 2:30 PM"},
                           {"ff00", "ff00ee11dd22cc33", "Studio iPad", "Jan 2, 2027, 9:05 AM"}};
    state.canCheckForUpdates = false;
    auto items = shown(Pelmaris::buildMenu(state));
    // Index 4 follows the title, the status, a separator and the pairing item. The reference
    // points into items, so it must not be used once items is assigned again below.
    const auto& devices = items[4];
    EXPECT_EQ(render(devices), "submenu Paired Devices [submenu Ana's iPad [text Paired Dec 16, 2026, 2:30 PM; text "
                               "Fingerprint aa11bb22cc33dd44; button Revoke…]; submenu Studio iPad [text Paired Jan "
                               "2, 2027, 9:05 AM; text Fingerprint ff00ee11dd22cc33; button Revoke…]]");
    // Revoke is the third child of a device's submenu. Its argument is the device's id, not its
    // fingerprint or name; checking the second device shows that each button carries its own.
    EXPECT_EQ(devices.children[1].children[2].action, MenuAction::revokeDevice);
    EXPECT_EQ(devices.children[1].children[2].argument, "ff00");
    EXPECT_EQ(render(items[7]), "button- Check for Updates…");

    // canCheckForUpdates is still false here, yet the item is expected to be enabled: a known
    // version takes precedence over it. The title changes while the action stays the same.
    state.availableVersion = "0.2";
    items = shown(Pelmaris::buildMenu(state));
    EXPECT_EQ(render(items[7]), "button Update to Pelmaris 0.2…");
    EXPECT_EQ(items[7].action, MenuAction::requestUpdateCheck);
    EXPECT_EQ(items[6].shortcut, "Ctrl+,");
    EXPECT_EQ(items[9].shortcut, "Ctrl+Q");

    // A build with no update feed has no update to look for: the item is not shown, and the
    // menu keeps its shape.
    state.availableVersion.reset();
    // Built before the flag is cleared and after the version is reset, so the two menus differ in
    // the feed alone.
    auto withFeed = Pelmaris::buildMenu(state);
    state.hasUpdateFeed = false;
    const auto withoutFeed = Pelmaris::buildMenu(state);
    EXPECT_TRUE(Pelmaris::sameShape(withFeed, withoutFeed));
    items = shown(withoutFeed);
    // With the update item filtered out, Help moves up from index 8 to 7.
    EXPECT_EQ(render(items[7]), "button Pelmaris Help");
    for (const auto& item : items) {
        EXPECT_EQ(item.title.find("Update"), std::string::npos) << item.title;
    }
}

TEST(MenuModel, PeerNamesPassThroughLiterally) {
    // Escaping for a toolkit (plain-text labels, doubled '&' in actions) is the tray's job; the
    // model must hand the name on byte for byte, whatever it holds.
    std::string emoji;
    // 64 repeats of a four-byte character make a 256-byte name, long enough to reveal shortening
    // or a cut in the middle of a character.
    for (int i = 0; i < 64; ++i) {
        emoji += "\xF0\x9F\x98\x80";
    }
    // The names cover markup with an entity, a bare ampersand, the long name, and right-to-left
    // text that starts with a direction override.
    for (const std::string& name : {std::string("<b>Ana</b> &amp; <img src=x>"), std::string("R&D iPad"), emoji,
                                    std::string("\u202Eداپيا \u05E9\u05DC\u05D5\u05DD")}) {
        auto state = listening();
        state.status = MenuState::Status::connected;
        state.connectedDeviceName = name;
        state.pairedDevices = {{"aa", "aabb", name, "now"}};
        auto items = shown(Pelmaris::buildMenu(state));
        // Being connected puts the disconnect button at index 2 and so moves Paired Devices from 4
        // to 5. Fit status and RTT are left unset, as their lines would shift it further.
        EXPECT_EQ(items[2].title, "Disconnect " + name);
        EXPECT_EQ(items[5].children[0].title, name);
    }
}

TEST(MenuModel, IconLabelAndRoundTripText) {
    auto state = listening();
    EXPECT_EQ(Pelmaris::menuIconSymbol(state), "display");
    // One state is changed step by step, so the lost permission stays in force below. The checks
    // thus fix a precedence: both failed and connected outrank the permission badge.
    state.accessibilityTrusted = false;
    EXPECT_EQ(Pelmaris::menuIconSymbol(state), "display.trianglebadge.exclamationmark");
    state.status = MenuState::Status::failed;
    EXPECT_EQ(Pelmaris::menuIconSymbol(state), "exclamationmark.triangle");
    EXPECT_EQ(Pelmaris::menuLabelText(state), "");
    state.status = MenuState::Status::connected;
    EXPECT_EQ(Pelmaris::menuIconSymbol(state), "dot.radiowaves.left.and.right");
    EXPECT_EQ(Pelmaris::menuLabelText(state), "Remote");

    // 0.25 and 0.75 are exact halves in binary and go to the even digit, giving 0.2 and 0.8. 4.0
    // keeps its decimal, and 1234.56 gets no thousands separator.
    const std::vector<std::pair<double, std::string>> rtts = {
        {12.3, "12.3 ms"}, {0.25, "0.2 ms"}, {0.75, "0.8 ms"}, {4.0, "4.0 ms"}, {1234.56, "1234.6 ms"}};
    for (const auto& [ms, text] : rtts) {
        EXPECT_EQ(Pelmaris::formatRoundTrip(ms), text) << ms;
    }
}
