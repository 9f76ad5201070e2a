// The host program's entry point: the tray application on Qt's main thread, or with
// "--record-debug-capture" a ten-second movie of the main display and nothing else.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host-app/X11/XConnection.hpp"
#include "host-app/app/CommandLine.hpp"
#include "host-app/app/InstanceLock.hpp"

#include <QApplication>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/MemoryPolicy.hpp"
#include "Tessalink/Core/Version.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "host-app/ui/HostApplication.hpp"
#include "host-app/ui/QuitSignals.hpp"

namespace {

// Why no X display can be used, in one line; absent when one answers.
std::optional<std::string> noDisplay(const std::string& displayName) {
    if (displayName.empty()) {
        return "No X display to use: DISPLAY is not set";
    }
    if (!Pelmaris::XConnection::open(displayName)) {
        return "No X display to use: can't connect to \"" + displayName + "\"";
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    bool record = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("pelmaris-host %s (protocol v%u)\n", Tessalink::version(),
                        static_cast<unsigned>(Tessalink::protocolVersion));
            return 0;
        }
        record = record || argv[i] == Pelmaris::recordDebugCaptureSwitch;
    }
    const char* display = std::getenv("DISPLAY");
    const std::string displayName = display != nullptr ? display : "";
    // Without an X server there is nothing to serve or record, and Qt's platform would abort:
    // say so in one line (the debug capture's result line is on standard output) and end.
    if (const auto problem = noDisplay(displayName)) {
        std::fprintf(record ? stdout : stderr, "%s\n", problem->c_str());
        return 2;
    }
    // Large blocks stay with the process while it streams; the host controller hands them back
    // after each session.
    Tessalink::keepLargeBlocks();
    if (record) {
        return Pelmaris::runDebugCapture(argc, argv);
    }

    // Before any start-up repair of a crashed run: with another host alive on this display those
    // repairs would undo its work.
    auto instance = Pelmaris::InstanceLock::acquire(Pelmaris::InstanceLock::defaultPath(displayName), displayName);
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().text.c_str());
        return 0;
    }
    if (!instance->problem().empty()) {
        std::fprintf(stderr, "Couldn't take the one-instance lock (%s); starting all the same\n",
                     instance->problem().c_str());
    }

    // Before Qt, so it goes after Qt: work still queued when Qt goes may hold pieces of
    // connections, which must not outlive the thread that serves them.
    Tessalink::NetworkThread network;
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    Pelmaris::HostApplication host(app, network, std::vector<std::string>(argv, argv + argc));
    // The will-terminate work runs while the event loop's objects are still there, whether the
    // user quit or a signal asked us to.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&host] { host.terminate(); });
    Pelmaris::quitOnTerminationSignals(&app, [] { QCoreApplication::quit(); });
    return app.exec();
}
