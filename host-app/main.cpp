// The host program's entry point: the tray application on Qt's main thread.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

// Before Qt: Qt's `emit` macro would rewrite the host server's method of that name.
#include "host-app/HostController.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QTimer>
#include <QDesktopServices>
#include <QUrl>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Core/Version.hpp"
#include "Tessalink/Settings/UserDefaults.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Settings/SystemUniversalControlStore.hpp"
#include "host-app/CurlFeedFetcher.hpp"
#include "host-app/StreamController.hpp"
#include "host-app/X11/ScreenSaver.hpp"
#include "host-app/X11/XConnection.hpp"
#include "host-app/X11/XcbScreenCapture.hpp"
#include "host-app/ui/QtPasteboard.hpp"
#include "host-app/Updater.hpp"
#include "host-app/UpdaterSettings.hpp"
#include "host-app/ui/QtMainScheduler.hpp"
#include "host-app/ui/QuitSignals.hpp"
#include "host-app/ui/TrayMenu.hpp"
#include "host-app/ui/UpdateDialogs.hpp"

namespace {

// "--record-debug-capture": ten seconds of the main display into a movie, without a tray or a
// window. Qt runs offscreen so that no display is needed for Qt itself; standard output carries
// only the result lines (logs go to standard error), and the exit status says how it went.
int recordDebugCapture(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Pelmaris::QtMainScheduler main(&app);
    Tessalink::NetworkThread network;
    auto storage = std::make_shared<Tessalink::SerialQueue>("com.quarrywren.Pelmaris.storage");
    auto defaults = Tessalink::UserDefaults::open("com.quarrywren.Pelmaris", storage);
    auto universalControlDefaults = Tessalink::UserDefaults::open(
        std::string(Tessalink::SystemUniversalControlStore::universalControlDomain), storage);

    Pelmaris::HostController::Environment env{.main = main, .network = network};
    env.arguments.assign(argv, argv + argc);
    env.openSecretStore = [] {
        return std::expected<std::shared_ptr<Tessalink::SecretStore>, Tessalink::SecurityError>(
            std::unexpected(Tessalink::SecurityError::keychain(-1)));
    };
    env.defaults = defaults;
    env.universalControlStore =
        std::make_shared<Tessalink::SystemUniversalControlStore>(universalControlDefaults, defaults);
    env.pasteboard = std::make_shared<Pelmaris::QtPasteboard>();
    env.power = std::make_shared<Pelmaris::ScreenSaver>();
    env.screens = std::make_shared<Pelmaris::XcbScreenCapture>();
    env.screenRecordingGranted = [] { return Pelmaris::XConnection::open("").has_value(); };
    env.accessibilityGranted = [] { return false; };
    env.printLine = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    };
    int status = 1;
    env.exit = [&status](int code) {
        status = code;
        // The controller may finish before the event loop runs: quit once it does.
        QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    };
    env.moviesFolder = Pelmaris::StreamController::videosFolder();
    auto controller = Pelmaris::HostController::create(std::move(env));
    app.exec();
    controller.reset();
    defaults->synchronize();
    return status;
}

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "this computer";
    }
    return name;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("pelmaris-host %s (protocol v%u)\n", Tessalink::version(),
                        static_cast<unsigned>(Tessalink::protocolVersion));
            return 0;
        }
    }
    // Fresh 1 MiB video buffers would otherwise be mapped and faulted in anew for every frame.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == Pelmaris::HostController::recordDebugCaptureSwitch) {
            return recordDebugCapture(argc, argv);
        }
    }

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Pelmaris::QtMainScheduler main(&app);
    Pelmaris::quitOnTerminationSignals(&app, [] { QCoreApplication::quit(); });

    auto storage = std::make_shared<Tessalink::SerialQueue>("com.quarrywren.Pelmaris.storage");
    auto defaults = Tessalink::UserDefaults::open("com.quarrywren.Pelmaris", storage);
    Pelmaris::UpdaterSettings updaterSettings(defaults);
    Pelmaris::CurlFeedFetcher fetcher({});
    Pelmaris::UpdateDialogs dialogs;
    auto updater = Pelmaris::Updater::make(main, fetcher, dialogs, updaterSettings,
                                           {PELMARIS_UPDATE_FEED, Tessalink::version(),
                                            [] { return std::chrono::system_clock::now(); }});
    Tessalink::Log::net().info("Pelmaris (Linux) launched, protocol v{}", Tessalink::protocolVersion);
    // Until the host controller is wired in here, the tray shows the application shell only.
    Tessalink::Log::net().warn("This build does not serve yet: the tray menu and updater run without a host server");

    const auto name = hostName();
    Pelmaris::TrayMenu* tray = nullptr;
    tray = new Pelmaris::TrayMenu(
        [&] {
            Pelmaris::MenuState state;
            state.hostName = name;
            state.status = Pelmaris::MenuState::Status::starting;
            state.statusText = "Starting…";
            state.availableVersion = updater->availableVersion.get();
            state.canCheckForUpdates = updater->canCheck.get();
            return state;
        },
        [&](Pelmaris::MenuAction action, const std::string&) {
            switch (action) {
            case Pelmaris::MenuAction::requestUpdateCheck:
                updater->requestUpdateCheck();
                break;
            case Pelmaris::MenuAction::openHelp:
                QDesktopServices::openUrl(QUrl(QStringLiteral(PELMARIS_HELP_URL)));
                break;
            case Pelmaris::MenuAction::quit:
                QCoreApplication::quit();
                break;
            default:
                break;
            }
        },
        &app);
    updater->availableVersion.observe([&](const auto&) { tray->refresh(); });
    updater->canCheck.observe([&](bool) { tray->refresh(); });
    main.post([&] { updater->start(); });

    const int status = app.exec();
    defaults->synchronize();
    return status;
}
