#pragma once
// The settings window: a form over the host's preferences, the login item and the updater's
// automatic checks. Every control writes through at once; there is no apply step.

#include <cstdint>

#include <QWidget>

class QCheckBox;
class QComboBox;

namespace Pelmaris {

class HostSettings;
class LoginItem;
class Updater;

class SettingsWindow : public QWidget {
public:
    /// The three outlive the window. Main thread.
    SettingsWindow(HostSettings& settings, Updater& updater, LoginItem& loginItem, QWidget* parent = nullptr);

    /// The bitrates the picker offers, in bits per second, in order.
    static constexpr std::int64_t bitrates[] = {10'000'000, 20'000'000, 30'000'000, 40'000'000};

private:
    void openAtLoginChanged(bool enabled);

    HostSettings& settings_;
    Updater& updater_;
    LoginItem& loginItem_;
    QComboBox* bitrate_;
    QComboBox* codec_;
    QCheckBox* openAtLogin_;
};

}  // namespace Pelmaris
