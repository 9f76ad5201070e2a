// "pelmaris-host" quitting from its own menu while an update check waits on a feed server that
// accepts and then never answers: the process ends at once, closing that connection, instead of
// waiting for its transfer's own limit (20 s). The menu is opened by a real click on the host's
// icon in the tray and worked with the real keyboard.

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

#include "tests/host-app/ui/Desktop.hpp"
#include "tests/support/SilentServer.hpp"
#include "tests/support/TempFolder.hpp"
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
    // Spawned, not forked: this process has threads, and a forked child may only exec. The
    // program is pelmaris-host unless another of the build's programs is named.
    Host(const std::filesystem::path& home, const std::string& display, const std::string& programName = "pelmaris-host",
         std::vector<std::string> arguments = {})
        : log_(home / "host.log"), output_(home / "host.out") {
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
        std::string program = std::string(PELMARIS_BINARY_DIR) + "/" + programName;
        arguments.insert(arguments.begin(), program);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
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
    /// What it wrote on standard output so far.
    std::string output() const { return readAll(output_); }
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

private:
    std::filesystem::path log_;
    std::filesystem::path output_;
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

// A program whose Qt X connection the server breaks (xkill on its window) while it holds a fit
// ends through Qt's own exit, which runs none of the will-terminate work. The fit's connection
// still answers, so the desktop is as before the fit once the process is gone, and nothing is
// left for the next start to repair. The program holds the fit as the host does, with the
// host's arrangement for that exit.
TEST_F(HostQuitOnADesktop, AProgramWhoseXConnectionIsKilledDuringAFitLeavesTheDesktopAsBefore) {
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

    Tessalink::Testing::TempFolder home;
    std::filesystem::create_directories(home.path() / "run");
    const auto settings = home.path() / "settings";
    Host holder(home.path(), display, "fit-holder", {settings.string()});
    ASSERT_TRUE(pumpUntil([&] { return holder.output().find('\n') != std::string::npos || holder.exited(); }, 60s))
        << holder.log();
    ASSERT_FALSE(holder.exited()) << holder.log();
    const auto line = holder.output();
    ASSERT_EQ(line.rfind("fitted ", 0), 0u) << line;
    ASSERT_NE(layout(), layoutBefore) << "the desktop was not fitted";
    const auto settingsFile = settings / "com.quarrywren.Pelmaris.json";
    ASSERT_NE(readAll(settingsFile).find("randrFitInProgress"), std::string::npos) << "the fit was not recorded";

    auto killed = Tessalink::Testing::runOnDisplay(display, {"xkill", "-id", line.substr(7, line.size() - 8)});
    ASSERT_TRUE(killed.has_value()) << killed.error();
    ASSERT_TRUE(pumpUntil([&] { return holder.exited(); }, 60s)) << holder.log();
    EXPECT_NE(holder.log().find("The X11 connection broke"), std::string::npos) << holder.log();
    EXPECT_EQ(layout(), layoutBefore);
    EXPECT_EQ(dimensions(), dimensionsBefore);
    const auto record = readAll(settingsFile);
    EXPECT_EQ(record.find("randrFitInProgress"), std::string::npos) << "a record was left for the next start: " << record;
}
