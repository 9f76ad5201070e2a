#include "host-app/ui/SettingsWindow.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "host-app/HostSettings.hpp"
#include "host-app/LoginItem.hpp"
#include "host-app/Updater.hpp"

namespace Pelmaris {

namespace {

QLabel* note(const char* text, QWidget* parent) {
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    auto font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

QFormLayout* section(const char* title, QVBoxLayout* column, QWidget* parent) {
    auto* box = new QGroupBox(QString::fromUtf8(title), parent);
    auto* form = new QFormLayout(box);
    column->addWidget(box);
    return form;
}

QCheckBox* toggle(const char* text, bool on, QWidget* parent) {
    auto* box = new QCheckBox(QString::fromUtf8(text), parent);
    box->setChecked(on);
    return box;
}

}  // namespace

SettingsWindow::SettingsWindow(HostSettings& settings, Updater& updater, LoginItem& loginItem, QWidget* parent)
    : QWidget(parent), settings_(settings), updater_(updater), loginItem_(loginItem) {
    setWindowTitle(QStringLiteral("Pelmaris Settings"));
    setObjectName(QStringLiteral("settings"));
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);

    auto* stream = section("Stream", column, this);
    bitrate_ = new QComboBox(this);
    for (auto bps : bitrates) {
        bitrate_->addItem(QStringLiteral("%1 Mbps").arg(bps / 1'000'000), QVariant::fromValue<qlonglong>(bps));
    }
    // A stored value that is none of the entries is kept as it is; the picker then marks none.
    bitrate_->setCurrentIndex(bitrate_->findData(QVariant::fromValue<qlonglong>(settings_.maxBitrate().get())));
    connect(bitrate_, &QComboBox::activated, this,
            [this](int index) { settings_.setMaxBitrate(bitrate_->itemData(index).toLongLong()); });
    stream->addRow(QStringLiteral("Maximum bitrate on the local network"), bitrate_);
    codec_ = new QComboBox(this);
    for (auto preference : allCodecPreferences) {
        codec_->addItem(QString::fromUtf8(label(preference).data(), static_cast<int>(label(preference).size())));
    }
    codec_->setCurrentIndex(static_cast<int>(settings_.codec().get()));
    connect(codec_, &QComboBox::activated, this,
            [this](int index) { settings_.setCodec(allCodecPreferences[static_cast<std::size_t>(index)]); });
    stream->addRow(QStringLiteral("Codec"), codec_);
    auto* cursor = toggle("Show the Mac's pointer in the stream", settings_.showsCursor().get(), this);
    connect(cursor, &QCheckBox::toggled, this, [this](bool on) { settings_.setShowsCursor(on); });
    stream->addRow(cursor);
    stream->addRow(note("Remote connections (Tailscale, cellular) use a lower ceiling set by the iPad. Changes apply "
                        "to the next stream.",
                        this));

    auto* clipboard = section("Clipboard", column, this);
    auto* share = toggle("Share clipboard with the iPad", settings_.shareClipboard().get(), this);
    connect(share, &QCheckBox::toggled, this, [this](bool on) { settings_.setShareClipboard(on); });
    clipboard->addRow(share);
    clipboard->addRow(note("Text and images copied on either device can be pasted on the other. Passwords copied from "
                           "password managers are never shared.",
                           this));

    auto* universal = section("Universal Control", column, this);
    auto* pause = toggle("Pause Universal Control while an iPad is connected", settings_.pausesUniversalControl().get(), this);
    connect(pause, &QCheckBox::toggled, this, [this](bool on) { settings_.setPausesUniversalControl(on); });
    universal->addRow(pause);
    universal->addRow(note("Universal Control can move this Mac's pointer to your iPad at a screen edge, where it "
                           "can't be seen during a Pelmaris session. Pelmaris turns it off while connected and back on "
                           "afterwards, only if it was on.",
                           this));

    auto* general = section("General", column, this);
    openAtLogin_ = toggle("Open at Login", loginItem_.status() == LoginItem::Status::enabled, this);
    openAtLogin_->setObjectName(QStringLiteral("openAtLogin"));
    connect(openAtLogin_, &QCheckBox::toggled, this, [this](bool on) { openAtLoginChanged(on); });
    general->addRow(openAtLogin_);
    auto* updates = toggle("Check for updates automatically", updater_.checksAutomatically(), this);
    connect(updates, &QCheckBox::toggled, this, [this](bool on) { updater_.setChecksAutomatically(on); });
    general->addRow(updates);
}

void SettingsWindow::openAtLoginChanged(bool enabled) {
    loginItem_.setOpenAtLogin(enabled);
    // The switch always ends showing the real state; a failed change flips it back, which runs
    // this handler once more with the real value.
    const bool real = loginItem_.status() == LoginItem::Status::enabled;
    if (real != enabled) {
        openAtLogin_->setChecked(real);
    }
}

}  // namespace Pelmaris
