// The host program's entry point: the tray application on Qt's main thread.

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QDesktopServices>
#include <QUrl>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Core/Version.hpp"
#include "Tessalink/Settings/UserDefaults.hpp"
#include "host-app/CurlFeedFetcher.hpp"
#include "host-app/Updater.hpp"
#include "host-app/UpdaterSettings.hpp"
#include "host-app/ui/QtMainScheduler.hpp"
#include "host-app/ui/QuitSignals.hpp"
#include "host-app/ui/TrayMenu.hpp"
#include "host-app/ui/UpdateDialogs.hpp"

namespace {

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
