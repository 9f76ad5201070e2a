#pragma once
// A private X server for one test or one test program: Xvfb for capture and input (fixed size),
// or Xorg with the dummy driver where the screen must change size at run time (RandR fitting).
//
//     auto server = XServer::start();                       // Xvfb 1920x1080
//     if (!server) FAIL() << server.error();
//     setenv("DISPLAY", (*server)->display().c_str(), 1);   // or pass display() explicitly
//
// The server runs with -noreset (it would reset when its last client leaves) and listens on a
// Unix socket only. It dies with the test process (PR_SET_PDEATHSIG) and is stopped and reaped
// by the destructor, so a crashed test leaves no server behind. One thread uses an XServer.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Tessalink::Testing {

class XServer {
public:
    enum class Kind { xvfb, xorgDummy };

    struct Options {
        Kind kind = Kind::xvfb;
        /// Xvfb's screen size (fixed for its life). The Xorg dummy starts at its first mode.
        int width = 1920;
        int height = 1080;
        /// Extra arguments for the server, e.g. {"-extension", "XTEST"} to switch one off.
        std::vector<std::string> extraArguments;
    };

    /// Starts a server and waits until it accepts connections. The error says why it could not.
    static std::expected<std::unique_ptr<XServer>, std::string> start(Options options);
    static std::expected<std::unique_ptr<XServer>, std::string> start() { return start(Options{}); }

    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    /// The display name, e.g. ":37".
    const std::string& display() const { return display_; }
    Kind kind() const { return kind_; }
    pid_t pid() const { return pid_; }
    /// Stops the server now (SIGTERM, then SIGKILL); later calls do nothing. Lets a test see
    /// what its code does when the X connection is lost.
    void stop();

private:
    XServer(pid_t pid, std::string display, Kind kind, std::filesystem::path folder)
        : pid_(pid), display_(std::move(display)), kind_(kind), folder_(std::move(folder)) {}

    pid_t pid_;
    std::string display_;
    Kind kind_;
    std::filesystem::path folder_;
};

/// Runs `argv` with DISPLAY set to `display` and returns its standard output, or an error with
/// its output when it fails (for xdpyinfo, xrandr, xclip, xdotool in tests).
std::expected<std::string, std::string> runOnDisplay(const std::string& display, std::vector<std::string> argv);

}  // namespace Tessalink::Testing
