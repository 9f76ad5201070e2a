/*
 * Fills a window, a title above a column of permission rows, from what the two checks answer.
 * Showing it leads to refresh(), which calls rebuild() only when the answers differ from those
 * shown last; a timer repeats this until the window is hidden. rebuild() deletes the old rows and
 * makes new ones, so nothing may hold on to a row or its children across a refresh. shown_ records
 * the answers the present rows were built from.
 */
#include "host-app/ui/SetupWindow.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "host-app/ui/Symbols.hpp"

namespace Pelmaris {

namespace {

QLabel* plainLabel(const std::string& text, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

// The filled circle with a check (granted, green) or an exclamation mark (missing, orange), as
// tall as a line of the title font.
QLabel* mark(bool granted, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(drawSymbol(granted ? Symbol::checkmarkCircle : Symbol::exclamationCircle,
                                QFontMetrics(font).height(), parent));
    label->setObjectName(QStringLiteral("mark"));
    return label;
}

QFont titleFont(const QFont& base) {
    auto font = base;
    font.setBold(true);
    // Relative to the base font, so the title and the marks follow its size: 10 points become 14.
    font.setPointSizeF(font.pointSizeF() * 1.4);
    return font;
}

}  // namespace

SetupWindow::SetupWindow(MainScheduler& main, Checks checks, QWidget* parent)
    : QWidget(parent), checks_(std::move(checks)), ticks_(main) {
    setWindowTitle(QStringLiteral("Pelmaris Setup"));
    setObjectName(QStringLiteral("setup"));
    setFixedWidth(440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    // The window takes its size from the layout's size hint, so it grows or shrinks by itself when
    // rebuild() changes the rows.
    column->setSizeConstraint(QLayout::SetFixedSize);

    // Only the title is used here; the rows wait for the first refresh(), when the permissions
    // have been read.
    const auto content = buildSetup({});
    auto* title = plainLabel(content.title, this);
    title->setFont(titleFont(font()));
    column->addWidget(title);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(18);
    column->addLayout(rows_);
}

void SetupWindow::present() {
    show();
    raise();
    activateWindow();
}

void SetupWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The system is read only while someone can see the answer: afresh when the window comes up,
    // then once a second.
    refresh();
    ticks_.start(std::chrono::seconds(1), [this] { refresh(); });
}

void SetupWindow::hideEvent(QHideEvent* event) {
    ticks_.stop();
    QWidget::hideEvent(event);
}

void SetupWindow::refresh() {
    const SetupPermissions now{checks_.screenRecordingGranted(), checks_.accessibilityGranted()};
    // Before the first refresh shown_ is empty, which is unequal to any answer, so the rows are
    // built then. Equal answers later leave the widgets alone, so a button keeps its focus from
    // tick to tick.
    if (shown_ != now) {
        shown_ = now;
        rebuild(buildSetup(now));
    }
}

void SetupWindow::rebuild(const SetupContent& content) {
    // takeAt() hands over the item and returns null once the layout is empty. Deleting an item
    // does not delete its widget, so the row is deleted first, and its labels and button go with
    // it as children.
    while (auto* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& permission : content.rows) {
        auto* row = new QWidget(this);
        row->setObjectName(QString::fromStdString(permission.title));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->addWidget(mark(permission.granted, titleFont(font()), row), 0, Qt::AlignTop);
        auto* text = new QVBoxLayout;
        text->setSpacing(2);
        auto* title = plainLabel(permission.title, row);
        auto headline = title->font();
        headline.setBold(true);
        title->setFont(headline);
        text->addWidget(title);
        auto* detail = plainLabel(permission.detail, row);
        detail->setForegroundRole(QPalette::PlaceholderText);
        text->addWidget(detail);
        line->addLayout(text, 1);
        if (permission.button) {
            auto* button = new QPushButton(QString::fromStdString(permission.button->title), row);
            const auto reason = QString::fromStdString(permission.button->unavailableReason);
            // Title and reason are captured by value: content is a temporary made in refresh() and
            // is gone before a click.
            connect(button, &QPushButton::clicked, this, [this, title = QString::fromStdString(permission.title), reason] {
                // The box belongs to the window, not to the row, so a rebuild while it is open
                // does not delete it. open() returns at once, and the ticks go on behind it.
                auto* box = new QMessageBox(this);
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setWindowTitle(QStringLiteral("Pelmaris"));
                box->setTextFormat(Qt::PlainText);
                box->setIcon(QMessageBox::Information);
                box->setText(title);
                box->setInformativeText(reason);
                box->setObjectName(QStringLiteral("howToGrant"));
                box->open();
            });
            // As a paragraph, so the help wraps instead of running across the screen.
            button->setToolTip(QStringLiteral("<p>") + reason.toHtmlEscaped() + QStringLiteral("</p>"));
            button->setAccessibleDescription(reason);
            line->addWidget(button, 0, Qt::AlignTop);
        }
        rows_->addWidget(row);
        // Shown now rather than on the layout's next turn, so the first frame already has it.
        row->show();
    }
}

}  // namespace Pelmaris
