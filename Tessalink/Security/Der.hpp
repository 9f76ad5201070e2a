#pragma once
// The few DER elements our certificate needs, written byte for byte.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "Tessalink/Core/Bytes.hpp"

namespace Tessalink::DER {

/// Length octets: one byte below 128, else 0x80+k followed by k big-endian bytes.
Bytes length(std::size_t n);
/// tag, length of the concatenated children, the children.
Bytes constructed(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> children);
Bytes sequence(std::initializer_list<std::span<const std::uint8_t>> children);
Bytes set(std::initializer_list<std::span<const std::uint8_t>> children);
/// tag, length of `content`, `content`.
Bytes element(std::uint8_t tag, std::span<const std::uint8_t> content);
/// An INTEGER from unsigned big-endian bytes (leading zeros dropped, a 00 added before a top bit).
Bytes integer(std::span<const std::uint8_t> unsignedBigEndian);
/// UTCTime up to 2049, GeneralizedTime from 2050, in UTC; fractions of a second dropped.
Bytes time(std::chrono::system_clock::time_point date);
/// OBJECT IDENTIFIER from its content bytes.
Bytes objectIdentifier(std::span<const std::uint8_t> content);
Bytes utf8String(std::string_view text);
/// BIT STRING with no unused bits: 00 then `content`.
Bytes bitString(std::span<const std::uint8_t> content);

}  // namespace Tessalink::DER
