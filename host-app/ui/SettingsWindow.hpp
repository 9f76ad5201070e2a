#pragma once
// The settings window: a form over the host's preferences, the login item and the updater's
// automatic checks. Every control writes through at once; there is no apply step. A change that
// could not be saved says so on a line under its control. The Universal Control section is
// shown only where the platform has Universal Control. Escape and Ctrl+W close it.

#include <cstdint>
#include <memory>
#include <vector>

#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;

namespace Tessalink {
class SerialQueue;
}

namespace Pelmaris {

class HostSettings;
class LoginItem;
class Updater;

class SettingsWindow : public QWidget {
public:
    /// The three outlive the window. `canStreamHevc`: whether an HEVC encoder streams here; where
    /// none does, the codec picker shows HEVC as unavailable, with the reason. Main thread.
    SettingsWindow(HostSettings& settings, Updater& updater, LoginItem& loginItem, bool hasUniversalControl,
                   bool canStreamHevc, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    /// The bitrates the picker offers, in bits per second, in order.
    static constexpr std::int64_t bitrates[] = {10'000'000, 20'000'000, 30'000'000, 40'000'000};

protected:
    /// "Open at Login" is read afresh each time the window is shown: the entry may have been
    /// removed or added outside Pelmaris meanwhile.
    void showEvent(QShowEvent* event) override;
    /// Escape closes the window (Ctrl+W is a shortcut).
    void keyPressEvent(QKeyEvent* event) override;

private:
    void openAtLoginChanged(bool enabled);
    // After a change shown by `problem`'s control: checks (off the main thread, as the disk may
    // be slow) that it reached the disk, and shows or hides `problem`.
    void checkSaved(QLabel* problem);

    HostSettings& settings_;
    Updater& updater_;
    LoginItem& loginItem_;
    QComboBox* bitrate_;
    QComboBox* codec_;
    QCheckBox* openAtLogin_;
    QLabel* openAtLoginProblem_;
    std::vector<QLabel*> problems_;
    // Waits for the settings file's writes; its own thread, so the main thread never does.
    std::unique_ptr<Tessalink::SerialQueue> saves_;
};

}  // namespace Pelmaris
