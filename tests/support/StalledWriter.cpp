/*
 * Runs a write in a forked child and freezes it at its first flush. A seccomp filter turns fsync
 * and fdatasync into SIGSYS, whose handler sends one byte down a pipe and then pauses. The parent
 * blocks on that pipe until the byte or end of file comes, and kill() later ends and reaps the
 * child.
 */
#include "tests/support/StalledWriter.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tessalink::Testing {
namespace {

// At file scope because a signal handler receives no context; the child sets it before installing
// the handler.
int stallReport = -1;

// The thread that reached fsync tells the test and never returns: the write stays as it was.
void stallHere(int) {
    const char stalled = 's';
    (void)!::write(stallReport, &stalled, 1);
    for (;;) {
        ::pause();
    }
}

}  // namespace

// Jump offsets count the instructions to skip. A call that is no flush must land on the final
// ALLOW: with `fd` it skips three (load, compare, action), without it just the action.
bool filterFlushes(std::uint32_t action, std::optional<int> fd) {
    // Flush calls (on `fd` only, when given) end as `action` says; everything else is allowed.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, static_cast<std::uint8_t>(fd ? 3 : 1)),
    };
    if (fd) {
        filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(*fd), 0, 1));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Without a thread-sync flag the filter binds this thread and the threads it starts later.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

StalledWriter::StalledWriter(const std::function<void()>& write) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(report[0]);
        stallReport = report[1];
        struct sigaction action {};
        action.sa_handler = stallHere;
        ::sigaction(SIGSYS, &action, nullptr);
        if (filterFlushes(SECCOMP_RET_TRAP)) {
            write();
        }
        ::_exit(0);
    }
    ::close(report[1]);
    char stalled = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &stalled, 1);
    } while (n < 0 && errno == EINTR);
    // End of file (n == 0) means the child exited without stalling.
    stalled_ = n == 1;
    ::close(report[0]);
}

StalledWriter::~StalledWriter() { kill(); }

void StalledWriter::kill() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Forgetting the reaped pid turns the destructor's second kill() into a no-op, so it cannot
    // signal a process that reused the number.
    pid_ = -1;
}

}  // namespace Tessalink::Testing
