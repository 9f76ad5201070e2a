#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding), as the stored device list holds blobs.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Tessalink/Core/Bytes.hpp"

namespace Tessalink::Base64 {

std::string encode(std::span<const std::uint8_t> bytes);
/// Nullopt unless `text` is padded standard Base64 with no other characters.
std::optional<Bytes> decode(std::string_view text);

}  // namespace Tessalink::Base64
