/*
 * Shows the outcome of an update check in a message box: a new release, none, or a failure. Each
 * box comes from plainBox(), is shown without waiting for an answer and deletes itself when
 * closed, so no pointer to it is kept. Only the box for a new release acts on a click, by handing
 * the page's address to openOnDesktop().
 */
#include "host-app/ui/UpdateDialogs.hpp"

#include <QMessageBox>
#include <QPushButton>

#include "host-app/ui/DesktopOpener.hpp"

namespace Pelmaris {

namespace {

// Feed texts are shown as they are, never interpreted as markup. Titled as every alert of ours
// is, with the application's name (Qt would name the program file).
QMessageBox* plainBox(const QString& text, const QString& informative) {
    auto* box = new QMessageBox();
    // The box has no parent to own it, so closing is what frees it; a caller has to show each box
    // it asks for.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(QStringLiteral("Pelmaris"));
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setInformativeText(informative);
    return box;
}

}  // namespace

void UpdateDialogs::showAvailable(const UpdateRelease& release) {
    auto* box = plainBox(QStringLiteral("Pelmaris %1 is available").arg(QString::fromStdString(release.displayVersion)),
                         QStringLiteral("Its page tells what is new and how to install it."));
    QPushButton* open = nullptr;
    if (!release.pageURL.empty()) {
        open = box->addButton(QStringLiteral("Open Page"), QMessageBox::AcceptRole);
    }
    box->addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    const auto url = QString::fromStdString(release.pageURL);
    // The address is copied, as release may be gone by the time of the click. Without a page, open
    // stays null and Later is the only button.
    QObject::connect(box, &QMessageBox::buttonClicked, box, [open, url](QAbstractButton* clicked) {
        if (open != nullptr && clicked == open) {
            openOnDesktop(url, {QStringLiteral("Pelmaris couldn't open the update's page"),
                                QStringLiteral("No web browser answered. The page is at:"), url});
        }
    });
    box->show();
}

void UpdateDialogs::showUpToDate(const std::string& runningVersion) {
    plainBox(QStringLiteral("You're up to date"),
             QStringLiteral("Pelmaris %1 is the newest version.").arg(QString::fromStdString(runningVersion)))
        ->show();
}

void UpdateDialogs::showFailure(const std::string& description) {
    plainBox(QStringLiteral("Pelmaris couldn't check for updates"), QString::fromStdString(description))->show();
}

}  // namespace Pelmaris
