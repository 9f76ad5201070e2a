// "pelmaris-host" as a user starts it: on a desktop it serves on port 51920, keeps its identity
// from one start to the next, and quits normally (status 0) when the session asks it to.
// Each start runs in a network namespace of its own, so the fixed port is never taken by another
// host on this machine (another test run, or a host the developer is using).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Tessalink/Core/Constants.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/XServer.hpp"

using Tessalink::Testing::ChildProcess;
using Tessalink::Testing::TempFolder;
using Tessalink::Testing::XServer;

namespace {

// Starts the host, waits (bounded) for it to listen, reads its certificate's fingerprint over
// TLS, asks it to quit with `signal`, and prints what happened; the host's log follows a marker.
// `whileServing` runs once the launch steps are done; its output follows the fingerprint.
std::string serveOnce(const std::string& display, const TempFolder& home, const std::string& signal,
                      const std::string& whileServing = "") {
    const std::string host = std::string(PELMARIS_BINARY_DIR) + "/pelmaris-host";
    const std::string log = (home.path() / "host.log").string();
    const std::string script =
        "export DISPLAY='" + display + "' HOME='" + home.path().string() + "' XDG_CONFIG_HOME= XDG_DATA_HOME=; '" +
        host + "' 2>'" + log + "' & pid=$!\n"
        "for i in $(seq 1 600); do grep -q 'Listening on port' '" + log + "' && grep -q 'Launched:' '" + log +
        "' && break; kill -0 $pid 2>/dev/null || break; sleep 0.05; done\n"
        "openssl s_client -connect 127.0.0.1:" + std::to_string(Tessalink::defaultPort) + " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256 "
        "2>/dev/null || echo unreachable\n" + whileServing + "\n"
        "kill -" + signal + " $pid; wait $pid; echo \"status $?\"\n"
        "echo '-- log'; cat '" + log + "'\n";
    ChildProcess child({"unshare", "--net", "bash", "-c", "ip link set lo up || exit 1\n" + script});
    return child.wait().output;
}

// The first line: the certificate's fingerprint as openssl prints it.
std::string certificate(const std::string& out) { return out.substr(0, out.find('\n')); }

bool quitNormally(const std::string& out) { return out.find("\nstatus 0\n") != std::string::npos; }

}  // namespace

TEST(HostProgram, ServesOnItsPortAndQuitsNormallyOnTermination) {
    auto server = XServer::start(XServer::Options{.width = 1280, .height = 720});
    ASSERT_TRUE(server) << server.error();
    TempFolder home;

    for (const char* signal : {"TERM", "INT"}) {
        SCOPED_TRACE(signal);
        const auto out = serveOnce((*server)->display(), home, signal);
        EXPECT_TRUE(certificate(out).starts_with("sha256 Fingerprint=")) << out;
        EXPECT_TRUE(quitNormally(out)) << out;
        EXPECT_NE(out.find("Listening on port " + std::to_string(Tessalink::defaultPort)), std::string::npos) << out;
        EXPECT_NE(out.find("Pelmaris (Linux) launched, protocol v7"), std::string::npos) << out;
        // X has no Universal Control: nothing of it is recorded or said, launch and quit alike.
        EXPECT_EQ(out.find("Universal Control"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".config/pelmaris/com.apple.universalcontrol.json"));
        std::ifstream settings(home.path() / ".config/pelmaris/com.quarrywren.Pelmaris.json");
        const std::string saved((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
        EXPECT_EQ(saved.find("universalControl"), std::string::npos) << saved;
    }
}

TEST(HostProgram, KeepsItsIdentityFromOneStartToTheNext) {
    auto server = XServer::start(XServer::Options{.width = 1280, .height = 720});
    ASSERT_TRUE(server) << server.error();
    TempFolder home;

    const auto first = serveOnce((*server)->display(), home, "TERM");
    ASSERT_TRUE(certificate(first).starts_with("sha256 Fingerprint=")) << first;
    EXPECT_NE(first.find("Created device identity"), std::string::npos) << first;
    const auto second = serveOnce((*server)->display(), home, "TERM");
    EXPECT_TRUE(quitNormally(second)) << second;
    EXPECT_EQ(certificate(second), certificate(first)) << second;
    EXPECT_EQ(second.find("Created device identity"), std::string::npos) << second;
}

TEST(HostProgram, OpensTheSetupWindowByItselfOnlyWhenAPermissionIsMissing) {
    // Waits (bounded) for the window to be mapped, then says whether it was.
    const std::string setupShown =
        "for i in $(seq 1 100); do xwininfo -root -tree | grep -q '\"Pelmaris Setup\"' && break; sleep 0.05; done; "
        "xwininfo -root -tree | grep -q '\"Pelmaris Setup\"' && echo 'setup shown' || echo 'no setup'";
    struct Case {
        const char* name;
        std::vector<std::string> serverArguments;
        const char* expected;
        const char* logged;
    };
    const Case cases[] = {
        {"with XTEST", {}, "no setup", "seeing the screen granted, posting input (the X server's XTEST extension) granted"},
        {"without XTEST", {"-extension", "XTEST"}, "setup shown", "posting input (the X server's XTEST extension) missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = XServer::start(XServer::Options{.width = 1280, .height = 720, .extraArguments = c.serverArguments});
        ASSERT_TRUE(server) << server.error();
        TempFolder home;
        const auto out = serveOnce((*server)->display(), home, "TERM", setupShown);
        EXPECT_NE(out.find(std::string("\n") + c.expected + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        EXPECT_TRUE(quitNormally(out)) << out;
    }
}

TEST(HostProgram, ASecondStartOnTheSameDisplayLeavesTheFirstAloneAndACrashedOneBlocksNothing) {
    auto server = XServer::start(XServer::Options{.width = 1280, .height = 720});
    ASSERT_TRUE(server) << server.error();
    TempFolder home;
    const std::string host = std::string(PELMARIS_BINARY_DIR) + "/pelmaris-host";
    const std::string folder = home.path().string();
    const std::string waitListening =
        "for i in $(seq 1 600); do grep -q 'Listening on port' \"$log\" && grep -q 'Launched:' \"$log\" && break; "
        "kill -0 $pid 2>/dev/null || break; sleep 0.05; done\n";
    const std::string script =
        "mkdir -m 700 '" + folder + "/run'\n"
        "export DISPLAY='" + (*server)->display() + "' HOME='" + folder + "' XDG_CONFIG_HOME= XDG_DATA_HOME= "
        "XDG_RUNTIME_DIR='" + folder + "/run'\n"
        "log='" + folder + "/first.log'; '" + host + "' 2>\"$log\" & pid=$!\n" + waitListening +
        "echo \"first $pid\"\n"
        // The second start: it must end by itself, with its one line.
        "'" + host + "' 2>'" + folder + "/second.log'; echo \"second status $?\"\n"
        "echo \"second lines $(wc -l <'" + folder + "/second.log')\"; cat '" + folder + "/second.log'\n"
        "kill -0 $pid && echo 'first still runs'\n"
        "grep -c 'Listening on port' \"$log\" | sed 's/^/first listened /'\n"
        // The first crashes: its lock must not block the next start.
        "kill -KILL $pid; wait $pid\n"
        "log='" + folder + "/third.log'; '" + host + "' 2>\"$log\" & pid=$!\n" + waitListening +
        "grep -q 'Listening on port' \"$log\" && echo 'third listens'\n"
        "kill -TERM $pid; wait $pid; echo \"third status $?\"\n";
    ChildProcess child({"unshare", "--net", "bash", "-c", "ip link set lo up || exit 1\n" + script});
    const auto out = child.wait().output;
    const auto firstAt = out.find("first ");
    ASSERT_NE(firstAt, std::string::npos) << out;
    const auto firstPid = out.substr(firstAt + 6, out.find('\n', firstAt) - firstAt - 6);
    EXPECT_NE(out.find("\nsecond status 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nsecond lines 1\nPelmaris is already running on display " + (*server)->display() +
                       " (process " + firstPid + "); this one quits.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nfirst still runs\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nfirst listened 1\n"), std::string::npos) << "the first never lost its port: " << out;
    EXPECT_NE(out.find("\nthird listens\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nthird status 0\n"), std::string::npos) << out;
}

// Started where no X server answers (over ssh, say): one line says so, on standard error, or on
// standard output for the debug capture, whose result line it is, and the program ends with 2
// instead of letting its toolkit abort it.
TEST(HostProgram, WithoutAnXDisplayItSaysSoInOneLineAndExitsWithTwo) {
    const std::pair<std::string, std::string> displays[] = {
        {"unset DISPLAY", "No X display to use: DISPLAY is not set"},
        {"export DISPLAY=:65533", "No X display to use: can't connect to \":65533\""},
    };
    const std::string host = std::string(PELMARIS_BINARY_DIR) + "/pelmaris-host";
    for (const auto& [environment, line] : displays) {
        for (const std::string mode : {"", " --record-debug-capture"}) {
            SCOPED_TRACE(environment + mode);
            TempFolder home;
            const std::string folder = home.path().string();
            ChildProcess child({"sh", "-c",
                                environment + "; export HOME='" + folder + "' XDG_CONFIG_HOME= XDG_RUNTIME_DIR='" +
                                    folder + "'; '" + host + "'" + mode + " >'" + folder + "/out' 2>'" + folder +
                                    "/err'; echo \"status $?\"; echo '-- out'; cat '" + folder + "/out'; echo '-- err'; cat '" +
                                    folder + "/err'"});
            const auto expected = mode.empty() ? "status 2\n-- out\n-- err\n" + line + "\n"
                                                : "status 2\n-- out\n" + line + "\n-- err\n";
            EXPECT_EQ(child.wait().output, expected);
        }
    }
}

// A second host on another display (a second desktop of the same user) finds the port taken by
// the first: its log says which port, once, while it retries quietly every 3 s, and it listens
// as soon as the first has gone.
TEST(HostProgram, ASecondHostWhosePortIsTakenNamesItOnceRetriesQuietlyAndListensOnceItIsFree) {
    auto firstDisplay = XServer::start(XServer::Options{.width = 1280, .height = 720});
    ASSERT_TRUE(firstDisplay) << firstDisplay.error();
    auto secondDisplay = XServer::start(XServer::Options{.width = 1280, .height = 720});
    ASSERT_TRUE(secondDisplay) << secondDisplay.error();
    TempFolder home;
    const std::string host = std::string(PELMARIS_BINARY_DIR) + "/pelmaris-host";
    const std::string folder = home.path().string();
    // Waits (bounded) until the log `$2` holds `$1` at least `$3` times.
    const std::string waitFor =
        "wait_for() { for i in $(seq 1 600); do [ \"$(grep -c \"$1\" \"$2\")\" -ge \"$3\" ] && return; sleep 0.05; done; }\n";
    const std::string script =
        waitFor + "mkdir -m 700 '" + folder + "/a' '" + folder + "/b'\n"
        "export XDG_CONFIG_HOME= XDG_DATA_HOME= XDG_RUNTIME_DIR=\n"
        "DISPLAY='" + (*firstDisplay)->display() + "' HOME='" + folder + "/a' '" + host + "' 2>'" + folder +
        "/first.log' & first=$!\n"
        "wait_for 'Listening on port 51920' '" + folder + "/first.log' 1\n"
        // Its retries are traced at debug level only: shown here to see them happen.
        "PELMARIS_LOG_LEVEL=debug DISPLAY='" + (*secondDisplay)->display() + "' HOME='" + folder + "/b' '" + host +
        "' 2>'" + folder + "/second.log' & second=$!\n"
        "wait_for 'debug: Restarting listener' '" + folder + "/second.log' 2\n"
        "kill -TERM $first; wait $first\n"
        "wait_for 'Listening on port 51920' '" + folder + "/second.log' 1\n"
        "kill -TERM $second; wait $second; echo \"second status $?\"\n"
        "log='" + folder + "/second.log'\n"
        "echo \"told $(grep -c 'error: Listener failed: Port 51920 is in use by another program' \"$log\")\"\n"
        "echo \"quiet retries $(grep -c 'debug: Restarting listener' \"$log\")\"\n"
        "echo \"loud retries $(grep -c 'info: Restarting listener' \"$log\")\"\n"
        "echo \"listened $(grep -c 'Listening on port 51920' \"$log\")\"\n"
        "echo '-- log'; cat \"$log\"\n";
    ChildProcess child({"unshare", "--net", "bash", "-c", "ip link set lo up || exit 1\n" + script});
    const auto out = child.wait().output;
    EXPECT_NE(out.find("\ntold 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nquiet retries 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nquiet retries 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nloud retries 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nlistened 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("second status 0\n"), std::string::npos) << out;
}
