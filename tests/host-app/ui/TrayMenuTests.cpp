// The tray menu on a real X desktop: a private Xvfb with a window manager (openbox) and a
// system tray (trayer). The menu is opened by a real click on the tray icon and an item is
// chosen by a real click; screenshots of the open menu are kept under build/artefacts/.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "host-app/ui/TrayMenu.hpp"
#include "tests/host-app/ui/Desktop.hpp"

using namespace std::chrono_literals;
using Pelmaris::MenuAction;
using Pelmaris::MenuState;
using namespace Pelmaris::Testing;

namespace {

std::vector<std::string> texts(QMenu* menu) {
    std::vector<std::string> out;
    for (auto* action : menu->actions()) {
        if (action->isSeparator()) {
            out.push_back("---");
        } else {
            out.push_back((action->isEnabled() ? "" : "(off) ") + action->text().toStdString());
        }
    }
    return out;
}

}  // namespace

class TrayMenuOnADesktop : public OnADesktop {};

TEST_F(TrayMenuOnADesktop, ARealClickOpensTheMenuWithItsItemsInOrderAndChoosesAnItem) {
    std::vector<std::pair<MenuAction, std::string>> chosen;
    const std::string hostile = "<b>Ana</b> & Co \u202E\u05E9\u05DC\u05D5\u05DD";
    Pelmaris::TrayMenu tray(
        [&] {
            MenuState state;
            state.hostName = "studio";
            state.status = MenuState::Status::connected;
            state.connectedDeviceName = hostile;
            state.statusText = "Being controlled by " + hostile;
            state.rttMilliseconds = 3.25;
            state.pairedDevices = {{"aabb", "aabbccddeeff0011", hostile, "Dec 16, 2026, 2:30 PM"}};
            return state;
        },
        [&](MenuAction action, const std::string& argument) { chosen.emplace_back(action, argument); });

    ASSERT_TRUE(pumpUntil([&] { return tray.icon()->geometry().width() > 0; })) << "the icon never reached the tray";
    EXPECT_EQ(tray.icon()->toolTip().toStdString(), "Pelmaris \u2014 Remote");
    // trayer may still be embedding and laying out the icon when it first has a geometry, even
    // off the screen for a moment; a click that lands before that is lost, so click again (at
    // the icon's latest place on the screen) until the menu opens.
    bool opened = false;
    for (int attempt = 0; attempt < 5 && !opened; ++attempt) {
        pumpUntil([] { return false; }, 300ms);
        if (!pumpUntil([&] { return tray.icon()->geometry().x() >= 0 && tray.icon()->geometry().y() >= 0; }, 2s)) {
            continue;
        }
        const auto where = tray.icon()->geometry().center();
        xdotool({"mousemove", std::to_string(where.x()), std::to_string(where.y()), "click", "1"});
        opened = pumpUntil([&] { return tray.menu()->isVisible(); }, 2s);
    }
    ASSERT_TRUE(opened) << "a click on the icon must open the menu";
    pumpUntil([] { return false; }, 300ms);  // let the menu paint before the picture is taken
    screenshot("tray-menu");

    const std::string shownName = "<b>Ana</b> && Co \u202E\u05E9\u05DC\u05D5\u05DD";
    EXPECT_EQ(texts(tray.menu()),
              (std::vector<std::string>{"(off) Pelmaris \u2014 studio", "(off) Being controlled by " + shownName,
                                        "Disconnect " + shownName, "(off) RTT: 3.2 ms", "---", "Pair New iPad…",
                                        "Paired Devices", "---", "Settings…", "(off) Check for Updates…",
                                        "Pelmaris Help", "Quit Pelmaris"}));
    auto* devices = tray.menu()->actions()[6]->menu();
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->actions()[0]->text().toStdString(), shownName);

    // Choose "Disconnect …" with a real click on its row.
    auto* disconnect = tray.menu()->actions()[2];
    const auto row = tray.menu()->mapToGlobal(tray.menu()->actionGeometry(disconnect).center());
    xdotool({"mousemove", std::to_string(row.x()), std::to_string(row.y()), "click", "1"});
    ASSERT_TRUE(pumpUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen[0].first, MenuAction::disconnect);
}
