#pragma once
// One private X desktop for the UI tests: an X server whose screen can change size (Xorg with
// the dummy driver, so the desktop can be fitted to a tablet through RandR) with a window
// manager (openbox) and a system tray (trayer), and the one QApplication of the test program,
// bound to it.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QAction>
#include <QLabel>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QColor>
#include <gtest/gtest.h>

#include "Tessalink/Core/Bytes.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/XServer.hpp"

namespace Pelmaris::Testing {

struct Desktop {
    std::unique_ptr<Tessalink::Testing::XServer> server;
    std::unique_ptr<Tessalink::Testing::ChildProcess> windowManager;
    std::unique_ptr<Tessalink::Testing::ChildProcess> tray;
    std::unique_ptr<QApplication> app;
    /// Why the desktop could not be made; empty when it stands.
    std::string error;
};

/// The desktop, made on first use and kept for the program's life.
Desktop& desktop();

/// A test on the desktop: fails at once, saying why, when there is none. Main thread.
class OnADesktop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(desktop().error.empty()) << desktop().error; }
};

/// Runs Qt's event loop until `condition` holds or `limit` passes; whether it held.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// How many threads of this process carry `name` (a serial queue's short name, "capture").
int threadsNamed(std::string_view name);

/// Runs xdotool on the desktop (real pointer and key events); fails the test if it fails.
void xdotool(std::vector<std::string> arguments);

/// A picture of one colour, encoded as `format` ("PNG", "TIFF"); empty when Qt cannot write it.
Tessalink::Bytes pictureOf(int width, int height, QColor colour, const char* format);
/// A picture of one colour, encoded as PNG.
inline Tessalink::Bytes pngOf(int width, int height, QColor colour) { return pictureOf(width, height, colour, "PNG"); }

/// Another program copies `bytes` to the desktop's clipboard as `type` (xclip, which stays the
/// clipboard's owner until someone else copies); fails the test if it cannot.
void xclipCopy(const std::string& type, const Tessalink::Bytes& bytes);

/// What another program pastes from the desktop's clipboard as `type`; empty when it cannot.
/// Qt's event loop runs meanwhile, as Qt may be the owner that answers.
std::string xclipPaste(const std::string& type);

/// Opens `menu`, the context menu of `icon`, with real clicks on the icon in the tray; whether
/// it opened. Main thread.
bool openByClick(QSystemTrayIcon* icon, QMenu* menu);

/// Chooses `action` of the open `menu` with a real click on its row.
void clickItem(QMenu* menu, QAction* action);

/// The alert shown on the screen now, if any. Main thread.
QMessageBox* shownAlert();

/// Writes a picture of the whole screen to build/artefacts/<name>.png.
void screenshot(const std::string& name);

/// What a label reads as: its own markup taken away (never a name's, which is escaped), and the
/// marks that keep a name's direction to itself (U+2068, U+2069), which are not seen.
std::string readAs(QLabel* label);

}  // namespace Pelmaris::Testing
