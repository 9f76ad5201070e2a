/*
 * Runs shell commands through popen, reading all output before pclose collects the exit status.
 */
#include "tests/support/RunCommand.hpp"

#include <sys/wait.h>

#include <cstdio>

namespace Tessalink::Testing {

CommandResult runCommand(const std::string& command) {
    CommandResult result;
    // The subshell makes the redirection cover the whole of `command`, not just its last part.
    const std::string line = "( " + command + " ) 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) {
        result.output = "popen failed";
        return result;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit code and gives -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace Tessalink::Testing
