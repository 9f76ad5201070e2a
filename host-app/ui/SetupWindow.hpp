#pragma once
// The "Pelmaris Setup" window: whether the two permissions the host needs are granted, read
// afresh from the system once a second while the window is shown, so a grant shows within a
// second. A projection of `buildSetup`; the refresh runs on the main scheduler, so tests move
// its time by hand.

#include <functional>
#include <optional>

#include <QWidget>

#include "host-app/app/SetupModel.hpp"
#include "host-app/base/RepeatingTimer.hpp"

class QVBoxLayout;

namespace Pelmaris {

class SetupWindow : public QWidget {
public:
    /// How the window reads the two permissions (on X: a display server answers; it offers
    /// XTEST). Called on the main thread, once a second while the window is shown; they must
    /// not prompt.
    struct Checks {
        std::function<bool()> screenRecordingGranted;
        std::function<bool()> accessibilityGranted;
    };

    /// `main` outlives the window. Main thread.
    SetupWindow(MainScheduler& main, Checks checks, QWidget* parent = nullptr);

    /// Shows the window with the permissions as they are now, or brings it to the front when it
    /// is shown already. Main thread.
    void present();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();
    void rebuild(const SetupContent& content);

    Checks checks_;
    RepeatingTimer ticks_;
    QVBoxLayout* rows_;
    std::optional<SetupPermissions> shown_;
};

}  // namespace Pelmaris
