#pragma once
// The tray icon and its menu: a projection of the menu model. The menu follows the host's state
// in place, also while it is open (texts, enabled and shown items, the round-trip line, the
// device submenus); it is built anew only when its shape changes, and then only while closed,
// since replacing the items of an open menu closes it. The icon is set only when its symbol
// changes: setting it redraws the tray, and a redrawn screen is a new video frame for a tablet.
// Peer-supplied names are shown as plain text: '&' doubled (it would mark a mnemonic), a tab
// (which would start a shortcut column) turned into a space. A line longer than a menu line may
// be (an error that names a folder and every file in it) is cut with an ellipsis, and the whole
// of it is the item's tool tip, shown when the pointer rests on it.
//
// Alt plays the Option key's part: held while the menu is open, it shows the debug-capture
// item. The menu's own shortcuts ("Ctrl+," and "Ctrl+Q") work while it is open and in every
// window of the application.

#include <functional>
#include <string>
#include <vector>

#include <QObject>

#include "host-app/app/MenuModel.hpp"

class QMenu;
class QSystemTrayIcon;

namespace Pelmaris {

class TrayMenu : public QObject {
public:
    using StateSource = std::function<MenuState()>;
    using ActionHandler = std::function<void(MenuAction, const std::string& argument)>;

    /// Main thread.
    TrayMenu(StateSource state, ActionHandler perform, QObject* parent = nullptr);
    ~TrayMenu() override;

    /// Brings the icon, the tooltip and the menu in line with the current state. Main thread.
    void refresh();

    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* icon() const { return icon_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build(QMenu* menu, const std::vector<MenuItem>& items, std::vector<int> path);
    void update(QMenu* menu, const std::vector<MenuItem>& shown, const std::vector<MenuItem>& items);
    void trigger(const std::vector<int>& path);
    void setOptionHeld(bool held);

    StateSource state_;
    ActionHandler perform_;
    QMenu* menu_;
    QSystemTrayIcon* icon_;
    /// The items the menu shows now, in its shape.
    std::vector<MenuItem> shown_;
    /// The submenus of the current build, deleted with it (the menu's clear() leaves them).
    std::vector<QMenu*> submenus_;
    std::string symbol_;
    bool built_ = false;
    /// The shape changed while the menu was open: build anew once it closes.
    bool rebuildWhenClosed_ = false;
    bool optionHeld_ = false;
};

}  // namespace Pelmaris
