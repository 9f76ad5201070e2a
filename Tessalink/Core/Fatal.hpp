#pragma once
#include <string_view>

namespace Tessalink {

/// Stops the program for a failure that cannot happen by construction. Never reached from
/// anything a peer or a file supplies.
[[noreturn]] void fatal(std::string_view file, std::string_view message);

}  // namespace Tessalink
