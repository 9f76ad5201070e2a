/*
 * Gives a test a network namespace of its own with a private D-Bus system bus and an avahi-daemon,
 * apart from the machine's. An idle holder process keeps the namespace alive; the daemon and the
 * test's programs join it through the holder's /proc entry, while the bus stays outside and is
 * reached by a socket in /tmp. Children are started through one fork-and-exec function that
 * reports which step failed. Failures are sorted into "this machine cannot do it", which skips a
 * test, and "something broke", which fails it. While the bus exists, DBUS_SYSTEM_BUS_ADDRESS of
 * the test process points to it; destruction restores the variable.
 */
#include "tests/support/AvahiNamespace.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace Tessalink::Testing {
namespace {

using Error = AvahiNamespaceError;
using namespace std::chrono_literals;

// The flag decides what a test does with the error: true here leads to a skip, false in broken to
// a failure.
Error unavailable(std::string reason) { return {true, std::move(reason)}; }
Error broken(std::string reason) { return {false, std::move(reason)}; }

// Finds the full path in the parent, because the child uses execve, which does not search PATH. A
// name with a slash is taken as a path and not searched for. The sbin folders are added since
// daemons often live there and an ordinary user's PATH may lack them.
std::optional<std::string> findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
    }
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    path += ":/usr/sbin:/sbin";
    std::stringstream dirs(path);
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty PATH entry traditionally means the current folder; it is passed over.
        if (dir.empty()) {
            continue;
        }
        auto candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// What a child does between fork and exec. Everything is prepared before the fork: after it,
// in a process that may have other threads, the child calls only async-signal-safe functions.
struct ChildSetup {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    bool newNetns = false;
    // An open descriptor of the namespace to enter, or -1 to stay in the caller's. The caller
    // keeps ownership of the descriptors in this struct and closes them after spawnChild.
    int joinNetns = -1;
    bool privateRun = false;  // own mount namespace with an empty /run (avahi's pid file lives there)
    // Receives standard output and standard error together; -1 leaves both as inherited.
    int outputFd = -1;
    int addressFd = -1;       // becomes fd 3 (dbus-daemon --print-address=3)
};

// Listed in the order the child takes the steps. The value travels through the report pipe as a
// plain int, and stepName turns it back into words.
enum ChildStep : int { stepDeathSignal = 1, stepJoin, stepUnshareNet, stepUnshareMount, stepMount, stepExec };

const char* stepName(int step) {
    switch (step) {
        case stepDeathSignal: return "parent vanished";
        case stepJoin: return "setns";
        case stepUnshareNet: return "unshare(CLONE_NEWNET)";
        case stepUnshareMount: return "unshare(CLONE_NEWNS)";
        case stepMount: return "mount";
        case stepExec: return "exec";
        default: return "?";
    }
}

// Reports the step and errno in a single small write, which a pipe delivers whole. _exit is used
// so that exit handlers and unflushed streams copied from the parent do not run in the child.
[[noreturn]] void childFail(int pipeFd, int step) {
    const std::array<int, 2> report{step, errno};
    (void)!write(pipeFd, report.data(), sizeof report);
    _exit(127);
}

// Forks and execs. Returns once the child has passed every step and exec'd (the report pipe
// closes on exec), or with the step that failed and why.
std::expected<pid_t, Error> spawnChild(const ChildSetup& setup) {
    // These arrays only point into the strings of setup, which must stay unchanged until the child
    // has exec'd. execve needs the null pointer at the end of each.
    std::vector<char*> argv;
    for (const auto& a : setup.argv) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : setup.env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    int report[2];
    // Close-on-exec is what makes the pipe a success signal: a successful exec closes the child's
    // end, and the parent reads end of file. Setting it within pipe2 also keeps a child forked by
    // another thread at that moment from carrying the pipe through its own exec.
    if (pipe2(report, O_CLOEXEC) != 0) {
        return std::unexpected(broken(fmt::format("pipe: {}", std::strerror(errno))));
    }
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        close(devNull);
        return std::unexpected(broken(fmt::format("fork: {}", std::strerror(errno))));
    }
    if (pid == 0) {
        close(report[0]);
        // The death signal is not sent if the parent was gone before prctl ran, so the parent's
        // pid, taken before the fork, is compared as well. Linux ties this signal to the thread
        // that forked, so a child also dies when that thread ends, even if the process lives on.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            childFail(report[1], stepDeathSignal);
        }
        // CLONE_NEWNET makes setns refuse a descriptor that is not a network namespace.
        if (setup.joinNetns >= 0 && setns(setup.joinNetns, CLONE_NEWNET) != 0) {
            childFail(report[1], stepJoin);
        }
        if (setup.newNetns && unshare(CLONE_NEWNET) != 0) {
            childFail(report[1], stepUnshareNet);
        }
        if (setup.privateRun) {
            if (unshare(CLONE_NEWNS) != 0) {
                childFail(report[1], stepUnshareMount);
            }
            // The propagation change must come first. A new mount namespace may still share mount
            // events with the old one, and the empty /run would then appear on the machine itself.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
                childFail(report[1], stepMount);
            }
        }
        // The descriptors opened here are close-on-exec, but the copies made by dup2 are not, so
        // the program keeps its standard streams and the originals vanish.
        if (devNull >= 0) {
            dup2(devNull, 0);
        }
        if (setup.outputFd >= 0) {
            dup2(setup.outputFd, 1);
            dup2(setup.outputFd, 2);
        }
        if (setup.addressFd >= 0) {
            dup2(setup.addressFd, 3);
        }
        // execve returns only when it fails, so the line after it needs no condition.
        execve(argv[0], argv.data(), envp.data());
        childFail(report[1], stepExec);
    }
    // The parent's copy of the writing end must go before the read; while it is open, the read
    // below would never see end of file.
    close(report[1]);
    if (devNull >= 0) {
        close(devNull);
    }
    std::array<int, 2> failure{};
    ssize_t n;
    do {
        n = read(report[0], failure.data(), sizeof failure);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    // Nothing to read means that exec closed the pipe. The child is then running the program and
    // the caller has to reap it.
    if (n <= 0) {
        return pid;
    }
    int status = 0;
    // The failed child is already on its way to _exit; collecting it here leaves no zombie.
    waitpid(pid, &status, 0);
    auto reason = fmt::format("{}: {} ({})", setup.argv[0], stepName(failure[0]), std::strerror(failure[1]));
    // No privilege for namespaces or mounts means this machine cannot host the test at all.
    const bool denied = failure[1] == EPERM || failure[1] == EACCES || failure[1] == ENOSYS;
    const bool namespaceStep = failure[0] == stepUnshareNet || failure[0] == stepUnshareMount ||
                               failure[0] == stepMount || failure[0] == stepJoin;
    // Both conditions must hold. EPERM from unshare(CLONE_NEWNET) says that the machine forbids
    // namespaces, so the test is skipped; EACCES from exec is a broken setup and fails.
    return std::unexpected(Error{denied && namespaceStep, std::move(reason)});
}

// Copies this process's environment without its bus address, then adds the given one. An empty
// argument leaves the variable out altogether instead of setting it to nothing.
std::vector<std::string> environmentWith(const std::string& busAddress) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        // 24 is the length of the name with its equals sign, so a variable whose name merely
        // begins the same way is kept.
        if (std::strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0) {
            env.emplace_back(*e);
        }
    }
    if (!busAddress.empty()) {
        env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress);
    }
    return env;
}

// A file that cannot be opened gives empty text and no error, as the result only fills out
// messages.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A test process killed outright cannot clean up; its daemons die with it (PR_SET_PDEATHSIG),
// and the next run sweeps away the files of every owner that no longer lives.
void removeLeftoversOfDeadProcesses() {
    // With an error code passed, a /tmp that cannot be listed makes the loop empty instead of
    // throwing.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
        const auto name = entry.path().filename().string();
        constexpr std::string_view prefix = "pelmaris-avahi-";
        if (!name.starts_with(prefix)) {
            continue;
        }
        auto rest = std::string_view(name).substr(prefix.size());
        if (rest.starts_with("bus-")) {
            rest.remove_prefix(4);
        }
        // Takes the leading digits as the owner's pid: "pelmaris-avahi-4321-Ab12Cd" gives 4321,
        // and so does "pelmaris-avahi-bus-4321.socket" once "bus-" is removed. A name without
        // digits gives 0 and is left alone.
        const pid_t owner = static_cast<pid_t>(std::atol(std::string(rest.substr(0, rest.find_first_not_of("0123456789"))).c_str()));
        // Signal 0 only asks whether the process exists. A failure with EPERM means that it lives
        // under another user, so only ESRCH counts as gone. The test for a positive number keeps 0
        // out, which would mean this process's own group.
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
    }
}

}  // namespace

// ------------------------------------------------------------------ NamespaceProcess

bool NamespaceProcess::isRunning() {
    // Once the process has been collected, its pid may be given to another one. The flag keeps
    // later calls from waiting for, or signalling, a stranger.
    if (reaped_) {
        return false;
    }
    // WNOHANG returns 0 while the process runs. When it has ended, this same call collects it and
    // stores the status that wait evaluates later.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        reaped_ = true;
    }
    return !reaped_;
}

// Asks politely first and kills after five seconds. Calling it again, or on a process that ended
// by itself, does nothing.
void NamespaceProcess::stop() {
    if (!isRunning()) {
        return;
    }
    kill(pid_, SIGTERM);
    // -1 alone is ambiguous: wait returns it both on timeout and for a process ended by a signal,
    // which is how many programs respond to SIGTERM. reaped_ tells the two apart.
    if (wait(5s) == -1 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
}

// Returns the exit code, or -1 if the guard ran out or a signal ended the process. After a timeout
// the process is still running; ending it is up to the caller.
int NamespaceProcess::wait(std::chrono::seconds guard) {
    // A hang guard, not a timing expectation: a program that never ends must not hang the suite.
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (isRunning()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

// ------------------------------------------------------------------ AvahiNamespace

std::expected<std::unique_ptr<AvahiNamespace>, AvahiNamespaceError> AvahiNamespace::start(Options options) {
    // Checked before anything is started, so a missing program is reported as unavailable and not
    // as a failure halfway through.
    for (const char* program : {"dbus-daemon", "avahi-daemon", "ip", "sleep"}) {
        if (!findProgram(program)) {
            return std::unexpected(unavailable(fmt::format("{} is not installed", program)));
        }
    }
    removeLeftoversOfDeadProcesses();
    // From here on every early return destroys world, whose destructor undoes what has been
    // started so far. Each process is therefore stored in it as soon as it exists.
    std::unique_ptr<AvahiNamespace> world(new AvahiNamespace());
    // The pid in the name lets a later run recognise the folder of a dead process. mkdtemp
    // replaces the X's in place, so folder points to the final name.
    auto folderTemplate = fmt::format("/tmp/pelmaris-avahi-{}-XXXXXX", getpid());
    char* folder = folderTemplate.data();
    if (!mkdtemp(folder)) {
        return std::unexpected(broken(fmt::format("mkdtemp: {}", std::strerror(errno))));
    }
    world->folder_ = folder;

    // The holder does nothing but keep the namespace alive, so the daemon can come and go.
    ChildSetup holder;
    holder.argv = {*findProgram("sleep"), "infinity"};
    holder.env = environmentWith("");
    holder.newNetns = true;
    // When this returns, the namespace exists already, because the child creates it before exec.
    auto holderPid = spawnChild(holder);
    if (!holderPid) {
        return std::unexpected(holderPid.error());
    }
    world->holder_ = std::make_unique<NamespaceProcess>(*holderPid, "namespace holder");

    // The loopback interface of a new network namespace starts out down.
    if (auto up = world->run({"ip", "link", "set", "lo", "up"}); !up) {
        return std::unexpected(up.error());
    }
    if (options.vethPair) {
        // Order matters: the "default" setting applies only to interfaces created after it, so it
        // precedes the pair. Both ends stay in this one namespace, with addresses in the same /24
        // network.
        for (const auto& command : std::vector<std::vector<std::string>>{
                 // Link-local addresses would otherwise stay tentative for a second or more of
                 // duplicate detection, and the daemon announces only addresses in use: a
                 // lookup on a loaded machine could come before them.
                 {"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"},
                 {"ip", "link", "add", "pv0", "type", "veth", "peer", "name", "pv1"},
                 {"ip", "addr", "add", "10.9.0.1/24", "dev", "pv0"},
                 {"ip", "addr", "add", "10.9.0.2/24", "dev", "pv1"},
                 {"ip", "link", "set", "pv0", "up"},
                 {"ip", "link", "set", "pv1", "up"},
             }) {
            if (auto done = world->run(command); !done) {
                return std::unexpected(done.error());
            }
        }
    }
    // The bus comes before the daemon, which has to claim its name there and gets the address
    // through its environment.
    if (auto bus = world->startBus(); !bus) {
        return std::unexpected(bus.error());
    }
    if (options.startDaemon) {
        if (auto daemon = world->startDaemon(); !daemon) {
            return std::unexpected(daemon.error());
        }
    }
    return world;
}

AvahiNamespace::~AvahiNamespace() {
    // Only weak pointers are kept, so a program its caller still holds is stopped here, and one
    // already let go is passed over. Programs go first, then daemon, bus and holder, so each ends
    // before what it depends on.
    for (auto& weak : spawned_) {
        if (auto process = weak.lock()) {
            process->stop();
        }
    }
    daemon_.reset();
    bus_.reset();
    holder_.reset();
    // The address is set only once the bus is up, so the environment is restored only if it was
    // changed.
    if (!busAddress_.empty()) {
        if (hadPreviousBusAddress_) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", previousBusAddress_.c_str(), 1);
        } else {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    if (!busSocket_.empty()) {
        std::filesystem::remove(busSocket_, ignored);
    }
}

std::expected<void, AvahiNamespaceError> AvahiNamespace::startBus() {
    // libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process and keeps it, so every bus this
    // process makes listens at the same path; a stale socket of an earlier one goes first.
    const std::filesystem::path socket = fmt::format("/tmp/pelmaris-avahi-bus-{}.socket", getpid());
    std::error_code ignored;
    std::filesystem::remove(socket, ignored);
    const auto config = folder_ / "bus.conf";
    // A system-type bus that lets everyone own and call everything: it exists only for this
    // test, so the machine's own bus and its policy stay untouched.
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << socket.string()
                          << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
    int address[2];
    // A second pipe, apart from the report pipe: that one tells that exec worked, this one that
    // the bus is ready.
    if (pipe2(address, O_CLOEXEC) != 0) {
        return std::unexpected(broken(fmt::format("pipe: {}", std::strerror(errno))));
    }
    const int log = open((folder_ / "bus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ChildSetup setup;
    // --nofork keeps the daemon in the spawned process, so the pid stays the one to stop. The
    // descriptor number in --print-address has to match the one the child moves addressFd to.
    setup.argv = {*findProgram("dbus-daemon"), "--nofork", "--nopidfile", "--config-file=" + config.string(),
                  "--print-address=3"};
    setup.env = environmentWith("");
    setup.outputFd = log;
    setup.addressFd = address[1];
    auto pid = spawnChild(setup);
    // Without closing this end, a bus that dies before printing would leave the read below waiting
    // forever.
    close(address[1]);
    close(log);
    if (!pid) {
        close(address[0]);
        return std::unexpected(pid.error());
    }
    bus_ = std::make_unique<NamespaceProcess>(*pid, "dbus-daemon");
    // The bus prints its address once it listens: reading it is the readiness signal.
    std::string printed;
    char c;
    while (read(address[0], &c, 1) == 1 && c != '\n') {
        printed.push_back(c);
    }
    close(address[0]);
    if (printed.empty()) {
        return std::unexpected(broken("dbus-daemon did not start: " + readFile(folder_ / "bus.log")));
    }
    busSocket_ = socket;
    // Built from the socket path rather than the printed text, which serves only as the signal.
    // The address is therefore the same for each bus of this process.
    busAddress_ = "unix:path=" + socket.string();
    // The old value must be saved before setenv overwrites it. A variable that was unset is
    // remembered as such, so that it is removed again and not left empty.
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        hadPreviousBusAddress_ = true;
        previousBusAddress_ = previous;
    }
    // This is for the Avahi client in the test process itself; children get the address through
    // environmentWith.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(), 1);
    return {};
}

// Does nothing while a daemon runs, and replaces one that has been stopped or has died. It returns
// only when the daemon answers on the bus, not as soon as it has been started.
std::expected<void, AvahiNamespaceError> AvahiNamespace::startDaemon() {
    if (daemon_ && daemon_->isRunning()) {
        return {};
    }
    const auto config = folder_ / "avahi-daemon.conf";
    std::ofstream(config) << "[server]\nuse-ipv4=yes\nuse-ipv6=yes\nenable-dbus=yes\n"
                             "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                             "[wide-area]\nenable-wide-area=no\n"
                             "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    // The last argument gives the daemon an empty /run of its own, so its pid file cannot clash
    // with that of a daemon already running on the machine.
    auto pid = spawnInside({*findProgram("avahi-daemon"), "-f", config.string(), "--no-drop-root", "--no-chroot",
                            "--no-rlimits", "--no-proc-title"},
                           "avahi-daemon.log", true);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    daemon_ = std::make_unique<NamespaceProcess>(*pid, "avahi-daemon");
    return waitForDaemon();
}

std::expected<void, AvahiNamespaceError> AvahiNamespace::waitForDaemon() {
    struct Watch {
        bool running = false;
        int error = 0;
    } watch;
    // Declared after watch and before client, so destruction runs the right way: the client goes
    // first, while the poll it uses and the struct its callback writes to still exist.
    std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(avahi_simple_poll_new(),
                                                                               avahi_simple_poll_free);
    int error = 0;
    // NO_FAIL: the client waits for the daemon to claim its bus name instead of failing.
    std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
        avahi_client_new(
            avahi_simple_poll_get(poll.get()), AVAHI_CLIENT_NO_FAIL,
            [](AvahiClient* c, AvahiClientState state, void* context) {
                auto* w = static_cast<Watch*>(context);
                // The callback runs on this thread, either within avahi_client_new or while the
                // poll iterates, so the fields need no locking.
                if (state == AVAHI_CLIENT_S_RUNNING) {
                    w->running = true;
                } else if (state == AVAHI_CLIENT_FAILURE) {
                    w->error = avahi_client_errno(c);
                }
            },
            &watch, &error),
        avahi_client_free);
    if (!client) {
        return std::unexpected(broken(fmt::format("avahi client: {}", avahi_strerror(error))));
    }
    // A hang guard only: the daemon normally answers within a second or two.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!watch.running) {
        if (watch.error != 0) {
            return std::unexpected(broken(fmt::format("avahi client: {}", avahi_strerror(watch.error))));
        }
        // Noticing an exit here reports the daemon's log at once instead of after the full minute.
        if (!daemon_->isRunning()) {
            return std::unexpected(broken("avahi-daemon exited: " + logText()));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::unexpected(broken("avahi-daemon did not come up: " + logText()));
        }
        // Returns after about 100 ms even if nothing happens, so the checks above are repeated
        // regularly.
        avahi_simple_poll_iterate(poll.get(), 100);
    }
    return {};
}

// Bus and holder stay, so startDaemon can later put a new daemon into the same namespace.
void AvahiNamespace::stopDaemon() { daemon_.reset(); }

// Starts a program in the namespace and returns without waiting for it to end. The caller owns the
// result; its output goes to programs.log, which all such programs append to.
std::expected<std::shared_ptr<NamespaceProcess>, AvahiNamespaceError> AvahiNamespace::spawn(
    const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return std::unexpected(broken("nothing to spawn"));
    }
    auto program = findProgram(argv[0]);
    if (!program) {
        return std::unexpected(unavailable(fmt::format("{} is not installed", argv[0])));
    }
    auto resolved = argv;
    resolved[0] = *program;
    auto pid = spawnInside(resolved, "programs.log", false);
    if (!pid) {
        return std::unexpected(pid.error());
    }
    auto process = std::make_shared<NamespaceProcess>(*pid, argv[0]);
    spawned_.push_back(process);
    return process;
}

std::expected<pid_t, AvahiNamespaceError> AvahiNamespace::spawnInside(const std::vector<std::string>& argv,
                                                                     const std::string& logName, bool privateRun) {
    // The path leads through the holder's /proc entry, so it can be opened only while the holder
    // exists. Without a holder the path is empty and open fails.
    const int netns = open(netnsPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) {
        return std::unexpected(broken(fmt::format("open {}: {}", netnsPath(), std::strerror(errno))));
    }
    const int log = open((folder_ / logName).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ChildSetup setup;
    setup.argv = argv;
    // Before startBus has finished, the address is empty and programs such as ip run without the
    // variable.
    setup.env = environmentWith(busAddress_);
    setup.joinNetns = netns;
    setup.privateRun = privateRun;
    setup.outputFd = log;
    auto pid = spawnChild(setup);
    // The child has its own copies since the fork, so these are closed whether or not it started.
    close(netns);
    close(log);
    return pid;
}

// Runs a command to its end and treats any result but 0 as an error, including -1 for a timeout or
// a signal.
std::expected<void, AvahiNamespaceError> AvahiNamespace::run(const std::vector<std::string>& argv) {
    auto process = spawn(argv);
    if (!process) {
        return std::unexpected(process.error());
    }
    const int status = (*process)->wait();
    // The message repeats the whole command with the log of all programs so far. A failing ip
    // counts as unavailable and skips the test, whereas any other command, such as sysctl, fails
    // it.
    if (status != 0) {
        std::string command;
        for (const auto& a : argv) {
            command += (command.empty() ? "" : " ") + a;
        }
        // A veth pair needs kernel support that some sandboxes lack.
        return std::unexpected(Error{argv[0] == "ip", fmt::format("'{}' failed with {}: {}", command, status,
                                                                   readFile(folder_ / "programs.log"))});
    }
    return {};
}

std::string AvahiNamespace::netnsPath() const {
    return holder_ ? fmt::format("/proc/{}/ns/net", holder_->pid()) : std::string();
}

std::string AvahiNamespace::logText() const {
    return readFile(folder_ / "avahi-daemon.log") + readFile(folder_ / "programs.log");
}

// Returns null after recording a skip or a failure. Both macros leave only the lambda below, so
// the caller must check for null before going on.
std::unique_ptr<AvahiNamespace> startAvahiNamespaceForTest(AvahiNamespace::Options options) {
    auto started = AvahiNamespace::start(options);
    if (started) {
        // The explicit move is needed because the pointer sits inside started, and a unique_ptr
        // cannot be copied.
        return std::move(*started);
    }
    // GTEST_SKIP returns from the function it is in, so it gets one of its own.
    const auto& error = started.error();
    [&error] {
        if (error.unavailable) {
            GTEST_SKIP() << "No Avahi namespace on this machine: " << error.reason;
        }
        // Fatal, so that a SetUp calling this keeps the test body from running.
        FAIL() << error.reason;
    }();
    return nullptr;
}

}  // namespace Tessalink::Testing
