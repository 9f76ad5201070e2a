#pragma once
// A private Avahi world for one test: a network namespace of our own, a private system bus and
// an avahi-daemon serving inside that namespace.
//
// What the namespace holds: `lo` up (Avahi serves on it, IPv4), nothing else unless
// `Options::vethPair` asks for a connected veth pair (pv0 10.9.0.1/24 and pv1 10.9.0.2/24),
// on which Avahi then reports every service once per interface and address family. Multicast
// never leaves the namespace.
//
// How a test reaches it: `start` points this process's DBUS_SYSTEM_BUS_ADDRESS at the private
// bus, so every Avahi client made in the test process (browsers, publishers of our own) talks to
// this daemon; the variable is restored when the namespace goes. Programs that must run inside
// the namespace itself (avahi-publish, `ip`) go through `spawn` or `run`.
//
// Clean-up: the destructor stops every program spawned here that still runs, the daemon and the
// bus, and removes the temporary folder. The namespace itself is anonymous and vanishes with its
// last process; every child is also killed by the kernel if this process dies
// (PR_SET_PDEATHSIG), so a crashed test leaves no daemon or namespace behind.
//
// Typical use in a fixture:
//
//     auto world = AvahiNamespace::start();
//     if (!world) {
//         if (world.error().unavailable) GTEST_SKIP() << world.error().reason;
//         FAIL() << world.error().reason;
//     }
//     auto publisher = (*world)->spawn({"avahi-publish", "-s", "Studio", "_pelmaris._tcp", "51920", "pv=7"});
//
// One thread (the test's) uses an AvahiNamespace; it is not thread-safe. A process holds at
// most one at a time: libdbus reads the bus address once per process, so each namespace's bus
// listens at the same per-process path.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Tessalink::Testing {

/// Why the Avahi world could not be set up. `unavailable` means the machine cannot host one
/// (no privilege to make a namespace, a program missing): tests report themselves skipped.
/// Otherwise something that should work broke: tests fail.
struct AvahiNamespaceError {
    bool unavailable = false;
    std::string reason;
};

/// A program started inside the namespace. Destroying it stops it (SIGTERM, then SIGKILL
/// after a grace period) and reaps it.
class NamespaceProcess {
public:
    NamespaceProcess(pid_t pid, std::string label) : pid_(pid), label_(std::move(label)) {}
    ~NamespaceProcess() { stop(); }
    NamespaceProcess(const NamespaceProcess&) = delete;
    NamespaceProcess& operator=(const NamespaceProcess&) = delete;

    pid_t pid() const { return pid_; }
    /// False once the program has exited (reaps it when it has).
    bool isRunning();
    /// Stops and reaps the program; does nothing once it is gone.
    void stop();
    /// Waits for the program to exit on its own; its exit status, or -1 when it was killed by
    /// a signal or did not end within `guard`.
    int wait(std::chrono::seconds guard = std::chrono::seconds(30));

private:
    pid_t pid_;
    std::string label_;
    bool reaped_ = false;
    int status_ = 0;
};

class AvahiNamespace {
public:
    struct Options {
        /// Add a connected veth pair next to `lo`.
        bool vethPair = false;
        /// Start avahi-daemon at once; otherwise call `startDaemon` later.
        bool startDaemon = true;
    };

    /// Makes the namespace and the bus, and the daemon unless told not to; waits until the
    /// daemon answers on the bus.
    static std::expected<std::unique_ptr<AvahiNamespace>, AvahiNamespaceError> start(Options options);
    static std::expected<std::unique_ptr<AvahiNamespace>, AvahiNamespaceError> start() { return start(Options{}); }

    ~AvahiNamespace();
    AvahiNamespace(const AvahiNamespace&) = delete;
    AvahiNamespace& operator=(const AvahiNamespace&) = delete;

    /// Starts avahi-daemon in the namespace and waits until it is up on the bus.
    std::expected<void, AvahiNamespaceError> startDaemon();
    /// Stops the daemon; clients see it vanish from the bus.
    void stopDaemon();

    /// Starts `argv` (a program name looked up in PATH, /usr/sbin and /sbin, then its
    /// arguments) inside the namespace with the private bus. Its output goes to a log file that
    /// `logText` returns. The program is also stopped when the namespace goes.
    std::expected<std::shared_ptr<NamespaceProcess>, AvahiNamespaceError> spawn(const std::vector<std::string>& argv);
    /// Runs `argv` inside the namespace to completion; an error unless it exits with 0.
    std::expected<void, AvahiNamespaceError> run(const std::vector<std::string>& argv);

    /// "unix:path=..." of the private system bus.
    const std::string& busAddress() const { return busAddress_; }
    /// "/proc/<pid>/ns/net" of the namespace, for setns(2).
    std::string netnsPath() const;
    /// Everything the daemon and the spawned programs printed so far (for failure messages).
    std::string logText() const;

private:
    AvahiNamespace() = default;
    std::expected<void, AvahiNamespaceError> startBus();
    std::expected<void, AvahiNamespaceError> waitForDaemon();
    // Starts `argv` (argv[0] a full path) inside the namespace, output appended to `logName`.
    std::expected<pid_t, AvahiNamespaceError> spawnInside(const std::vector<std::string>& argv,
                                                          const std::string& logName, bool privateRun);

    std::filesystem::path folder_;
    std::filesystem::path busSocket_;
    std::string busAddress_;
    std::string previousBusAddress_;
    bool hadPreviousBusAddress_ = false;
    std::unique_ptr<NamespaceProcess> holder_;  // keeps the namespace alive
    std::unique_ptr<NamespaceProcess> bus_;
    std::unique_ptr<NamespaceProcess> daemon_;
    std::vector<std::weak_ptr<NamespaceProcess>> spawned_;
};

/// For a test's SetUp or body: a started namespace; or none, the test marked skipped when the
/// machine cannot host one and failed when setting it up broke. The caller returns on none.
std::unique_ptr<AvahiNamespace> startAvahiNamespaceForTest(AvahiNamespace::Options options = {});

}  // namespace Tessalink::Testing
