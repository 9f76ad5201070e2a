// The setup window on a real X desktop: a missing permission shows the orange mark and a
// button whose help (shown by a real hover) and alert (a real click) say what grants it here; a grant shows
// within one second of the main scheduler's time, not before; closing the window by the window
// manager's key stops the reading. Pictures go to build/artefacts/.

#include <gtest/gtest.h>

#include <algorithm>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolTip>

#include "host-app/ui/SetupWindow.hpp"
#include "tests/host-app/ui/Desktop.hpp"
#include "tests/support/ManualScheduler.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris::Testing;

namespace {

// The texts shown, top to bottom.
std::vector<std::string> shownTexts(QWidget* window) {
    std::vector<std::pair<int, std::string>> found;
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && !label->text().isEmpty()) {
            found.emplace_back(label->mapTo(window, QPoint(0, 0)).y(), label->text().toStdString());
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [y, text] : found) {
        out.push_back(std::move(text));
    }
    return out;
}

QPushButton* buttonOf(QWidget* window, const char* row) {
    auto* widget = window->findChild<QWidget*>(QString::fromUtf8(row));
    return widget != nullptr ? widget->findChild<QPushButton*>() : nullptr;
}

enum class Mark { green, orange, other };

// The colour of the row's mark, read from its picture beside the glyph.
Mark markOf(QWidget* window, const char* row) {
    auto* widget = window->findChild<QWidget*>(QString::fromUtf8(row));
    auto* label = widget != nullptr ? widget->findChild<QLabel*>("mark") : nullptr;
    if (label == nullptr) {
        return Mark::other;
    }
    const auto image = label->pixmap().toImage();
    const auto colour = image.pixelColor(image.width() * 15 / 100, image.height() / 2);
    if (colour == QColor(0x34, 0xC7, 0x59)) {
        return Mark::green;
    }
    return colour == QColor(0xFF, 0x95, 0x00) ? Mark::orange : Mark::other;
}

// Clicks the window at `spot` (where a click does nothing), then rests the pointer on `widget`
// until `happened` holds. Help shows only in the active window, and the window manager may not
// have taken the window yet when it first asks to be activated, or may still be placing it
// when the pointer first arrives.
bool hoverUntil(QWidget* spot, QWidget* widget, const std::function<bool()>& happened) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const auto click = spot->mapToGlobal(spot->rect().center());
        xdotool({"mousemove", std::to_string(click.x()), std::to_string(click.y()), "click", "1"});
        pumpUntil([&] { return widget->window()->isActiveWindow(); }, 3s);
        const auto centre = widget->mapToGlobal(widget->rect().center());
        xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y())});
        if (pumpUntil(happened, 3s)) {
            return true;
        }
    }
    return false;
}

// The two rows, by the names they have on X.
const char* const screenRow = "Seeing the screen";
const char* const inputRow = "Posting input (the X server's XTEST extension)";

const std::string accessibilityReason =
    "No settings page grants this here: Pelmaris controls this computer through the X server's XTEST extension, "
    "which this server does not offer. Turn XTEST on in the X server's configuration and restart the session.";

}  // namespace

class SetupWindowOnADesktop : public OnADesktop {};

TEST_F(SetupWindowOnADesktop, AMissingPermissionOffersItsReasonAndAGrantShowsWithinASecond) {
    ManualScheduler main;
    bool screen = true;
    bool accessibility = false;
    int reads = 0;
    Pelmaris::SetupWindow window(main, {[&] {
                                            ++reads;
                                            return screen;
                                        },
                                        [&] { return accessibility; }});
    window.present();
    const std::vector<std::string> texts{"Pelmaris needs two permissions", screenRow,
                                         "Shows this computer's screen on the iPad.", inputRow,
                                         "Lets the iPad's keyboard, mouse and touch control this computer."};
    // Until the window is laid out, every text sits at the top.
    EXPECT_TRUE(pumpUntil([&] { return window.isVisible() && shownTexts(&window) == texts; }))
        << testing::PrintToString(shownTexts(&window));
    EXPECT_EQ(markOf(&window, screenRow), Mark::green);
    EXPECT_EQ(buttonOf(&window, screenRow), nullptr) << "a granted permission has no button";
    EXPECT_EQ(markOf(&window, inputRow), Mark::orange);
    auto* open = buttonOf(&window, inputRow);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text().toStdString(), "How to Grant…");

    // A real pointer resting on the button brings up what grants it.
    auto* title = window.findChildren<QLabel*>().first();
    ASSERT_TRUE(hoverUntil(title, open, [] { return QToolTip::isVisible(); }));
    EXPECT_EQ(QToolTip::text().toStdString(), "<p>" + accessibilityReason + "</p>");
    pumpUntil([] { return false; }, 500ms);  // the help fades in
    screenshot("setup-missing");
    // Chosen, it says the same in an alert.
    QMessageBox* alert = nullptr;
    for (int attempt = 0; attempt < 5 && alert == nullptr; ++attempt) {
        const auto centre = open->mapToGlobal(open->rect().center());
        xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"});
        pumpUntil([&] { return (alert = window.findChild<QMessageBox*>("howToGrant")) != nullptr && alert->isVisible(); }, 3s);
    }
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->windowTitle().toStdString(), "Pelmaris");
    EXPECT_EQ(alert->text().toStdString(), inputRow);
    EXPECT_EQ(alert->informativeText().toStdString(), accessibilityReason);
    pumpUntil([] { return false; }, 300ms);
    screenshot("setup-how-to-grant");
    alert->close();
    xdotool({"mousemove", "0", "0"});

    accessibility = true;
    main.advanceBy(999ms);
    pumpUntil([] { return false; }, 50ms);
    EXPECT_EQ(markOf(&window, inputRow), Mark::orange) << "the system is read once a second, not sooner";
    main.advanceBy(1ms);
    ASSERT_TRUE(pumpUntil([&] { return markOf(&window, inputRow) == Mark::green; }));
    EXPECT_EQ(buttonOf(&window, inputRow), nullptr);
    pumpUntil([] { return false; }, 200ms);
    screenshot("setup-granted");

    screen = false;
    main.advanceBy(1s);
    ASSERT_TRUE(pumpUntil([&] { return markOf(&window, screenRow) == Mark::orange; }))
        << "a permission lost shows too";
    ASSERT_NE(buttonOf(&window, screenRow), nullptr);

    // Closed the way a user closes it: the window manager's key, through the real keyboard.
    window.activateWindow();
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }));
    xdotool({"key", "alt+F4"});
    ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
    EXPECT_EQ(main.pendingTimers(), 0);
    const int readsWhenClosed = reads;
    main.advanceBy(5s);
    EXPECT_EQ(reads, readsWhenClosed) << "nothing is read while nobody sees it";

    screen = true;
    window.present();
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));
    EXPECT_EQ(markOf(&window, screenRow), Mark::green) << "shown again, it reads the system at once";
    window.close();
}
