// "pelmaris-host" quitting from its own menu while an update check waits on a feed server that
// accepts and then never answers: the process ends at once, closing that connection, instead of
// waiting for its transfer's own limit (20 s). The menu is opened by a real click on the host's
// icon in the tray and worked with the real keyboard. And the host ending because the X server
// killed its connection (xkill) during a tablet's fitted stream: the desktop is as before the
// fit once the process is gone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <QPoint>

#include <asio/use_future.hpp>

#include "Tessalink/Client/ClientSession.hpp"
#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/FileSecretStore.hpp"
#include "Tessalink/Security/InMemorySecretStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "host-app/app/HostController.hpp"
#include "tests/host-app/ui/Desktop.hpp"
#include "tests/support/SilentServer.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/TestIdentity.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris::Testing;

namespace {

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How many windows of the host are mapped: its icon, and its menu while that is open.
int mappedWindowsOfTheHost() {
    auto out = Tessalink::Testing::runOnDisplay(desktop().server->display(),
                                                {"xdotool", "search", "--onlyvisible", "--classname", "pelmaris-host"});
    if (!out) {
        return 0;
    }
    int lines = 0;
    for (char c : *out) {
        lines += c == '\n' ? 1 : 0;
    }
    return lines;
}

// The centre of the host's icon once the tray shows it on the screen. The tray places icons in
// the order they come, so where a lone icon would go says nothing under load.
std::optional<QPoint> iconOfTheHost() {
    const auto& display = desktop().server->display();
    auto ids = Tessalink::Testing::runOnDisplay(display, {"xdotool", "search", "--onlyvisible", "--classname",
                                                          "pelmaris-host"});
    if (!ids) {
        return std::nullopt;
    }
    std::istringstream lines(*ids);
    std::string id;
    while (std::getline(lines, id)) {
        auto shell = Tessalink::Testing::runOnDisplay(display, {"xdotool", "getwindowgeometry", "--shell", id});
        if (!shell) {
            continue;
        }
        std::map<std::string, int> value;
        std::istringstream fields(*shell);
        std::string field;
        while (std::getline(fields, field)) {
            const auto equals = field.find('=');
            if (equals != std::string::npos) {
                value[field.substr(0, equals)] = std::atoi(field.c_str() + equals + 1);
            }
        }
        // The icon is small and wholly on the screen; the menu, when open, is neither.
        if (value["WIDTH"] > 0 && value["WIDTH"] <= 64 && value["HEIGHT"] > 0 && value["HEIGHT"] <= 64 &&
            value["X"] >= 0 && value["Y"] >= 0) {
            return QPoint(value["X"] + value["WIDTH"] / 2, value["Y"] + value["HEIGHT"] / 2);
        }
    }
    return std::nullopt;
}

class Host {
public:
    // Spawned, not forked: this process has threads, and a forked child may only exec.
    Host(const std::filesystem::path& home, const std::string& display) : log_(home / "host.log") {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view line(*entry);
            const auto name = line.substr(0, line.find('='));
            if (name != "HOME" && name != "XDG_CONFIG_HOME" && name != "XDG_DATA_HOME" && name != "XDG_RUNTIME_DIR" &&
                name != "DISPLAY" && name != "DBUS_SESSION_BUS_ADDRESS") {
                environment.emplace_back(line);
            }
        }
        environment.push_back("HOME=" + home.string());
        environment.push_back("XDG_CONFIG_HOME=");
        environment.push_back("XDG_DATA_HOME=");
        environment.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
        environment.push_back("DISPLAY=" + display);
        std::vector<char*> envp;
        for (auto& line : environment) {
            envp.push_back(line.data());
        }
        envp.push_back(nullptr);
        std::string program = std::string(PELMARIS_BINARY_DIR) + "/pelmaris-host";
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Host() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string log() const { return readAll(log_); }
    /// Whether it has ended (reaped now if so), with its status.
    bool exited() {
        if (pid_ <= 0) {
            return true;
        }
        if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
            exited_ = true;
        }
        return exited_;
    }
    int status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    int rawStatus() const { return status_; }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace

class HostQuitOnADesktop : public OnADesktop {};

TEST_F(HostQuitOnADesktop, QuitEndsTheHostAtOnceWhileAnUpdateCheckWaitsOnASilentServer) {
    // The feed server: it accepts, then says nothing.
    Tessalink::Testing::SilentServer server;
    ASSERT_NE(server.port(), 0);

    Tessalink::Testing::TempFolder home;
    std::filesystem::create_directories(home.path() / ".config" / "pelmaris");
    std::filesystem::create_directories(home.path() / "run");
    std::ofstream(home.path() / ".config" / "pelmaris" / "com.quarrywren.Pelmaris.json")
        << "{\"updateFeedOverride\": \"" << server.url() << "\"}\n";
    Host host(home.path(), desktop().server->display());
    ASSERT_TRUE(pumpUntil([&] { return host.log().find("Launched:") != std::string::npos || host.exited(); }, 60s))
        << host.log();
    ASSERT_FALSE(host.exited()) << host.log();

    // Opens the host's menu with a real click on its icon, wherever the tray placed it; whether it
    // opened.
    auto openMenu = [&] {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int closed = mappedWindowsOfTheHost();
            std::optional<QPoint> icon;
            pumpUntil([&] { return (icon = iconOfTheHost()).has_value(); }, 30s);
            if (!icon) {
                return false;
            }
            xdotool({"mousemove", std::to_string(icon->x()), std::to_string(icon->y()), "click", "1"});
            if (pumpUntil([&] { return mappedWindowsOfTheHost() > closed; }, 3s)) {
                pumpUntil([] { return false; }, 300ms);  // the menu takes the keyboard
                return true;
            }
        }
        return false;
    };

    // "Check for Updates…", third from the bottom. Under load the keys can reach the desktop
    // before the menu has taken the keyboard; the menu is then opened and asked again.
    bool reached = false;
    for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
        ASSERT_TRUE(openMenu()) << host.log();
        xdotool({"key", "Up", "Up", "Up", "Return"});
        reached = server.accept(attempt == 2 ? 60s : 10s);
    }
    ASSERT_TRUE(reached) << "the update check never reached the server\n" << host.log();

    // Quit, with the menu's own key while it is open. A key that came before the menu had the
    // keyboard leaves the menu open; one that arrived closes it, whether or not the host then
    // hangs. Well within the transfer's own 20 s limit, the host must be gone.
    ASSERT_TRUE(openMenu()) << host.log();
    const int open = mappedWindowsOfTheHost();
    for (int attempt = 0; attempt < 3; ++attempt) {
        xdotool({"key", "ctrl+q"});
        if (pumpUntil([&] { return host.exited() || mappedWindowsOfTheHost() < open; }, 3s)) {
            break;
        }
    }
    EXPECT_TRUE(pumpUntil([&] { return host.exited(); }, 10s)) << "the host waited on the silent server\n"
                                                               << host.log();
    EXPECT_EQ(host.status(), 0) << host.log();

    // And the server saw its connection closed.
    EXPECT_TRUE(server.seesClosed(30s)) << "the connection was left open";
}

// The host itself: a tablet paired before it started asks for a fitted stream, and the host's
// X connection is killed (xkill on its tray icon). Once the process is gone the desktop is as
// before the fit, and nothing is left for the next start to repair.
TEST_F(HostQuitOnADesktop, AHostWhoseXConnectionIsKilledDuringAFitLeavesTheDesktopAsBefore) {
    const auto& display = desktop().server->display();
    auto layout = [&] {
        auto out = Tessalink::Testing::runOnDisplay(display, {"xrandr", "--current"});
        return out ? *out : out.error();
    };
    auto dimensions = [&] {
        auto out = Tessalink::Testing::runOnDisplay(display, {"xdpyinfo"});
        const auto at = out ? out->find("dimensions:") : std::string::npos;
        return at == std::string::npos ? std::string() : out->substr(at, out->find('\n', at) - at);
    };
    const auto layoutBefore = layout();
    const auto dimensionsBefore = dimensions();
    ASSERT_FALSE(dimensionsBefore.empty());

    // The host's keys and the paired tablet, in the folder the host keeps them in without a
    // Secret Service (keys already there decide it).
    Tessalink::Testing::TempFolder home;
    std::filesystem::create_directories(home.path() / "run");
    const auto secrets = home.path() / ".local" / "share" / "pelmaris" / "secrets" /
                         Tessalink::FileSecretStore::fileNameForAccount(Pelmaris::HostController::keychainService);
    const auto tabletIdentity = Tessalink::Testing::makeIdentity("Tablet");
    Tessalink::Fingerprint hostFingerprint;
    {
        auto store = Tessalink::FileSecretStore::open(secrets);
        ASSERT_TRUE(store.has_value());
        auto identity = Tessalink::DeviceIdentity::loadOrCreate(**store, Pelmaris::HostController::commonName,
                                                                std::chrono::system_clock::now());
        ASSERT_TRUE(identity.has_value());
        hostFingerprint = identity->fingerprint();
        auto trust = Tessalink::TrustStore::open(*store);
        ASSERT_TRUE(trust.has_value());
        ASSERT_TRUE((*trust)->add(Tessalink::PairedDevice{tabletIdentity.fingerprint(), "Tablet", 1}, asio::use_future)
                        .get()
                        .has_value());
    }
    Host host(home.path(), display);
    const auto listening = "Listening on port " + std::to_string(Tessalink::defaultPort);
    ASSERT_TRUE(pumpUntil([&] { return host.log().find(listening) != std::string::npos || host.exited(); }, 60s))
        << host.log();
    ASSERT_FALSE(host.exited()) << host.log();

    // The tablet connects and asks for the first display, fitted.
    Tessalink::NetworkThread network;
    auto tabletTrust = Tessalink::TrustStore::open(std::make_shared<Tessalink::InMemorySecretStore>());
    ASSERT_TRUE(tabletTrust.has_value());
    ASSERT_TRUE((*tabletTrust)->add(Tessalink::PairedDevice{hostFingerprint, "Desk", 1}, asio::use_future).get());
    Tessalink::ClientSession::Options options;
    options.mode = Tessalink::ClientSession::Mode::connect;
    options.hello = Tessalink::Hello{Tessalink::protocolVersion, "Tablet", 640, 480, 2};
    options.hostLabel = "Desk";
    options.videoSink = [](const Tessalink::Message&) {};
    auto session = Tessalink::ClientSession::create(network, Tessalink::Endpoint::hostPort("127.0.0.1", Tessalink::defaultPort),
                                                    tabletIdentity, *tabletTrust, std::move(options));
    ASSERT_TRUE(session.has_value());
    (*session)->start();
    std::optional<std::uint32_t> firstDisplay;
    bool connected = false;
    ASSERT_TRUE(pumpUntil([&] {
        while (auto event = (*session)->events().tryNext()) {
            connected = connected || event->get<Tessalink::ClientSessionEvent::Connected>() != nullptr;
            if (const auto* message = event->get<Tessalink::ClientSessionEvent::Message>()) {
                if (const auto* list = message->message.get<Tessalink::DisplayList>(); list && !list->displays.empty()) {
                    firstDisplay = list->displays.front().id;
                }
            }
        }
        return connected && firstDisplay.has_value();
    }, 60s)) << "the tablet was not let in with a display list\n" << host.log();
    Tessalink::StreamRequest request;
    request.displayID = *firstDisplay;
    request.maxBitrate = 8'000'000;
    request.codec = Tessalink::VideoCodec::h264;
    request.fit = Tessalink::DesktopFit{1280, 960, Tessalink::DesktopSize::standard};
    (*session)->send(Tessalink::Message(Tessalink::StartStream{request}));
    ASSERT_TRUE(pumpUntil([&] { return host.log().find("Fitted display") != std::string::npos; }, 60s)) << host.log();
    ASSERT_NE(layout(), layoutBefore) << "the desktop was not fitted";
    const auto settingsFile = home.path() / ".config" / "pelmaris" / "com.quarrywren.Pelmaris.json";
    ASSERT_NE(readAll(settingsFile).find("randrFitInProgress"), std::string::npos) << "the fit was not recorded";

    // Its icon in the tray, the one window of it on the screen.
    std::string icon;
    ASSERT_TRUE(pumpUntil([&] {
        auto windows = Tessalink::Testing::runOnDisplay(
            display, {"xdotool", "search", "--onlyvisible", "--classname", "pelmaris-host"});
        icon = windows ? windows->substr(0, windows->find('\n')) : std::string();
        return !icon.empty();
    }, 60s)) << "the host's icon is not on the screen";
    auto killed = Tessalink::Testing::runOnDisplay(display, {"xkill", "-id", icon});
    ASSERT_TRUE(killed.has_value()) << killed.error();
    ASSERT_TRUE(pumpUntil([&] { return host.exited(); }, 60s)) << host.log();
    EXPECT_NE(host.log().find("The X11 connection broke"), std::string::npos) << host.log();
    EXPECT_EQ(host.status(), 1) << "wait status " << host.rawStatus() << "\n" << host.log();
    EXPECT_EQ(layout(), layoutBefore) << host.log();
    EXPECT_EQ(dimensions(), dimensionsBefore);
    EXPECT_EQ(readAll(settingsFile).find("randrFitInProgress"), std::string::npos)
        << "a record was left for the next start";
    (*session)->close();
}
