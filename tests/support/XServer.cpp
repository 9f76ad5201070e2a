#include "tests/support/XServer.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Tessalink::Testing {

namespace {

// The same configuration `make run` uses for its private desktop (scripts/run-host).
const char* dummyConfigPath = PELMARIS_SOURCE_DIR "/scripts/xorg-dummy.conf";

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// In a forked child: becomes `argv`, or ends the child when it cannot.
[[noreturn]] void execOrExit(std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

}  // namespace

std::expected<std::unique_ptr<XServer>, std::string> XServer::start(Options options) {
    char pattern[] = "/tmp/pelmaris-x-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return std::unexpected(std::string("cannot make a folder for the X server: ") + std::strerror(errno));
    }
    const std::filesystem::path folder(pattern);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<std::string> argv;
    if (options.kind == Kind::xvfb) {
        argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
                "-noreset", "-nolisten", "tcp", "+extension", "RANDR"};
    } else {
        argv = {"Xorg", "-displayfd", std::to_string(fds[1]), "-config", dummyConfigPath,
                "-configdir", (folder / "conf.d").string(), "-logfile", (folder / "Xorg.log").string(),
                "-noreset", "-nolisten", "tcp", "-novtswitch", "-sharevts"};
        std::filesystem::create_directory(folder / "conf.d");
    }
    for (auto& extra : options.extraArguments) {
        argv.push_back(extra);
    }

    const auto logPath = folder / "server.log";
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // The display number travels through the pipe's write end; keep it open across exec.
        ::fcntl(fds[1], F_SETFD, 0);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::setsid();
        execOrExit(argv);
    }
    ::close(fds[1]);

    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd waitFor{fds[0], POLLIN, 0};
    for (int waited = 0; waited < 30'000;) {
        const int ready = ::poll(&waitFor, 1, 250);
        waited += 250;
        if (ready > 0) {
            char buffer[32];
            const auto n = ::read(fds[0], buffer, sizeof buffer);
            if (n > 0) {
                number.append(buffer, static_cast<std::size_t>(n));
                if (number.find('\n') != std::string::npos) {
                    break;
                }
                continue;
            }
            break;  // the server closed the pipe: it ended
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            break;
        }
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) {
        number.pop_back();
    }
    std::unique_ptr<XServer> server(new XServer(pid, ":" + number, options.kind, folder));
    if (number.empty()) {
        std::ifstream in(logPath);
        std::stringstream log;
        log << in.rdbuf();
        server->stop();
        return std::unexpected(argv[0] + " did not start: " + log.str());
    }
    return server;
}

void XServer::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        ::usleep(20'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

XServer::~XServer() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::expected<std::string, std::string> runOnDisplay(const std::string& display, std::vector<std::string> argv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        ::setenv("DISPLAY", display.c_str(), 1);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        execOrExit(argv);
    }
    ::close(out[1]);
    auto output = readAll(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(argv[0] + " failed: " + output);
    }
    return output;
}

}  // namespace Tessalink::Testing
