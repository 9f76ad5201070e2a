// One host per user and display: a live holder of the lock is found and named, a dead one (even
// killed outright) never blocks the next start, and the lock's place follows the runtime folder
// and the display.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "host-app/app/InstanceLock.hpp"
#include "tests/support/TempFolder.hpp"

using Pelmaris::InstanceLock;
using Tessalink::Testing::TempFolder;

namespace {

// Another process holding the lock at `file` until it is killed; its pid, or -1.
pid_t holdInAnotherProcess(const std::filesystem::path& file) {
    int ready[2];
    if (::pipe(ready) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        auto lock = InstanceLock::acquire(file, ":7");
        const char answer = lock && lock->held() ? 'y' : 'n';
        if (::write(ready[1], &answer, 1) != 1) {
            ::_exit(1);
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char answer = 0;
    const bool held = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    if (!held) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

}  // namespace

TEST(InstanceLock, ALiveHolderIsNamedAndItsDeathFreesTheLock) {
    TempFolder folder;
    const auto file = folder.path() / "run" / "pelmaris-host-_7.lock";
    const pid_t holder = holdInAnotherProcess(file);
    ASSERT_GT(holder, 0);

    auto refused = InstanceLock::acquire(file, ":7");
    ASSERT_FALSE(refused.has_value()) << "a second start while the first lives";
    EXPECT_EQ(refused.error().pid, holder);
    EXPECT_EQ(refused.error().text,
              "Pelmaris is already running on display :7 (process " + std::to_string(holder) + "); this one quits.");

    // Killed outright, as a crash ends it: the kernel lets go of the lock.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    auto next = InstanceLock::acquire(file, ":7");
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->held());
    EXPECT_EQ(next->problem(), "");
    std::ifstream written(file);
    std::string pid;
    written >> pid;
    EXPECT_EQ(pid, std::to_string(::getpid())) << "the new holder names itself";

    // While this process holds it, so does no other open of the same file.
    EXPECT_FALSE(InstanceLock::acquire(file, ":7").has_value());
}

TEST(InstanceLock, TheLockFollowsTheRuntimeFolderAndTheDisplay) {
    TempFolder folder;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved != nullptr ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    const auto one = InstanceLock::defaultPath(":1");
    EXPECT_EQ(one.parent_path(), folder.path());
    EXPECT_EQ(InstanceLock::defaultPath(":1.0"), one) << "a screen of the same display";
    EXPECT_NE(InstanceLock::defaultPath(":2"), one);
    EXPECT_NE(InstanceLock::defaultPath("otherhost:1"), one);
    EXPECT_EQ(InstanceLock::defaultPath("../../x:1").parent_path(), folder.path()) << "the display never names a folder";

    // Without a runtime folder: a folder of this user's own under the temporary folder.
    ::unsetenv("XDG_RUNTIME_DIR");
    const auto fallback = InstanceLock::defaultPath(":1");
    EXPECT_EQ(fallback.parent_path().filename().string(), "pelmaris-" + std::to_string(::getuid()));
    if (saved != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    }
}

TEST(InstanceLock, AFolderThatCannotHoldTheLockNeverStopsTheHost) {
    TempFolder folder;
    std::ofstream(folder.path() / "not-a-folder") << "a file";
    auto lock = InstanceLock::acquire(folder.path() / "not-a-folder" / "pelmaris-host-_1.lock", ":1");
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(lock->held());
    EXPECT_NE(lock->problem(), "");
}
