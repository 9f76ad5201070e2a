// The update check's answers to the user, on a real X desktop: each is an alert titled with the
// application's name (not the program file's), its texts from the feed shown as plain text.
// Pictures go to build/artefacts/.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>

#include "host-app/ui/UpdateDialogs.hpp"
#include "tests/host-app/ui/Desktop.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris::Testing;

class UpdateDialogsOnADesktop : public OnADesktop {};

TEST_F(UpdateDialogsOnADesktop, EveryAnswerIsAnAlertTitledPelmarisWithItsTextsPlain) {
    Pelmaris::UpdateDialogs dialogs;
    struct Case {
        const char* picture;
        std::function<void()> show;
        std::string text;
        std::string informative;
    };
    const std::vector<Case> cases = {
        {"update-available", [&] { dialogs.showAvailable({"0.3.0", "0.3 <b>beta</b>", "https://pelmaris.app/0.3"}); },
         "Pelmaris 0.3 <b>beta</b> is available", "Its page tells what is new and how to install it."},
        {"update-up-to-date", [&] { dialogs.showUpToDate("0.2.0"); }, "You're up to date",
         "Pelmaris 0.2.0 is the newest version."},
        {"update-failed", [&] { dialogs.showFailure("the feed server answered with status 404"); },
         "Pelmaris couldn't check for updates", "the feed server answered with status 404"},
    };
    for (const auto& c : cases) {
        c.show();
        QMessageBox* alert = nullptr;
        ASSERT_TRUE(pumpUntil([&] { return (alert = shownAlert()) != nullptr; })) << c.picture;
        EXPECT_EQ(alert->windowTitle().toStdString(), "Pelmaris") << c.picture;
        EXPECT_EQ(alert->textFormat(), Qt::PlainText) << c.picture;
        EXPECT_EQ(alert->text().toStdString(), c.text) << c.picture;
        EXPECT_EQ(alert->informativeText().toStdString(), c.informative) << c.picture;
        pumpUntil([] { return false; }, 300ms);
        screenshot(c.picture);
        alert->close();
        pumpUntil([&] { return QApplication::topLevelWidgets().indexOf(alert) == -1; }, 2s);
    }
}
