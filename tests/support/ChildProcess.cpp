/*
 * Spawns a program whose output goes to a temporary file, read back only once the program has been
 * reaped, so it cannot block on a full pipe meanwhile.
 */
#include "tests/support/ChildProcess.hpp"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Tessalink::Testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessalink-child-XXXXXX").string();
    // Overwrites the X's in place, so `pattern` then holds the real path.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    outputPath_ = pattern;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    // Both descriptors share one file offset, so output and errors follow each other rather than
    // overwrite.
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const int status = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    if (status != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    // The `error_code` overload reports failure without throwing from the destructor.
    std::filesystem::remove(outputPath_, ignored);
}

ChildProcess::Result ChildProcess::wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the pid may be reused; -1 stops the destructor from killing an unrelated
    // process.
    pid_ = -1;
    std::ifstream in(outputPath_);
    std::stringstream output;
    output << in.rdbuf();
    // `exit(3)` gives 3; death by SIGKILL gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output.str()};
}

}  // namespace Tessalink::Testing
