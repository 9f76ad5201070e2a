/*
 * Starts a private D-Bus daemon and a gnome-keyring-daemon on it, so that keychain tests leave the
 * user's own keyring alone. `shared` builds one session per process and remembers the outcome.
 * `start` works in a fixed order: folder, bus, bus address, keyring, then this process's own
 * connection, since each step needs the one before. Finally it polls until the secret service
 * answers. The destructor stops both daemons and deletes the folder, also after a start that
 * failed halfway.
 */
#include "tests/support/SecretServiceSession.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "Tessalink/Security/KeychainStore.hpp"

extern char** environ;

namespace Tessalink::Testing {
namespace {

// Descriptors to place in the child; -1 leaves that one as inherited.
struct ChildSetup {
    int stdinFd = -1;
    int stdoutFd = -1;
    int extraFd = -1;  // becomes fd 3
};

// fork+exec rather than posix_spawn so the child dies with us (PR_SET_PDEATHSIG) even when
// a test crashes before the destructor runs.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const ChildSetup& setup) {
    // Both arrays are built before the fork, because a child forked from a threaded process should
    // not allocate memory. They point into `args` and `env`, which outlive the exec call.
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // Covers failure too: fork's -1 goes back to the caller, and `stop` ignores it.
    if (pid != 0) {
        return pid;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before prctl took effect, and then no signal would come. A changed
    // parent pid reveals that.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // Copies made by dup2 are not close-on-exec, so they survive the exec that closes the
    // originals.
    if (setup.stdinFd >= 0) {
        ::dup2(setup.stdinFd, 0);
    }
    if (setup.stdoutFd >= 0) {
        ::dup2(setup.stdoutFd, 1);
        ::dup2(setup.stdoutFd, 2);
    }
    if (setup.extraFd >= 0) {
        ::dup2(setup.extraFd, 3);
    }
    ::closefrom(4);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only asks the bus and does not start the service. An error counts as no owner, so the waiting
// loop simply tries again.
bool nameHasOwner(GDBusConnection* bus, const char* name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// The check matters: kill with -1 would signal every process the user may signal. Resetting `pid`
// makes a second call harmless, as when the destructor follows `stopKeyringForTest`.
void stop(pid_t& pid) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// `start` replaces @FOLDER@ with the session's own folder, so the bus socket is created there.
constexpr const char* busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@FOLDER@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

std::expected<SecretServiceSession*, std::string> SecretServiceSession::shared() {
    static std::unique_ptr<SecretServiceSession> session;
    static std::string failure;
    // A failure is kept as well: later calls return the same text at once and do not wait through
    // another start. The failed session is destroyed on leaving this block, which stops whatever
    // it had started.
    if (!session && failure.empty()) {
        std::unique_ptr<SecretServiceSession> fresh(new SecretServiceSession());
        failure = fresh->start();
        if (failure.empty()) {
            session = std::move(fresh);
        }
    }
    if (!session) {
        return std::unexpected(failure);
    }
    // The static pointer keeps ownership; callers must not delete the session.
    return session.get();
}

// Returns an empty string on success, otherwise the reason for the failure.
std::string SecretServiceSession::start() {
    char pattern[] = "/tmp/pelmaris-keyring-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return std::string("mkdtemp: ") + std::strerror(errno);
    }
    // Stored right after creation, so the destructor removes the folder if a later step fails.
    folder_ = pattern;
    for (const char* sub : {"/data", "/run", "/home", "/config", "/cache"}) {
        std::filesystem::create_directories(folder_ + sub);
        std::filesystem::permissions(folder_ + sub, std::filesystem::perms::owner_all);
    }
    std::string config = busConfig;
    config.replace(config.find("@FOLDER@"), 8, folder_);
    std::ofstream(folder_ + "/bus.conf") << config;

    int addressPipe[2];
    if (::pipe2(addressPipe, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        env.emplace_back(*e);
    }
    // With --nofork the pid stays that of the daemon itself, so `stop` reaches it. The address is
    // printed to descriptor 3, where `spawn` puts the pipe's write end.
    bus_ = spawn({"dbus-daemon", "--config-file=" + folder_ + "/bus.conf", "--nofork", "--print-address=3"}, env,
                 ChildSetup{-1, -1, addressPipe[1]});
    ::close(addressPipe[1]);
    std::string address;
    char c = 0;
    // The parent's write end is closed by now, so a daemon that dies without printing gives end of
    // file and an empty address, not a hang.
    while (::read(addressPipe[0], &c, 1) == 1 && c != '\n') {
        address += c;
    }
    ::close(addressPipe[0]);
    if (address.empty()) {
        return "dbus-daemon did not start (is it installed?)";
    }
    busAddress_ = address;

    std::vector<std::string> keyringEnv;
    for (const auto& e : env) {
        // rfind at position 0 tests for a prefix. The old entries are dropped, not just followed
        // by new ones, because a name listed twice leaves open which value counts. DISPLAY is not
        // set again.
        if (e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0 && e.rfind("XDG_", 0) != 0 && e.rfind("HOME=", 0) != 0 &&
            e.rfind("DISPLAY=", 0) != 0) {
            keyringEnv.push_back(e);
        }
    }
    keyringEnv.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    keyringEnv.push_back("XDG_DATA_HOME=" + folder_ + "/data");
    keyringEnv.push_back("XDG_RUNTIME_DIR=" + folder_ + "/run");
    keyringEnv.push_back("XDG_CONFIG_HOME=" + folder_ + "/config");
    keyringEnv.push_back("XDG_CACHE_HOME=" + folder_ + "/cache");
    keyringEnv.push_back("HOME=" + folder_ + "/home");
    int passwordPipe[2];
    if (::pipe2(passwordPipe, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    const int log = ::open((folder_ + "/keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // --unlock reads the password from standard input up to its end, so the write end has to be
    // closed after writing.
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, keyringEnv,
                     ChildSetup{passwordPipe[0], log, -1});
    ::close(passwordPipe[0]);
    ::close(log);
    // The login keyring's password: a throwaway keyring in a throwaway folder.
    const char password[] = "pw";
    // Leaves out the terminating NUL: 3 - 1 = 2 bytes.
    [[maybe_unused]] auto written = ::write(passwordPipe[1], password, sizeof password - 1);
    ::close(passwordPipe[1]);

    // From here on this process talks to the private bus. The bus connection must not end
    // the process when the bus goes away at exit (GDBus's default for the session bus).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    GError* error = nullptr;
    // GLib shares one session bus connection per process and looks up the address when it is made,
    // so the variable must be set before anything here uses the session bus.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string text = std::string("cannot connect to the private bus: ") + error->message;
        g_clear_error(&error);
        return text;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    // Waiting for another process to come up; not a measurement.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(keyring_, &status, WNOHANG) == keyring_) {
            // waitpid has reaped the child and its pid may be reused, so the destructor must not
            // signal it.
            keyring_ = -1;
            g_object_unref(bus);
            return "gnome-keyring-daemon exited at start: " + readFile(folder_ + "/keyring.log");
        }
        // The name is checked first, so the store is not tried until the service is on the bus.
        if (nameHasOwner(bus, "org.freedesktop.secrets") && KeychainStore::checkAvailable()) {
            ready = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_object_unref(bus);
    if (!ready) {
        return "gnome-keyring-daemon did not offer an unlocked default collection: " +
               readFile(folder_ + "/keyring.log");
    }
    return {};
}

void SecretServiceSession::stopKeyringForTest() { stop(keyring_); }

SecretServiceSession::~SecretServiceSession() {
    // The keyring goes before the bus it is connected to, and the folder last, once neither daemon
    // uses it. The error_code form keeps a failed removal from throwing out of the destructor.
    stop(keyring_);
    stop(bus_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

}  // namespace Tessalink::Testing
