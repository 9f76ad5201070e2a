#include "host-app/ui/TrayMenu.hpp"

#include <algorithm>

#include <QAction>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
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

// An open menu grows to the right and down when a longer or another item appears in it; near
// the screen's edge (where a tray is) that would put part of it off the screen.
void keepOnScreen(QMenu* menu) {
    const auto* screen = menu->screen();
    if (screen == nullptr) {
        return;
    }
    const auto area = screen->availableGeometry();
    auto place = menu->geometry();
    if (place.right() > area.right()) {
        place.moveRight(area.right());
    }
    if (place.bottom() > area.bottom()) {
        place.moveBottom(area.bottom());
    }
    place.moveLeft(std::max(place.left(), area.left()));
    place.moveTop(std::max(place.top(), area.top()));
    if (place.topLeft() != menu->pos()) {
        menu->move(place.topLeft());
    }
}

}  // namespace

TrayMenu::TrayMenu(StateSource state, ActionHandler perform, QObject* parent)
    : QObject(parent), state_(std::move(state)), perform_(std::move(perform)), menu_(new QMenu()),
      icon_(new QSystemTrayIcon(this)) {
    connect(menu_, &QMenu::aboutToShow, this, [this] {
        optionHeld_ = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
        refresh();
    });
    connect(menu_, &QMenu::aboutToHide, this, [this] {
        optionHeld_ = false;
        // Not now: the item being chosen is triggered after the menu hides, and a new build
        // would delete it first.
        QTimer::singleShot(0, this, [this] { refresh(); });
    });
    // A disabled item may say why it cannot be chosen now.
    menu_->setToolTipsVisible(true);
    icon_->setContextMenu(menu_);
    // A left click opens the menu too, as a menu-bar item does.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            menu_->popup(QCursor::pos());
        }
    });
    // An open menu takes the keyboard, and a window of ours has it otherwise: the keys are
    // watched for the whole application.
    qApp->installEventFilter(this);
    refresh();
    icon_->show();
}

TrayMenu::~TrayMenu() {
    qApp->removeEventFilter(this);
    delete menu_;
    for (auto* submenu : submenus_) {
        delete submenu;
    }
}

namespace {

// At most this many average characters, and never more than half the screen: a long line (a
// key store's error names its folder and every item in it) would otherwise widen the whole menu
// past the screen's edge, where its end cannot be read.
constexpr int longestLine = 100;

int lineLimit(const QMenu* menu) {
    int limit = QFontMetrics(menu->font()).averageCharWidth() * longestLine;
    if (const auto* screen = menu->screen()) {
        limit = std::min(limit, screen->availableGeometry().width() / 2);
    }
    return limit;
}

// The title, cut with an ellipsis where it is longer than the menu's line.
QString elidedTitle(const MenuItem& item, const QMenu* menu) {
    auto title = QString::fromStdString(item.title);
    title.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return QFontMetrics(menu->font()).elidedText(title, Qt::ElideRight, lineLimit(menu));
}

QString shownText(const MenuItem& item, const QMenu* menu) {
    auto text = elidedTitle(item, menu);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    if (!item.shortcut.empty()) {
        // After a tab, the menu draws it in its shortcut column. It is not registered as a Qt
        // shortcut: the keys are handled in eventFilter, once, wherever they are pressed.
        text += QLatin1Char('\t') +
                QKeySequence(QString::fromStdString(item.shortcut)).toString(QKeySequence::NativeText);
    }
    return text;
}

// The item's own help, else the whole of a cut title; as a paragraph, so a long one wraps
// instead of running off the screen.
QString toolTipOf(const MenuItem& item, const QMenu* menu) {
    auto tip = QString::fromStdString(item.toolTip);
    if (tip.isEmpty()) {
        auto title = QString::fromStdString(item.title);
        title.replace(QLatin1Char('\t'), QLatin1Char(' '));
        if (elidedTitle(item, menu) != title) {
            tip = title;
        }
    }
    return tip.isEmpty() ? tip : QStringLiteral("<p>") + tip.toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace

void TrayMenu::refresh() {
    auto state = state_();
    state.optionHeld = optionHeld_;
    if (const auto symbol = menuIconSymbol(state); symbol != symbol_) {
        symbol_ = symbol;
        icon_->setIcon(iconFor(symbol));
    }
    const auto label = menuLabelText(state);
    const auto tip = label.empty() ? QStringLiteral("Pelmaris") : QStringLiteral("Pelmaris \u2014 ") + QString::fromStdString(label);
    if (icon_->toolTip() != tip) {
        icon_->setToolTip(tip);
    }
    auto items = buildMenu(state);
    if (built_ && sameShape(shown_, items)) {
        update(menu_, shown_, items);
        shown_ = std::move(items);
        if (menu_->isVisible()) {
            keepOnScreen(menu_);
        }
    } else if (!built_ || !menu_->isVisible()) {
        menu_->clear();
        for (auto* submenu : submenus_) {
            delete submenu;
        }
        submenus_.clear();
        build(menu_, items, {});
        shown_ = std::move(items);
        built_ = true;
    }
    // Otherwise the open menu keeps its items until it closes, when it is refreshed again.
}

void TrayMenu::build(QMenu* menu, const std::vector<MenuItem>& items, std::vector<int> path) {
    path.push_back(0);
    for (const auto& item : items) {
        QAction* action = nullptr;
        switch (item.kind) {
        case MenuItem::Kind::separator:
            action = menu->addSeparator();
            break;
        case MenuItem::Kind::text:
            action = menu->addAction(shownText(item, menu));
            action->setEnabled(false);
            break;
        case MenuItem::Kind::button:
            action = menu->addAction(shownText(item, menu));
            action->setEnabled(item.enabled);
            // The item is looked up when chosen, so an update in place needs no new connection.
            connect(action, &QAction::triggered, this, [this, path] { trigger(path); });
            break;
        case MenuItem::Kind::submenu: {
            auto* submenu = new QMenu(shownText(item, menu));
            submenus_.push_back(submenu);
            action = menu->addMenu(submenu);
            build(submenu, item.children, path);
            break;
        }
        }
        action->setVisible(item.visible);
        action->setToolTip(toolTipOf(item, menu));
        ++path.back();
    }
}

void TrayMenu::update(QMenu* menu, const std::vector<MenuItem>& shown, const std::vector<MenuItem>& items) {
    const auto actions = menu->actions();
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto* action = actions[static_cast<qsizetype>(i)];
        const auto& before = shown[i];
        const auto& now = items[i];
        if (before.title != now.title || before.shortcut != now.shortcut) {
            action->setText(shownText(now, menu));
        }
        if (now.kind == MenuItem::Kind::button && before.enabled != now.enabled) {
            action->setEnabled(now.enabled);
        }
        if (before.visible != now.visible) {
            action->setVisible(now.visible);
        }
        if (before.toolTip != now.toolTip || before.title != now.title) {
            action->setToolTip(toolTipOf(now, menu));
        }
        if (now.kind == MenuItem::Kind::submenu) {
            update(action->menu(), before.children, now.children);
        }
    }
}

void TrayMenu::trigger(const std::vector<int>& path) {
    const std::vector<MenuItem>* level = &shown_;
    const MenuItem* item = nullptr;
    for (int index : path) {
        if (index < 0 || static_cast<std::size_t>(index) >= level->size()) {
            return;
        }
        item = &(*level)[static_cast<std::size_t>(index)];
        level = &item->children;
    }
    if (item != nullptr && item->kind == MenuItem::Kind::button && item->enabled && item->visible) {
        perform_(item->action, item->argument);
    }
}

void TrayMenu::setOptionHeld(bool held) {
    if (optionHeld_ != held) {
        optionHeld_ = held;
        refresh();
    }
}

bool TrayMenu::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    if ((type != QEvent::KeyPress && type != QEvent::KeyRelease) || !watched->isWidgetType()) {
        return QObject::eventFilter(watched, event);
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Alt) {
        // Only an open menu shows it; a window's Alt is not the menu's business. The menu
        // itself never sees it: on its own it would close at Alt.
        if (menu_->isVisible()) {
            setOptionHeld(type == QEvent::KeyPress);
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
    if (type != QEvent::KeyPress || key->isAutoRepeat()) {
        return QObject::eventFilter(watched, event);
    }
    const QKeySequence pressed(key->keyCombination());
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const auto& item = shown_[i];
        if (item.shortcut.empty() || !item.visible || !item.enabled ||
            QKeySequence(QString::fromStdString(item.shortcut)) != pressed) {
            continue;
        }
        if (menu_->isVisible()) {
            menu_->close();
        }
        trigger({static_cast<int>(i)});
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace Pelmaris
