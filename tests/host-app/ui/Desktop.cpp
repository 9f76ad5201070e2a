#include "tests/host-app/ui/Desktop.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <QBuffer>
#include <QImage>
#include <QTextDocumentFragment>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

#include "host-app/X11/XConnection.hpp"
#include "tests/support/TempFolder.hpp"

using namespace std::chrono_literals;
using Tessalink::Testing::ChildProcess;
using Tessalink::Testing::XServer;

namespace Pelmaris::Testing {

namespace {

bool made = false;

// Qt's own globals are gone by the time function statics are destroyed, so the application,
// then its desktop, are taken down while the test program still runs.
class DesktopTeardown : public ::testing::Environment {
public:
    void TearDown() override {
        if (!made) {
            return;
        }
        auto& d = desktop();
        d.app.reset();
        d.tray.reset();
        d.windowManager.reset();
        d.server.reset();
    }
};

[[maybe_unused]] auto* const teardown = ::testing::AddGlobalTestEnvironment(new DesktopTeardown);

xcb_atom_t atomNamed(const XConnection& x, std::string_view name) {
    XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        x.get(), xcb_intern_atom(x.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The server gives the core keyboard the keymap of whichever device pressed a key last, so the
// first key pressed through XTEST (xdotool's, or the host's own) announces a new keyboard, and
// openbox lets go of every key it binds and takes them again. A key that lands in between goes
// to the focused window instead: alt+F4 would not close it. The keyboard is used once here, then
// openbox is asked a question after that key; by the time it answers it holds its keys again.
// Why it could not be settled; empty when it was.
std::string settleTheKeyboard(const std::string& display) {
    auto pressed = Tessalink::Testing::runOnDisplay(display, {"xdotool", "key", "Shift_L"});
    if (!pressed) {
        return "xdotool could not press a key: " + pressed.error();
    }
    auto x = XConnection::open(display);
    if (!x) {
        return x.error().description();
    }
    xcb_connection_t* connection = (*x)->get();
    const xcb_window_t root = (*x)->root();
    const xcb_atom_t request = atomNamed(**x, "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_atom_t extents = atomNamed(**x, "_NET_FRAME_EXTENTS");
    // A window never shown, whose frame openbox is asked to measure: a question with no effect.
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_client_message_event_t question{};
    question.response_type = XCB_CLIENT_MESSAGE;
    question.format = 32;
    question.window = window;
    question.type = request;
    bool answered = false;
    // Asked while openbox is still taking over the screen, a question can go unanswered, as
    // trayer's can; it is asked again until it is answered.
    for (int i = 0; i < 1000 && !answered && !(*x)->broken(); ++i) {
        if (i % 10 == 0) {
            xcb_send_event(connection, 0, root,
                           XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                           reinterpret_cast<const char*>(&question));
            xcb_flush(connection);
        }
        while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
            const auto* change = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            answered = answered || ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY && change->window == window &&
                                    change->atom == extents);
        }
        if (!answered) {
            std::this_thread::sleep_for(10ms);  // waits for openbox's answer, not for time
        }
    }
    xcb_destroy_window(connection, window);
    return answered ? std::string() : "the window manager never answered after the keyboard's first key";
}

}  // namespace

// One X desktop and one QApplication for the whole program: Qt allows one application object
// per process, and it binds to its display when made.
Desktop& desktop() {
    static Desktop d = [] {
        made = true;
        Desktop made;
        auto server = XServer::start({.kind = XServer::Kind::xorgDummy});
        if (!server) {
            made.error = server.error();
            return made;
        }
        made.server = std::move(*server);
        ::setenv("DISPLAY", made.server->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        made.windowManager = std::make_unique<ChildProcess>(std::vector<std::string>{"openbox"});
        // trayer asks the window manager to size its panel; asked while openbox is still taking
        // over the screen, the request is lost and the panel stays one pixel wide with the icon
        // off the screen. openbox names itself on the root window once it handles requests.
        bool managing = false;
        for (int i = 0; i < 1000 && !managing; ++i) {
            auto check = Tessalink::Testing::runOnDisplay(made.server->display(),
                                                          {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
            managing = check && check->find("window id") != std::string::npos;
            if (!managing) {
                std::this_thread::sleep_for(10ms);  // waits for openbox to start, not for time
            }
        }
        if (!managing) {
            made.error = "the window manager never started";
            return made;
        }
        made.error = settleTheKeyboard(made.server->display());
        if (!made.error.empty()) {
            return made;
        }
        made.tray = std::make_unique<ChildProcess>(std::vector<std::string>{
            "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
            "--transparent", "false", "--expand", "false", "--SetDockType", "true"});
        static int argc = 1;
        static char name[] = "pelmaris-ui-tests";
        static char* argv[] = {name, nullptr};
        made.app = std::make_unique<QApplication>(argc, argv);
        for (int i = 0; i < 500 && !QSystemTrayIcon::isSystemTrayAvailable(); ++i) {
            std::this_thread::sleep_for(10ms);  // waits for trayer to claim the tray, not for time
        }
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            made.error = "no system tray appeared";
        }
        return made;
    }();
    return d;
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int threadsNamed(std::string_view name) {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            ++count;
        }
    }
    return count;
}

void xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    auto ran = Tessalink::Testing::runOnDisplay(desktop().server->display(), arguments);
    ASSERT_TRUE(ran.has_value()) << ran.error();
}

Tessalink::Bytes pictureOf(int width, int height, QColor colour, const char* format) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) {
        return {};
    }
    return Tessalink::Bytes(encoded.begin(), encoded.end());
}

void xclipCopy(const std::string& type, const Tessalink::Bytes& bytes) {
    // xclip reads the file before it goes to the background as the owner; its output is let go
    // so the shell returns.
    Tessalink::Testing::TempFolder folder;
    const auto file = folder / "copied";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    auto result = Tessalink::Testing::runOnDisplay(
        desktop().server->display(),
        {"sh", "-c", "xclip -selection clipboard -t '" + type + "' -i '" + file.string() + "' >/dev/null 2>&1"});
    ASSERT_TRUE(result) << result.error();
}

std::string xclipPaste(const std::string& type) {
    auto paste = std::async(std::launch::async, [display = desktop().server->display(), type] {
        return Tessalink::Testing::runOnDisplay(display, {"xclip", "-selection", "clipboard", "-t", type, "-o"});
    });
    EXPECT_TRUE(pumpUntil([&] { return paste.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto out = paste.get();
    return out ? *out : "";
}

// trayer may still be embedding and laying out the icon when it first has a geometry, even off
// the screen for a moment; a click that lands before that is lost, so click again (at the
// icon's latest place on the screen) until the menu opens.
bool openByClick(QSystemTrayIcon* icon, QMenu* menu) {
    if (!pumpUntil([&] { return icon->geometry().width() > 0; })) {
        return false;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        pumpUntil([] { return false; }, std::chrono::milliseconds(300));
        if (!pumpUntil([&] { return icon->geometry().x() >= 0 && icon->geometry().y() >= 0; }, std::chrono::seconds(2))) {
            continue;
        }
        const auto where = icon->geometry().center();
        xdotool({"mousemove", std::to_string(where.x()), std::to_string(where.y()), "click", "1"});
        if (pumpUntil([&] { return menu->isVisible(); }, std::chrono::seconds(2))) {
            return true;
        }
    }
    return false;
}

void clickItem(QMenu* menu, QAction* action) {
    const auto row = menu->mapToGlobal(menu->actionGeometry(action).center());
    xdotool({"mousemove", std::to_string(row.x()), std::to_string(row.y()), "click", "1"});
}

QMessageBox* shownAlert() {
    for (auto* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

void screenshot(const std::string& name) {
    const std::string folder = std::string(PELMARIS_BINARY_DIR) + "/artefacts";
    std::filesystem::create_directories(folder);
    auto shot = Tessalink::Testing::runOnDisplay(desktop().server->display(),
                                                 {"import", "-window", "root", folder + "/" + name + ".png"});
    EXPECT_TRUE(shot.has_value()) << shot.error();
}

std::string readAs(QLabel* label) {
    auto text = label->textFormat() == Qt::RichText ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                                                    : label->text();
    text.remove(QChar(0x2068));
    text.remove(QChar(0x2069));
    return text.toStdString();
}

}  // namespace Pelmaris::Testing
