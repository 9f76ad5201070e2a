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
#include <QMessageBox>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolTip>
#include <QWidget>

#include "Tessalink/Security/FileSecretStore.hpp"
#include "Tessalink/Security/HostSecretStore.hpp"
#include "host-app/app/HostController.hpp"
#include "host-app/ui/DesktopOpener.hpp"
#include "host-app/ui/TrayMenu.hpp"
#include "tests/host-app/ui/Desktop.hpp"

using namespace std::chrono_literals;
using Pelmaris::MenuAction;
using Pelmaris::MenuState;
using namespace Pelmaris::Testing;

namespace {

// The shown items, as the user reads them.
std::vector<std::string> texts(QMenu* menu) {
    std::vector<std::string> out;
    for (auto* action : menu->actions()) {
        if (!action->isVisible()) {
            continue;
        }
        if (action->isSeparator()) {
            out.push_back("---");
        } else {
            out.push_back((action->isEnabled() ? "" : "(off) ") + action->text().toStdString());
        }
    }
    return out;
}

QAction* actionNamed(QMenu* menu, const std::string& text) {
    for (auto* action : menu->actions()) {
        if (action->text().toStdString() == text) {
            return action;
        }
    }
    return nullptr;
}

MenuState connectedState(double rtt) {
    MenuState state;
    state.hostName = "studio";
    state.status = MenuState::Status::connected;
    state.connectedDeviceName = "Tablet";
    state.statusText = "Being controlled by Tablet";
    state.rttMilliseconds = rtt;
    state.canCheckForUpdates = true;
    return state;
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
    ASSERT_TRUE(openByClick(tray.icon(), tray.menu())) << "a click on the icon must open the menu";
    pumpUntil([] { return false; }, 300ms);  // let the menu paint before the picture is taken
    screenshot("tray-menu");

    const std::string shownName = "<b>Ana</b> && Co \u202E\u05E9\u05DC\u05D5\u05DD";
    EXPECT_EQ(texts(tray.menu()),
              (std::vector<std::string>{"(off) Pelmaris \u2014 studio", "(off) Being controlled by " + shownName,
                                        "Disconnect " + shownName, "(off) RTT: 3.2 ms", "---", "Pair New iPad…",
                                        "Paired Devices", "---", "Settings…\tCtrl+,", "(off) Check for Updates…",
                                        "Pelmaris Help", "Quit Pelmaris\tCtrl+Q"}));
    auto* devices = actionNamed(tray.menu(), "Paired Devices")->menu();
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->actions()[0]->text().toStdString(), shownName);

    // Choose "Disconnect …" with a real click on its row.
    clickItem(tray.menu(), actionNamed(tray.menu(), "Disconnect " + shownName));
    ASSERT_TRUE(pumpUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen[0].first, MenuAction::disconnect);
}

// A session sends round trips once a second: the open menu follows them in place and stays
// open; Alt held inside it shows the debug-capture item and letting go hides it again; its
// shortcuts work while it is open.
TEST_F(TrayMenuOnADesktop, AnOpenMenuFollowsTheStateInPlaceAndStaysOpen) {
    std::vector<std::pair<MenuAction, std::string>> chosen;
    double rtt = 1.0;
    Pelmaris::TrayMenu tray([&] { return connectedState(rtt); },
                            [&](MenuAction action, const std::string& argument) { chosen.emplace_back(action, argument); });
    ASSERT_TRUE(openByClick(tray.icon(), tray.menu())) << "a click on the icon must open the menu";

    // Round trips far more often than a session's, for five seconds.
    QTimer roundTrips;
    QObject::connect(&roundTrips, &QTimer::timeout, [&] {
        rtt += 0.5;
        tray.refresh();
    });
    roundTrips.start(100);
    pumpUntil([] { return false; }, 5s);
    roundTrips.stop();
    ASSERT_TRUE(tray.menu()->isVisible()) << "the menu closed while the state changed";
    tray.refresh();
    EXPECT_NE(actionNamed(tray.menu(), "RTT: " + Pelmaris::formatRoundTrip(rtt)), nullptr) << testing::PrintToString(texts(tray.menu()));
    screenshot("tray-menu-open-during-session");

    xdotool({"keydown", "alt"});
    const bool revealed = pumpUntil([&] {
        auto* item = actionNamed(tray.menu(), "Record 10 s Debug Capture");
        return item != nullptr && item->isVisible();
    });
    pumpUntil([] { return false; }, 300ms);  // the grown menu paints
    screenshot("tray-menu-alt-held");
    // Grown by a wider item, the menu still fits on the screen.
    const auto onScreen = tray.menu()->screen()->availableGeometry().contains(tray.menu()->geometry());
    xdotool({"keyup", "alt"});
    EXPECT_TRUE(revealed) << "Alt held in the open menu shows the debug capture";
    EXPECT_TRUE(onScreen) << "menu at " << tray.menu()->geometry().x() << "," << tray.menu()->geometry().y() << " "
                          << tray.menu()->geometry().width() << "x" << tray.menu()->geometry().height();
    EXPECT_TRUE(pumpUntil([&] { return !actionNamed(tray.menu(), "Record 10 s Debug Capture")->isVisible(); }));
    EXPECT_TRUE(tray.menu()->isVisible());

    clickItem(tray.menu(), actionNamed(tray.menu(), "Disconnect Tablet"));
    ASSERT_TRUE(pumpUntil([&] { return !chosen.empty(); }));
    EXPECT_EQ(chosen[0].first, MenuAction::disconnect);

    // "Ctrl+," with the menu open chooses Settings, once, and closes the menu.
    chosen.clear();
    ASSERT_TRUE(openByClick(tray.icon(), tray.menu()));
    xdotool({"key", "ctrl+comma"});
    ASSERT_TRUE(pumpUntil([&] { return !chosen.empty(); }));
    EXPECT_TRUE(pumpUntil([&] { return !tray.menu()->isVisible(); }));
    pumpUntil([] { return false; }, 300ms);
    EXPECT_EQ(chosen, (std::vector<std::pair<MenuAction, std::string>>{{MenuAction::openSettings, ""}}));
}

// In a window of the application the same keys work: Ctrl+Q quits, Ctrl+, opens the settings.
TEST_F(TrayMenuOnADesktop, TheMenuShortcutsWorkInTheApplicationsWindows) {
    std::vector<MenuAction> chosen;
    Pelmaris::TrayMenu tray([] { return connectedState(2.0); },
                            [&](MenuAction action, const std::string&) { chosen.push_back(action); });
    QWidget window;
    window.setWindowTitle(QStringLiteral("A window"));
    window.resize(200, 100);
    window.show();
    for (const auto& [keys, action] : std::vector<std::pair<std::string, MenuAction>>{
             {"ctrl+q", MenuAction::quit}, {"ctrl+comma", MenuAction::openSettings}}) {
        chosen.clear();
        // Under load the window manager may still be placing the window: press until it lands.
        for (int attempt = 0; attempt < 5 && chosen.empty(); ++attempt) {
            window.activateWindow();
            pumpUntil([&] { return window.isActiveWindow(); }, 3s);
            xdotool({"key", "--clearmodifiers", keys});
            pumpUntil([&] { return !chosen.empty(); }, 2s);
        }
        EXPECT_EQ(chosen, std::vector<MenuAction>{action}) << keys;
    }
}

// Every refresh, on a menu of the same shape or a new one, leaves no object behind.
TEST_F(TrayMenuOnADesktop, AThousandRefreshesLeaveNoObjectBehind) {
    int refreshes = 0;
    Pelmaris::TrayMenu tray(
        [&] {
            auto state = connectedState(refreshes * 0.1);
            // Devices come and go now and then, which builds the menu anew.
            for (int i = 0; i < (refreshes / 50) % 3; ++i) {
                state.pairedDevices.push_back({"aa" + std::to_string(i), "aabbccdd" + std::to_string(i),
                                               "Tablet " + std::to_string(i), "Dec 16, 2026, 2:30 PM"});
            }
            state.isRecording = refreshes % 7 == 0;
            return state;
        },
        [](MenuAction, const std::string&) {});
    auto objects = [&] {
        return std::make_pair(tray.findChildren<QObject*>().size() + tray.menu()->findChildren<QObject*>().size(),
                              QApplication::allWidgets().size());
    };
    // One full round of shapes first, so every kind of build has been made once.
    for (; refreshes < 150; ++refreshes) {
        tray.refresh();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto before = objects();
    for (; refreshes < 1200; ++refreshes) {  // ends in the shape it started with
        tray.refresh();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(objects(), before);
}

// "Pelmaris Help" on a desktop without a browser: an alert, titled as the application, gives
// the address instead of nothing happening.
TEST_F(TrayMenuOnADesktop, HelpWithoutABrowserGivesTheAddressInAnAlert) {
    const auto address = QStringLiteral("https://pelmaris.app/help");
    for (const auto& opener : {QStringLiteral("/nonexistent/xdg-open"), QStringLiteral("false")}) {
        Pelmaris::openHelpPage(address, opener);
        QMessageBox* alert = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (alert = shownAlert()) != nullptr; })) << opener.toStdString();
        EXPECT_EQ(alert->windowTitle().toStdString(), "Pelmaris");
        EXPECT_NE(alert->informativeText().indexOf(address), -1) << alert->informativeText().toStdString();
        pumpUntil([] { return false; }, 300ms);
        screenshot("help-without-browser");
        alert->close();
        pumpUntil([&] { return QApplication::topLevelWidgets().indexOf(alert) == -1; }, 2s);
    }
}

// A failed reset of the keys says where they are and every item to delete there: far wider
// than the screen as one line. The open menu shows the start of it on one line and stays on the
// screen; the whole text comes up, wrapped to fit the screen too, when a real pointer rests on
// the line.
TEST_F(TrayMenuOnADesktop, AKeyStoreErrorIsOneShortLineAndWholeWhereThePointerRestsOnIt) {
    const auto service = Pelmaris::HostController::keychainService;
    const auto folder = Tessalink::FileSecretStore::defaultFolder(service).string();
    const std::string error = "Error: Couldn't reset: could not remove " + folder +
                              "/identity.key (Permission denied). In the private folder " + folder + ", delete " +
                              Tessalink::hostSecretsToDelete(Tessalink::SecretBackend::file, service) +
                              ", then reopen Pelmaris.";
    Pelmaris::TrayMenu tray(
        [&] {
            MenuState state;
            state.hostName = "studio";
            state.status = MenuState::Status::failed;
            state.statusText = error;
            state.identityUnreadable = true;
            return state;
        },
        [](MenuAction, const std::string&) {});
    ASSERT_TRUE(openByClick(tray.icon(), tray.menu())) << "a click on the icon must open the menu";
    const auto screen = tray.menu()->screen()->availableGeometry();
    ASSERT_GT(QFontMetrics(tray.menu()->font()).horizontalAdvance(QString::fromStdString(error)), screen.width())
        << "the text must be wider than the screen to show anything";

    auto* line = tray.menu()->actions().at(1);
    const auto shown = line->text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(QString::fromStdString(error).startsWith(shown.chopped(1))) << shown.toStdString();
    EXPECT_TRUE(screen.contains(tray.menu()->geometry()))
        << "menu at " << tray.menu()->geometry().x() << "," << tray.menu()->geometry().y() << " "
        << tray.menu()->geometry().width() << "x" << tray.menu()->geometry().height() << " on a screen "
        << screen.width() << " wide";
    pumpUntil([] { return false; }, 300ms);  // let the menu paint before the picture is taken
    screenshot("tray-menu-key-store-error");

    // The pointer rests on the line: its whole text comes up. Moved a little each time, in case
    // the first move reached the menu before it took the pointer.
    const auto row = tray.menu()->actionGeometry(line);
    bool tipShown = false;
    for (int attempt = 0; attempt < 5 && !tipShown; ++attempt) {
        const auto at = tray.menu()->mapToGlobal(row.center() + QPoint(attempt * 3, 0));
        xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y())});
        tipShown = pumpUntil([] { return QToolTip::isVisible(); }, 3s);
    }
    ASSERT_TRUE(tipShown) << "no tool tip on the cut line";
    EXPECT_EQ(QToolTip::text(), "<p>" + QString::fromStdString(error).toHtmlEscaped() + "</p>");
    QWidget* tip = nullptr;
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->inherits("QTipLabel")) {
            tip = widget;
        }
    }
    ASSERT_NE(tip, nullptr);
    EXPECT_TRUE(tray.menu()->screen()->geometry().contains(tip->geometry()))
        << "tip at " << tip->geometry().x() << "," << tip->geometry().y() << " " << tip->geometry().width() << "x"
        << tip->geometry().height();
    pumpUntil([] { return false; }, 300ms);
    screenshot("tray-menu-key-store-error-whole");
    tray.menu()->close();
    xdotool({"mousemove", "0", "0"});
}

// Without XTEST the host cannot post input: while a tablet is connected the menu says so in the
// words X has for it, whole, and offers the setup window.
TEST_F(TrayMenuOnADesktop, APermissionMissingOnXIsNamedAsXHasItInTheOpenMenu) {
    Pelmaris::TrayMenu tray(
        [] {
            auto state = connectedState(2.0);
            state.accessibilityTrusted = false;
            return state;
        },
        [](MenuAction, const std::string&) {});
    ASSERT_TRUE(openByClick(tray.icon(), tray.menu())) << "a click on the icon must open the menu";
    pumpUntil([] { return false; }, 300ms);  // let the menu paint before the picture is taken
    screenshot("tray-menu-posting-input-off");
    const auto shown = texts(tray.menu());
    const std::vector<std::string> lines(shown.begin() + 2, shown.begin() + 5);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Disconnect Tablet",
                         "(off) \u26A0\uFE0E Posting input (the X server's XTEST extension) is off: the iPad can't "
                         "control this computer",
                         "\u26A0\uFE0E Set Up Permissions…"}))
        << testing::PrintToString(shown);
    EXPECT_TRUE(tray.menu()->screen()->availableGeometry().contains(tray.menu()->geometry()));
    tray.menu()->close();
}
