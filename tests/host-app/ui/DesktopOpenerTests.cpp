// Addresses and folders handed to the desktop where nothing opens them: the real xdg-open, run
// where it finds no desktop, no handler and no browser (the browser it is told of fails). Each
// way there (the update's "Open Page" chosen by a real click, a saved debug capture revealed,
// "Pelmaris Help") ends in an alert whose line with the address or path a real triple click
// selects and Ctrl+C copies, exactly. Pictures go to build/artefacts/.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QStandardPaths>

#include "host-app/ui/DesktopOpener.hpp"
#include "host-app/ui/UpdateDialogs.hpp"
#include "tests/host-app/ui/Desktop.hpp"
#include "tests/support/ScopedVariable.hpp"
#include "tests/support/TempFolder.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris::Testing;
using Tessalink::Testing::ScopedVariable;

namespace {

// What xdg-open reads to find a handler, pointed at an empty folder; no desktop it would ask
// instead; and as the browser a program that fails, so that one installed here is not tried.
struct NothingOpens {
    Tessalink::Testing::TempFolder empty;
    std::vector<std::unique_ptr<ScopedVariable>> variables;

    NothingOpens() {
        for (const char* folder : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
            variables.push_back(std::make_unique<ScopedVariable>(folder, empty.path().string()));
        }
        for (const char* desktop : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                    "GNOME_DESKTOP_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS"}) {
            variables.push_back(std::make_unique<ScopedVariable>(desktop, std::nullopt));
        }
        variables.push_back(std::make_unique<ScopedVariable>("BROWSER", "false"));
    }
};

QMessageBox* alertNamed(const char* name) {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible() &&
                                                             box->objectName() == QLatin1String(name)) {
            return box;
        }
    }
    return nullptr;
}

// Triple-clicks the last line of the alert's informative text and copies the selection with
// Ctrl+C, as a user would; what another program then pastes.
std::string copyLastLine(QMessageBox* alert) {
    QLabel* informative = nullptr;
    for (auto* label : alert->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == alert->informativeText()) {
            informative = label;
        }
    }
    if (informative == nullptr) {
        ADD_FAILURE() << "no label shows the informative text";
        return {};
    }
    std::string pasted;
    // Under load the window manager may still be placing the alert when the first click arrives.
    for (int attempt = 0; attempt < 5 && pasted.empty(); ++attempt) {
        alert->activateWindow();
        pumpUntil([&] { return alert->isActiveWindow(); }, 3s);
        const int textHeight = std::min(informative->height(), informative->heightForWidth(informative->width()));
        const auto at = informative->mapToGlobal(
            QPoint(informative->fontMetrics().averageCharWidth(), textHeight - informative->fontMetrics().height() / 2));
        xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "--repeat", "3", "--delay",
                 "80", "1"});
        if (!pumpUntil([&] { return informative->hasSelectedText(); }, 3s)) {
            continue;
        }
        xdotool({"key", "--clearmodifiers", "ctrl+c"});
        pasted = xclipPaste("UTF8_STRING");
    }
    return pasted;
}

}  // namespace

class DesktopOpenerOnADesktop : public OnADesktop {};

TEST_F(DesktopOpenerOnADesktop, WhereNothingOpensItTheAddressOrPathIsShownOnALineThatCopiesExactly) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdg-open")).isEmpty())
        << "xdg-open is the desktop's opener here; scripts/install-deps installs it";
    NothingOpens nothing;
    Tessalink::Testing::TempFolder movies;
    const auto recording = movies.path() / "Pelmaris 2026-12-18 at 08.15.00.mov";
    std::ofstream(recording) << "not much of a movie";
    Pelmaris::UpdateDialogs dialogs;

    struct Case {
        const char* picture;
        std::function<void()> ask;
        std::string text;
        std::string lead;
        std::string where;
    };
    const std::string page = "https://pelmaris.app/releases/0.3?from=0.2&lang=en";
    const std::vector<Case> cases = {
        {"update-page-unopened",
         [&] {
             dialogs.showAvailable({"0.3.0", "0.3", page});
             QMessageBox* offer = nullptr;
             ASSERT_TRUE(pumpUntil([&] { return (offer = shownAlert()) != nullptr; }));
             QAbstractButton* open = nullptr;
             for (auto* button : offer->buttons()) {
                 if (button->text() == QStringLiteral("Open Page")) {
                     open = button;
                 }
             }
             ASSERT_NE(open, nullptr);
             // Clicked again only while the offer is still up: a click that landed opens once.
             for (int attempt = 0; attempt < 5 && offer->isVisible(); ++attempt) {
                 offer->activateWindow();
                 pumpUntil([&] { return offer->isActiveWindow(); }, 3s);
                 const auto at = open->mapToGlobal(open->rect().center());
                 xdotool({"mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
                 pumpUntil([&] { return !offer->isVisible(); }, 3s);
             }
         },
         "Pelmaris couldn't open the update's page", "No web browser answered. The page is at:", page},
        {"recording-unopened", [&] { Pelmaris::revealFile(recording); }, "Pelmaris couldn't show the recording",
         "No file manager answered. The recording is at:", recording.string()},
        {"help-unopened", [&] { Pelmaris::openHelpPage(QStringLiteral("https://pelmaris.app/help")); },
         "Pelmaris couldn't open its help page", "No web browser answered. The help is at:",
         "https://pelmaris.app/help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        c.ask();
        ASSERT_FALSE(HasFatalFailure());
        QMessageBox* alert = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (alert = alertNamed("unopened")) != nullptr; }))
            << "nothing said where it is";
        EXPECT_EQ(alert->windowTitle().toStdString(), "Pelmaris");
        EXPECT_EQ(alert->text().toStdString(), c.text);
        EXPECT_EQ(alert->informativeText().toStdString(), c.lead + "\n" + c.where);
        pumpUntil([] { return false; }, 300ms);  // let the alert paint before the picture is taken
        screenshot(c.picture);
        EXPECT_EQ(copyLastLine(alert), c.where);
        alert->close();
        ASSERT_TRUE(pumpUntil([&] { return alertNamed("unopened") == nullptr; }));
    }
}
