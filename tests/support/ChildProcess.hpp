#pragma once
// Runs another program (for example the openssl command) while the test goes on.

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Tessalink::Testing {

class ChildProcess {
public:
    /// Starts `argv` (argv[0] looked up on PATH) with standard input empty and standard output
    /// and error collected together.
    explicit ChildProcess(std::vector<std::string> argv);
    /// Kills the program if it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    struct Result {
        /// The exit status, or -1 when it did not exit normally.
        int exitStatus;
        std::string output;
    };
    /// Waits for the program to end.
    Result wait();

private:
    pid_t pid_ = -1;
    std::filesystem::path outputPath_;
};

}  // namespace Tessalink::Testing
