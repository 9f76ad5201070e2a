// What the setup window shows for each state of the two permissions, on the pure model the Qt
// window projects: a missing permission gets the orange mark and a button that says what grants
// it on this system; a granted one the green mark and no button.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-app/app/SetupModel.hpp"
#include "tests/support/ParamName.hpp"

using Pelmaris::SetupPermissions;

namespace {

const std::string screenReason =
    "No settings page grants this here: Pelmaris shows the screen of an X11 session. Log in to an X11 session (not "
    "Wayland) and start Pelmaris there.";
const std::string accessibilityReason =
    "No settings page grants this here: Pelmaris controls this computer through the X server's XTEST extension, "
    "which this server does not offer. Turn XTEST on in the X server's configuration and restart the session.";

const std::string screenGranted = "granted | Seeing the screen | Shows this computer's screen on the iPad.";
const std::string screenMissing = "missing | Seeing the screen | Shows this computer's screen on the iPad. | button How to "
                                  "Grant… (" + screenReason + ")";
const std::string accessibilityGranted = "granted | Posting input (the X server's XTEST extension) | Lets the iPad's "
                                         "keyboard, mouse and touch control this computer.";
const std::string accessibilityMissing = "missing | Posting input (the X server's XTEST extension) | Lets the iPad's "
                                         "keyboard, mouse and touch control this computer. | button How to Grant… (" +
                                         accessibilityReason + ")";

// One line per row: its mark, title, detail and the button with what grants the permission.
std::vector<std::string> render(const SetupPermissions& permissions) {
    const auto content = Pelmaris::buildSetup(permissions);
    std::vector<std::string> lines{content.title};
    for (const auto& row : content.rows) {
        auto line = std::string(row.granted ? "granted" : "missing") + " | " + row.title + " | " + row.detail;
        if (row.button) {
            line += " | button " + row.button->title + " (" + row.button->unavailableReason + ")";
        }
        lines.push_back(line);
    }
    return lines;
}

struct Case {
    std::string label;
    SetupPermissions permissions;
    std::string screenRow;
    std::string accessibilityRow;
};

class SetupModelStates : public testing::TestWithParam<Case> {};

TEST_P(SetupModelStates, ShowsEachPermissionWithItsMarkAndOnlyAMissingOneWithItsButton) {
    const auto& c = GetParam();
    EXPECT_EQ(render(c.permissions),
              (std::vector<std::string>{"Pelmaris needs two permissions", c.screenRow, c.accessibilityRow}));
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, SetupModelStates,
    testing::Values(Case{"both missing", {false, false}, screenMissing, accessibilityMissing},
                    Case{"screen recording only", {true, false}, screenGranted, accessibilityMissing},
                    Case{"accessibility only", {false, true}, screenMissing, accessibilityGranted},
                    Case{"both granted", {true, true}, screenGranted, accessibilityGranted}),
    Tessalink::Testing::NamedByLabel{});

}  // namespace
