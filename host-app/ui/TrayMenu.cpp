#include "host-app/ui/TrayMenu.hpp"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

namespace Pelmaris {

namespace {

QIcon iconFor(const std::string& symbol) {
    auto* style = QApplication::style();
    if (symbol == "dot.radiowaves.left.and.right") {
        return style->standardIcon(QStyle::SP_DriveNetIcon);
    }
    if (symbol == "exclamationmark.triangle") {
        return style->standardIcon(QStyle::SP_MessageBoxCritical);
    }
    if (symbol == "display.trianglebadge.exclamationmark") {
        return style->standardIcon(QStyle::SP_MessageBoxWarning);
    }
    return style->standardIcon(QStyle::SP_ComputerIcon);
}

}  // namespace

QString TrayMenu::literalItemText(const std::string& text) {
    auto shown = QString::fromStdString(text);
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    shown.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return shown;
}

TrayMenu::TrayMenu(StateSource state, ActionHandler perform, QObject* parent)
    : QObject(parent), state_(std::move(state)), perform_(std::move(perform)), menu_(new QMenu()),
      icon_(new QSystemTrayIcon(this)) {
    // Alt is this menu's option key: held while the menu opens, it reveals the debug-capture
    // item.
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        optionHeld_ = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
        refresh();
    });
    connect(menu_, &QMenu::aboutToHide, this, [this] { optionHeld_ = false; });
    icon_->setContextMenu(menu_);
    // A left click opens the menu too, as a menu-bar item does.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            menu_->popup(QCursor::pos());
        }
    });
    refresh();
    icon_->show();
}

TrayMenu::~TrayMenu() { delete menu_; }

void TrayMenu::refresh() {
    auto state = state_();
    state.optionHeld = optionHeld_;
    icon_->setIcon(iconFor(menuIconSymbol(state)));
    const auto label = menuLabelText(state);
    icon_->setToolTip(label.empty() ? QStringLiteral("Pelmaris")
                                    : QStringLiteral("Pelmaris \u2014 ") + QString::fromStdString(label));
    rebuild(menu_, buildMenu(state));
}

void TrayMenu::rebuild(QMenu* menu, const std::vector<MenuItem>& items) {
    menu->clear();
    for (const auto& item : items) {
        switch (item.kind) {
        case MenuItem::Kind::separator:
            menu->addSeparator();
            break;
        case MenuItem::Kind::text: {
            auto* action = menu->addAction(literalItemText(item.title));
            action->setEnabled(false);
            break;
        }
        case MenuItem::Kind::button: {
            auto* action = menu->addAction(literalItemText(item.title));
            action->setEnabled(item.enabled);
            if (!item.shortcut.empty()) {
                action->setShortcut(QKeySequence(QString::fromStdString(item.shortcut)));
            }
            connect(action, &QAction::triggered, this,
                    [this, what = item.action, argument = item.argument] { perform_(what, argument); });
            break;
        }
        case MenuItem::Kind::submenu: {
            auto* submenu = menu->addMenu(literalItemText(item.title));
            rebuild(submenu, item.children);
            break;
        }
        }
    }
}

}  // namespace Pelmaris
