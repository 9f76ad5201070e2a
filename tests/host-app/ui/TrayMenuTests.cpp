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
#include "tests/support/ChildProcess.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using Pelmaris::MenuAction;
using Pelmaris::MenuState;
using Tessalink::Testing::ChildProcess;
using Tessalink::Testing::XServer;

namespace {

// One X desktop and one QApplication for the whole program: Qt allows one application object
// per process, and it binds to its display when made.
struct Desktop {
    std::unique_ptr<XServer> server;
    std::unique_ptr<ChildProcess> windowManager;
    std::unique_ptr<ChildProcess> tray;
    std::unique_ptr<QApplication> app;
    std::string error;
};

Desktop& desktop() {
    static Desktop d = [] {
        Desktop made;
        auto server = XServer::start({.kind = XServer::Kind::xvfb, .width = 1280, .height = 800});
        if (!server) {
            made.error = server.error();
            return made;
        }
        made.server = std::move(*server);
        ::setenv("DISPLAY", made.server->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        made.windowManager = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox"});
        made.tray = std::make_unique<ChildProcess>(std::vector<std::string>{
            "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
            "--transparent", "false", "--expand", "false", "--SetDockType", "true"});
        static int argc = 1;
        static char name[] = "pelmaris-ui-tests";
        static char* argv[] = {name, nullptr};
        made.app = std::make_unique<QApplication>(argc, argv);
        for (int i = 0; i < 500 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) {
            std::this_thread::sleep_for(10ms);  // waits for trayer to claim the tray, not for time
        }
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            made.error = "no system tray appeared";
        }
        return made;
    }();
    return d;
}

template <typename Condition>
bool pumpUntil(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    auto ran = Tessalink::Testing::runOnDisplay(desktop().server->display(), arguments);
    ASSERT_TRUE(ran.has_value()) << ran.error();
}

void screenshot(const std::string& name) {
    const std::string folder = std::string(PELMARIS_BINARY_DIR) + "/artefacts";
    std::filesystem::create_directories(folder);
    auto shot = Tessalink::Testing::runOnDisplay(desktop().server->display(),
                                                 {"import", "-window", "root", folder + "/" + name + ".png"});
    EXPECT_TRUE(shot.has_value()) << shot.error();
}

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

class TrayMenuOnADesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop().error.empty()) {
            FAIL() << desktop().error;
        }
    }
};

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
    pumpUntil([] { return false; }, 500ms);  // let trayer finish embedding and laying out the icon
    screenshot("tray-icon");
    const auto where = tray.icon()->geometry().center();
    xdotool({"mousemove", std::to_string(where.x()), std::to_string(where.y()), "click", "1"});
    ASSERT_TRUE(pumpUntil([&] { return tray.menu()->isVisible(); })) << "a click on the icon must open the menu";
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
