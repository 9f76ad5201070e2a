// The settings window on a real X desktop: real clicks write through to the settings store at
// once; a stored bitrate that is none of the picker's entries stays as it is; a login item that
// cannot be written leaves the switch off and says so under it; each failure line stays until
// its control's value is saved; Escape and Ctrl+W close it.

#include <gtest/gtest.h>

#include <fstream>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QStandardItemModel>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Settings/UserDefaults.hpp"
#include "host-app/app/LoginItem.hpp"
#include "host-app/settings/HostSettings.hpp"
#include "host-app/ui/SettingsWindow.hpp"
#include "host-app/update/Updater.hpp"
#include "tests/host-app/ui/Desktop.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/TempFolder.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris::Testing;

namespace {

struct NoFeed final : Pelmaris::UpdateFeedFetcher, Pelmaris::UpdatePresenter, Pelmaris::UpdaterStore {
    bool automatic = true;
    void fetch(const std::string&, std::function<void(std::expected<std::string, std::string>)>) override {}
    void showAvailable(const Pelmaris::UpdateRelease&) override {}
    void showUpToDate(const std::string&) override {}
    void showFailure(const std::string&) override {}
    std::optional<std::string> feedOverride() override { return std::nullopt; }
    bool checksAutomatically() override { return automatic; }
    void setChecksAutomatically(bool on) override { automatic = on; }
    std::optional<std::chrono::system_clock::time_point> lastCheck() override { return std::nullopt; }
    void setLastCheck(std::chrono::system_clock::time_point) override {}
};

// Clicks the box until `happened` holds: under load the window manager may still be placing
// the window when the first click arrives, and that click then lands elsewhere.
bool clickUntil(QWidget* widget, const std::function<bool()>& happened) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        widget->window()->activateWindow();
        pumpUntil([&] { return widget->window()->isActiveWindow(); }, 3s);
        // On the box itself: a check box spans its row but only its box and label take clicks.
        const auto centre = widget->mapToGlobal(QPoint(8, widget->height() / 2));
        xdotool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y()), "click", "1"});
        if (pumpUntil(happened, 3s)) {
            return true;
        }
    }
    return false;
}

// The texts of the failure lines shown, top to bottom.
std::vector<std::string> problemsShown(QWidget* window) {
    std::vector<std::string> shown;
    for (auto* label : window->findChildren<QLabel*>("problem")) {
        if (label->isVisible()) {
            shown.push_back(label->text().toStdString());
        }
    }
    return shown;
}

// The failure line right under `control`; null when none is shown there.
QLabel* problemUnder(QWidget* window, QWidget* control) {
    for (auto* label : window->findChildren<QLabel*>("problem")) {
        const int below =
            label->mapTo(window, QPoint(0, 0)).y() - control->mapTo(window, QPoint(0, control->height())).y();
        if (label->isVisible() && below >= 0 && below < control->height()) {
            return label;
        }
    }
    return nullptr;
}

// Whether a label showing exactly `text` is visible.
bool shownText(QWidget* window, const QString& text) {
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && label->text() == text) {
            return true;
        }
    }
    return false;
}

QCheckBox* checkBox(QWidget* window, const std::string& text) {
    for (auto* box : window->findChildren<QCheckBox*>()) {
        if (box->text().toStdString() == text) {
            return box;
        }
    }
    return nullptr;
}

}  // namespace

class SettingsWindowOnADesktop : public OnADesktop {};

TEST_F(SettingsWindowOnADesktop, ClicksWriteThroughAndAFailedLoginItemLeavesTheSwitchOff) {
    Tessalink::Testing::TempFolder folder;
    auto storage = std::make_shared<Tessalink::SerialQueue>("com.quarrywren.Pelmaris.storage");
    auto defaults = Tessalink::UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder.path(), storage);
    defaults->setInteger("maxBitrate", 25'000'000);
    Pelmaris::HostSettings settings(defaults);
    ManualScheduler main;
    NoFeed feed;
    auto updater = Pelmaris::Updater::make(main, feed, feed, feed,
                                           {"https://feed.example/appcast.xml", "0.1.0",
                                            [] { return std::chrono::system_clock::now(); }});
    // A file where the autostart folder should be: registering must fail.
    std::ofstream(folder.path() / "autostart") << "not a folder";
    Pelmaris::LoginItem loginItem(folder.path() / "autostart", {"/usr/bin/pelmaris-host"});

    Pelmaris::SettingsWindow window(settings, *updater, loginItem, false, false);
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));
    pumpUntil([] { return false; }, 300ms);
    screenshot("settings");

    auto* pickers = window.findChildren<QComboBox*>().first();
    EXPECT_EQ(pickers->currentIndex(), -1) << "25 Mbps is none of the entries: none is marked";
    EXPECT_EQ(settings.maxBitrate().get(), 25'000'000) << "and the stored value is used unchanged";
    std::vector<std::string> entries;
    for (int i = 0; i < pickers->count(); ++i) {
        entries.push_back(pickers->itemText(i).toStdString());
    }
    EXPECT_EQ(entries, (std::vector<std::string>{"10 Mbps", "20 Mbps", "30 Mbps", "40 Mbps"}));
    EXPECT_EQ(pickers->placeholderText().toStdString(), "25 Mbps") << "the picker still shows the value";
    // Each picker is wide enough for its longest entry.
    for (auto* picker : window.findChildren<QComboBox*>()) {
        EXPECT_GE(picker->width(), picker->sizeHint().width()) << picker->currentText().toStdString();
    }
    // No HEVC encoder streams here: HEVC is shown, greyed, and the reason is said under the picker.
    auto* codec = window.findChildren<QComboBox*>().at(1);
    std::vector<std::pair<std::string, bool>> codecs;
    auto* codecItems = qobject_cast<QStandardItemModel*>(codec->model());
    ASSERT_NE(codecItems, nullptr);
    for (int i = 0; i < codec->count(); ++i) {
        codecs.emplace_back(codec->itemText(i).toStdString(), codecItems->item(i)->isEnabled());
    }
    EXPECT_EQ(codecs, (std::vector<std::pair<std::string, bool>>{
                          {"Automatic (HEVC, else H.264)", true}, {"HEVC (unavailable)", false}, {"H.264", true}}));
    EXPECT_TRUE(shownText(&window, "HEVC is unavailable: no hardware HEVC encoder works on this computer, and "
                                   "software HEVC can't keep up in real time."));
    // This platform has no Universal Control: no switch for it.
    EXPECT_EQ(checkBox(&window, "Pause Universal Control while an iPad is connected"), nullptr);

    auto* share = checkBox(&window, "Share clipboard with the iPad");
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(settings.shareClipboard().get());
    ASSERT_TRUE(clickUntil(share, [&] { return !settings.shareClipboard().get(); }));
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_FALSE(Tessalink::UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder.path(), storage)->boolForKey("shareClipboard"));

    auto* updates = checkBox(&window, "Check for updates automatically");
    ASSERT_NE(updates, nullptr);
    EXPECT_TRUE(updates->isEnabled() && updates->isChecked()) << "a feed is set";
    ASSERT_TRUE(clickUntil(updates, [&] { return !feed.automatic; }));

    Tessalink::Testing::LogCapture log;
    auto* login = checkBox(&window, "Open at Login");
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(clickUntil(login, [&] { return log.containsFragment("Login item change failed: "); }));
    pumpUntil([] { return false; }, 200ms);
    EXPECT_FALSE(login->isChecked()) << "the switch ends showing the real state";
    // Putting the switch back is no new change: the failure stays said under it.
    auto* line = problemUnder(&window, login);
    ASSERT_NE(line, nullptr) << "the failure is shown under the switch";
    EXPECT_TRUE(line->text().startsWith("Couldn't change Open at Login: ")) << line->text().toStdString();
    EXPECT_EQ(problemsShown(&window).size(), 1u);
    screenshot("settings-failed-login-item");
}

// A change the settings file cannot take is said under its control, not only logged; "Open at
// Login" follows the autostart entry each time the window is shown, however it changed.
TEST_F(SettingsWindowOnADesktop, AFailedSaveIsShownUnderItsControlAndOpenAtLoginIsReadAtEachShowing) {
    Tessalink::Testing::TempFolder folder;
    auto storage = std::make_shared<Tessalink::SerialQueue>("com.quarrywren.Pelmaris.storage");
    // A file where the settings folder should be: every save fails.
    std::ofstream(folder.path() / "config") << "not a folder";
    auto defaults = Tessalink::UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder.path() / "config", storage);
    Pelmaris::HostSettings settings(defaults);
    ManualScheduler main;
    NoFeed feed;
    auto updater = Pelmaris::Updater::make(main, feed, feed, feed, {"", "0.1.0", [] { return std::chrono::system_clock::now(); }});
    Pelmaris::LoginItem loginItem(folder.path() / "autostart", {"/usr/bin/pelmaris-host"});
    ASSERT_TRUE(loginItem.setOpenAtLogin(true).has_value());

    Pelmaris::SettingsWindow window(settings, *updater, loginItem, false, true);
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));
    auto* login = checkBox(&window, "Open at Login");
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(login->isChecked());
    auto problems = [&] { return problemsShown(&window); };
    EXPECT_TRUE(problems().empty());

    // No feed is set: the switch promises no checks, and the window says why.
    auto* updates = checkBox(&window, "Check for updates automatically");
    ASSERT_NE(updates, nullptr);
    EXPECT_FALSE(updates->isEnabled());
    EXPECT_FALSE(updates->isChecked());
    EXPECT_TRUE(feed.automatic) << "the stored choice is kept for when a feed is set";
    EXPECT_TRUE(shownText(&window, "No update feed is set, so Pelmaris doesn't check for updates."));
    // Where an HEVC encoder streams, every codec is offered as it is.
    auto* codec = window.findChildren<QComboBox*>().at(1);
    auto* codecItems = qobject_cast<QStandardItemModel*>(codec->model());
    ASSERT_NE(codecItems, nullptr);
    EXPECT_EQ(codec->itemText(1).toStdString(), "HEVC");
    EXPECT_TRUE(codecItems->item(1)->isEnabled());
    EXPECT_FALSE(shownText(&window, "HEVC is unavailable: no hardware HEVC encoder works on this computer, and "
                                    "software HEVC can't keep up in real time."));

    auto* share = checkBox(&window, "Share clipboard with the iPad");
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(clickUntil(share, [&] { return !problems().empty(); }));
    EXPECT_EQ(problems(), std::vector<std::string>{"Couldn't save this change to " + defaults->file().string() +
                                                   ". It lasts only until Pelmaris quits."});
    const auto unsaved = "Couldn't save this change to " + defaults->file().string() + ". It lasts only until Pelmaris quits.";
    // The line sits right under the switch that did not stick.
    EXPECT_NE(problemUnder(&window, share), nullptr);

    // A second change that cannot be saved either leaves the first one's line where it is.
    auto* cursor = checkBox(&window, "Show this computer's pointer in the stream");
    ASSERT_NE(cursor, nullptr);
    ASSERT_TRUE(clickUntil(cursor, [&] { return problems().size() == 2; }));
    EXPECT_EQ(problems(), (std::vector<std::string>{unsaved, unsaved}));
    EXPECT_NE(problemUnder(&window, share), nullptr);
    EXPECT_NE(problemUnder(&window, cursor), nullptr);
    pumpUntil([] { return false; }, 200ms);
    screenshot("settings-failed-save");

    // Once a save succeeds it carries both changes: both lines go.
    std::filesystem::remove(folder.path() / "config");
    ASSERT_TRUE(clickUntil(cursor, [&] { return problems().empty(); }));
    auto reread = Tessalink::UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder.path() / "config", storage);
    EXPECT_FALSE(reread->boolForKey("shareClipboard"));
    EXPECT_TRUE(reread->boolForKey("showsCursor"));

    // The entry goes behind the window's back; the next showing says so.
    window.hide();
    std::filesystem::remove(loginItem.path());
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible(); }));
    EXPECT_FALSE(login->isChecked());
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "autostart")) << "showing the window changes nothing";
    EXPECT_FALSE(std::filesystem::exists(loginItem.path())) << "showing the window writes no entry";
}

// Escape and Ctrl+W, pressed on the real keyboard, close the window; Escape in an open picker
// closes only the picker. Each case starts from the window shown and active again.
TEST_F(SettingsWindowOnADesktop, EscapeAndCtrlWCloseTheWindowAndEscapeInAnOpenPickerClosesOnlyThePicker) {
    Tessalink::Testing::TempFolder folder;
    auto storage = std::make_shared<Tessalink::SerialQueue>("com.quarrywren.Pelmaris.storage");
    auto defaults = Tessalink::UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder.path(), storage);
    Pelmaris::HostSettings settings(defaults);
    ManualScheduler main;
    NoFeed feed;
    auto updater = Pelmaris::Updater::make(main, feed, feed, feed, {"", "0.1.0", [] { return std::chrono::system_clock::now(); }});
    Pelmaris::LoginItem loginItem(folder.path() / "autostart", {"/usr/bin/pelmaris-host"});
    Pelmaris::SettingsWindow window(settings, *updater, loginItem, false, false);
    auto* picker = window.findChildren<QComboBox*>().first();

    struct Case {
        const char* keys;
        bool pickerOpen;
        bool windowCloses;
    };
    const std::vector<Case> cases = {
        {"Escape", false, true},
        {"ctrl+w", false, true},
        {"Escape", true, false},
    };
    for (const auto& c : cases) {
        const auto name = std::string(c.keys) + (c.pickerOpen ? " in an open picker" : "");
        window.show();
        window.raise();
        window.activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); })) << name;
        if (c.pickerOpen) {
            ASSERT_TRUE(clickUntil(picker, [&] { return picker->view()->isVisible(); })) << name;
            // Keys reach the open picker once it has taken the keyboard: it moves its mark on Down.
            const auto marked = picker->view()->currentIndex().row();
            xdotool({"key", "Down"});
            ASSERT_TRUE(pumpUntil([&] { return picker->view()->currentIndex().row() != marked; })) << name;
        }
        xdotool({"key", "--clearmodifiers", c.keys});
        if (c.windowCloses) {
            EXPECT_TRUE(pumpUntil([&] { return !window.isVisible(); })) << name;
            continue;
        }
        // The picker closes on the key; any shortcut of the window would have acted on it by then.
        ASSERT_TRUE(pumpUntil([&] { return !picker->view()->isVisible(); })) << name;
        EXPECT_TRUE(window.isVisible()) << name;
        screenshot("settings-escape-in-picker");
    }
    window.close();
}
