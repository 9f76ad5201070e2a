#include "host-app/ui/SettingsWindow.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QKeyEvent>
#include <QPointer>
#include <QShortcut>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include <algorithm>

#include "Tessalink/Core/SerialQueue.hpp"

#include "host-app/app/LoginItem.hpp"
#include "host-app/settings/HostSettings.hpp"
#include "host-app/update/Updater.hpp"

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

// The line under a control that says its change did not stick; hidden until then.
QLabel* problemLine(QFormLayout* form, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    auto palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(0xC0, 0x1C, 0x28));
    label->setPalette(palette);
    label->setObjectName(QStringLiteral("problem"));
    label->hide();
    form->addRow(label);
    return label;
}

QComboBox* picker(QWidget* parent) {
    auto* box = new QComboBox(parent);
    // As wide as its longest entry: a picker never cuts its own text.
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    return box;
}

}  // namespace

SettingsWindow::SettingsWindow(HostSettings& settings, Updater& updater, LoginItem& loginItem,
                               bool hasUniversalControl, bool canStreamHevc, QWidget* parent)
    : QWidget(parent), settings_(settings), updater_(updater), loginItem_(loginItem),
      saves_(std::make_unique<Tessalink::SerialQueue>("com.quarrywren.Pelmaris.settings-saves")) {
    setWindowTitle(QStringLiteral("Pelmaris Settings"));
    setObjectName(QStringLiteral("settings"));
    setFixedWidth(460);
    // Every change is saved already: closing loses nothing. Ctrl+W as a shortcut, since a focused
    // picker would take it as the start of an entry's name.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this), &QShortcut::activated, this, &QWidget::close);

    auto* column = new QVBoxLayout(this);
    column->setSizeConstraint(QLayout::SetFixedSize);

    auto* stream = section("Stream", column, this);
    // A long label goes above its picker rather than squeezing it.
    stream->setRowWrapPolicy(QFormLayout::WrapLongRows);
    bitrate_ = picker(this);
    for (auto bps : bitrates) {
        bitrate_->addItem(QStringLiteral("%1 Mbps").arg(bps / 1'000'000), QVariant::fromValue<qlonglong>(bps));
    }
    // A stored value that is none of the entries is kept as it is; the picker then marks none
    // and shows the value itself.
    const auto bitrate = settings_.maxBitrate().get();
    bitrate_->setPlaceholderText(QStringLiteral("%1 Mbps").arg(QLocale().toString(bitrate / 1e6, 'g', 6)));
    bitrate_->setCurrentIndex(bitrate_->findData(QVariant::fromValue<qlonglong>(bitrate)));
    stream->addRow(QStringLiteral("Maximum bitrate on the local network"), bitrate_);
    auto* bitrateProblem = problemLine(stream, this);
    connect(bitrate_, &QComboBox::activated, this, [this, bitrateProblem](int index) {
        settings_.setMaxBitrate(bitrate_->itemData(index).toLongLong());
        checkSaved(bitrateProblem);
    });
    codec_ = picker(this);
    for (auto preference : allCodecPreferences) {
        codec_->addItem(QString::fromUtf8(label(preference).data(), static_cast<int>(label(preference).size())));
    }
    // Offered where it cannot stream, HEVC would be H.264 without a word: it is shown greyed, and
    // why is said under the picker. "Automatic" says itself that it falls back to H.264.
    constexpr const char* hevcUnavailable =
        "HEVC is unavailable: no hardware HEVC encoder works on this computer, and software HEVC can't keep up "
        "in real time.";
    if (!canStreamHevc) {
        const int hevc = static_cast<int>(CodecPreference::hevc);
        codec_->setItemText(hevc, codec_->itemText(hevc) + QStringLiteral(" (unavailable)"));
        codec_->setItemData(hevc, QString::fromUtf8(hevcUnavailable), Qt::ToolTipRole);
        if (auto* items = qobject_cast<QStandardItemModel*>(codec_->model())) {
            items->item(hevc)->setEnabled(false);
        }
    }
    codec_->setCurrentIndex(static_cast<int>(settings_.codec().get()));
    stream->addRow(QStringLiteral("Codec"), codec_);
    auto* codecProblem = problemLine(stream, this);
    if (!canStreamHevc) {
        stream->addRow(note(hevcUnavailable, this));
    }
    connect(codec_, &QComboBox::activated, this, [this, codecProblem](int index) {
        settings_.setCodec(allCodecPreferences[static_cast<std::size_t>(index)]);
        checkSaved(codecProblem);
    });
    auto* cursor = toggle("Show this computer's pointer in the stream", settings_.showsCursor().get(), this);
    stream->addRow(cursor);
    auto* cursorProblem = problemLine(stream, this);
    connect(cursor, &QCheckBox::toggled, this, [this, cursorProblem](bool on) {
        settings_.setShowsCursor(on);
        checkSaved(cursorProblem);
    });
    stream->addRow(note("Remote connections (Tailscale, cellular) use a lower ceiling set by the iPad. Changes apply "
                        "to the next stream.",
                        this));

    auto* clipboard = section("Clipboard", column, this);
    auto* share = toggle("Share clipboard with the iPad", settings_.shareClipboard().get(), this);
    clipboard->addRow(share);
    auto* shareProblem = problemLine(clipboard, this);
    connect(share, &QCheckBox::toggled, this, [this, shareProblem](bool on) {
        settings_.setShareClipboard(on);
        checkSaved(shareProblem);
    });
    clipboard->addRow(note("Text and images copied on either device can be pasted on the other. Passwords copied from "
                           "password managers are never shared.",
                           this));

    // Its logic stays, behind its seam, for platforms that have it; here nothing to switch.
    if (hasUniversalControl) {
        auto* universal = section("Universal Control", column, this);
        auto* pause =
            toggle("Pause Universal Control while an iPad is connected", settings_.pausesUniversalControl().get(), this);
        universal->addRow(pause);
        auto* pauseProblem = problemLine(universal, this);
        connect(pause, &QCheckBox::toggled, this, [this, pauseProblem](bool on) {
            settings_.setPausesUniversalControl(on);
            checkSaved(pauseProblem);
        });
        universal->addRow(note("Universal Control can move this computer's pointer to your iPad at a screen edge, where "
                               "it can't be seen during a Pelmaris session. Pelmaris turns it off while connected and "
                               "back on afterwards, only if it was on.",
                               this));
    }

    auto* general = section("General", column, this);
    openAtLogin_ = toggle("Open at Login", loginItem_.status() == LoginItem::Status::enabled, this);
    openAtLogin_->setObjectName(QStringLiteral("openAtLogin"));
    connect(openAtLogin_, &QCheckBox::toggled, this, [this](bool on) { openAtLoginChanged(on); });
    general->addRow(openAtLogin_);
    openAtLoginProblem_ = problemLine(general, this);
    // Without a feed nothing is ever checked: a ticked switch would promise checks that never
    // come. The stored choice is left as it is for a build or a setting that names a feed.
    const bool hasFeed = updater_.feedAddress().has_value();
    auto* updates = toggle("Check for updates automatically", hasFeed && updater_.checksAutomatically(), this);
    updates->setEnabled(hasFeed);
    general->addRow(updates);
    auto* updatesProblem = problemLine(general, this);
    connect(updates, &QCheckBox::toggled, this, [this, updatesProblem](bool on) {
        updater_.setChecksAutomatically(on);
        checkSaved(updatesProblem);
    });
    if (!hasFeed) {
        general->addRow(note("No update feed is set, so Pelmaris doesn't check for updates.", this));
    }
}

SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::keyPressEvent(QKeyEvent* event) {
    // Escape as a dialog takes it, only when the focused control leaves it: an open picker
    // closes itself on it, where a shortcut would close the window along with the picker.
    if (event->matches(QKeySequence::Cancel)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    const QSignalBlocker quiet(openAtLogin_);
    openAtLogin_->setChecked(loginItem_.status() == LoginItem::Status::enabled);
    QWidget::showEvent(event);
}

void SettingsWindow::checkSaved(QLabel* problem) {
    if (std::find(problems_.begin(), problems_.end(), problem) == problems_.end()) {
        problems_.push_back(problem);
    }
    auto& defaults = settings_.defaults();
    // The job ends before the window does (the queue is joined first); the answer finds the
    // window only if it is still there.
    saves_->post([&defaults, window = QPointer<SettingsWindow>(this), problem] {
        const bool saved = defaults.synchronize();
        const auto file = QString::fromStdString(defaults.file().string());
        QMetaObject::invokeMethod(
            qApp,
            [window, problem, saved, file] {
                if (!window) {
                    return;
                }
                // A write that succeeds carries every earlier change along with it; one that
                // fails leaves every earlier change as unsaved as it was.
                if (saved) {
                    for (auto* line : window->problems_) {
                        line->hide();
                    }
                } else {
                    problem->setText(QStringLiteral("Couldn't save this change to %1. It lasts only until Pelmaris "
                                                    "quits.")
                                         .arg(file));
                    problem->show();
                }
            },
            Qt::QueuedConnection);
    });
}

void SettingsWindow::openAtLoginChanged(bool enabled) {
    const auto changed = loginItem_.setOpenAtLogin(enabled);
    const bool real = loginItem_.status() == LoginItem::Status::enabled;
    if (!changed) {
        openAtLoginProblem_->setText(QStringLiteral("Couldn't change Open at Login: %1")
                                         .arg(QString::fromStdString(changed.error())));
        openAtLoginProblem_->show();
    } else if (real == enabled) {
        openAtLoginProblem_->hide();
    }
    // The switch always ends showing the real state. Putting it back is no choice of the user's:
    // run as one, it would "succeed" in leaving the entry as it is and hide the failure just shown.
    if (real != enabled) {
        const QSignalBlocker quiet(openAtLogin_);
        openAtLogin_->setChecked(real);
    }
}

}  // namespace Pelmaris
