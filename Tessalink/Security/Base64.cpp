/*
 * Converts between bytes and padded Base64 by packing three bytes, or four 6-bit digits, into one
 * 24-bit number and slicing it the other way. Encoding and decoding share one alphabet, from which
 * the reverse lookup is computed at compile time. Empty input gives an empty result in both
 * directions.
 */
#include "Tessalink/Security/Base64.hpp"

#include <array>

namespace Tessalink::Base64 {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> reverseTable() {
    std::array<int, 256> table{};
    // -1 marks characters outside the alphabet, "=" included, since 0 is the digit for "A".
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr auto reverse = reverseTable();

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Bytes 4D 61 6E make 0x4D616E, whose digits 19, 22, 5, 46 give "TWFu".
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
        text += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        text += alphabet[(v >> 18) & 63];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts only in the last two places of the final group; elsewhere "=" fails
            // the lookup. The shift keeps the earlier digits aligned.
            if (c == '=' && last && j >= 2) {
                ++padding;
                v <<= 6;
                continue;
            }
            const int digit = reverse[static_cast<unsigned char>(c)];
            // A digit after padding is refused too, as in "TQ=x".
            if (digit < 0 || padding > 0) {
                return std::nullopt;
            }
            v = (v << 6) | static_cast<std::uint32_t>(digit);
        }
        // "TQ==" leaves v at 0x4D0000 with padding 2, so only 4D is written.
        bytes.push_back(static_cast<std::uint8_t>(v >> 16));
        if (padding < 2) {
            bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        if (padding < 1) {
            bytes.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return bytes;
}

}  // namespace Tessalink::Base64
