#pragma once
// Runs a command line under /bin/sh and collects what it prints, for checks by tools we did
// not write (the openssl command line, secret-tool).

#include <string>

namespace Tessalink::Testing {

struct CommandResult {
    int exitCode = -1;
    /// Standard output and standard error together.
    std::string output;
};

/// `command` is passed to /bin/sh -c; quote paths with `shellQuoted`.
CommandResult runCommand(const std::string& command);
/// `text` in single quotes, safe as one shell word.
std::string shellQuoted(const std::string& text);

}  // namespace Tessalink::Testing
