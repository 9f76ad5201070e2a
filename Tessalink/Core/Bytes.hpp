#pragma once
#include <cstdint>
#include <vector>

namespace Tessalink {

/// A byte buffer: payloads, blobs, frames.
using Bytes = std::vector<std::uint8_t>;

}  // namespace Tessalink
