/*
 * Prints a failure to stderr, then aborts the process.
 */
#include "Tessalink/Core/Fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace Tessalink {

void fatal(std::string_view file, std::string_view message) {
    // A string_view need not end in NUL, so each length is passed as a precision.
    std::fprintf(stderr, "Fatal error: %.*s: %.*s\n", static_cast<int>(file.size()), file.data(),
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace Tessalink
