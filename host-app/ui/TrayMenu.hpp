#pragma once
// The tray icon and its menu: a projection of the menu model. The whole menu is rebuilt from
// the host's state whenever that state changes and each time the menu opens, so the widgets
// hold nothing of their own. Peer-supplied names are shown as plain text.

#include <functional>
#include <string>

#include <QObject>

#include "host-app/MenuModel.hpp"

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

    /// Rebuilds the icon, the tooltip and the menu from the current state. Main thread.
    void refresh();

    QMenu* menu() const { return menu_; }
    QSystemTrayIcon* icon() const { return icon_; }

    /// `text` as a menu item shows it literally: '&' doubled (it would mark a mnemonic), a tab
    /// (which would start a shortcut column) turned into a space.
    static QString literalItemText(const std::string& text);

private:
    void rebuild(QMenu* menu, const std::vector<MenuItem>& items);

    StateSource state_;
    ActionHandler perform_;
    QMenu* menu_;
    QSystemTrayIcon* icon_;
    bool optionHeld_ = false;
};

}  // namespace Pelmaris
