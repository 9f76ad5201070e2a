#pragma once
// Headers of encoded images, as small as a header reader needs, claiming any size.

#include <cstdint>
#include <string>

#include "Tessalink/Core/Bytes.hpp"

namespace Pelmaris::Testing {

inline void putBE32(Tessalink::Bytes& b, std::uint32_t v) {
    b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
inline void putLE32(Tessalink::Bytes& b, std::uint32_t v) {
    b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

/// PNG signature and IHDR chunk claiming `width` x `height`.
inline Tessalink::Bytes pngHeader(std::uint32_t width, std::uint32_t height) {
    Tessalink::Bytes b{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    putBE32(b, 13);
    b.insert(b.end(), {'I', 'H', 'D', 'R'});
    putBE32(b, width);
    putBE32(b, height);
    b.insert(b.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // depth, colour type, methods, CRC (unchecked)
    return b;
}

/// JPEG start, an APP0 segment, then a baseline frame header claiming the size.
inline Tessalink::Bytes jpegHeader(std::uint16_t width, std::uint16_t height) {
    Tessalink::Bytes b{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x11, 8, std::uint8_t(height >> 8), std::uint8_t(height),
                       std::uint8_t(width >> 8), std::uint8_t(width), 3});
    b.insert(b.end(), 9, 0);
    return b;
}

inline Tessalink::Bytes gifHeader(std::uint16_t width, std::uint16_t height) {
    Tessalink::Bytes b{'G', 'I', 'F', '8', '9', 'a', std::uint8_t(width), std::uint8_t(width >> 8),
                       std::uint8_t(height), std::uint8_t(height >> 8), 0, 0, 0};
    return b;
}

/// BMP with a 40-byte info header; a negative height is a top-down image.
inline Tessalink::Bytes bmpHeader(std::int32_t width, std::int32_t height) {
    Tessalink::Bytes b{'B', 'M'};
    putLE32(b, 54);
    putLE32(b, 0);
    putLE32(b, 54);
    putLE32(b, 40);
    putLE32(b, static_cast<std::uint32_t>(width));
    putLE32(b, static_cast<std::uint32_t>(height));
    b.insert(b.end(), 28, 0);
    return b;
}

/// A little- or big-endian TIFF with one IFD holding width (LONG) and height (SHORT).
inline Tessalink::Bytes tiffHeader(std::uint32_t width, std::uint16_t height, bool little = true) {
    auto u16 = [&](Tessalink::Bytes& b, std::uint16_t v) {
        if (little) {
            b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        } else {
            b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
        }
    };
    auto u32 = [&](Tessalink::Bytes& b, std::uint32_t v) { little ? putLE32(b, v) : putBE32(b, v); };
    Tessalink::Bytes b = little ? Tessalink::Bytes{'I', 'I', 42, 0} : Tessalink::Bytes{'M', 'M', 0, 42};
    u32(b, 8);
    u16(b, 2);
    u16(b, 256);
    u16(b, 4);
    u32(b, 1);
    u32(b, width);
    u16(b, 257);
    u16(b, 3);
    u32(b, 1);
    u16(b, height);
    u16(b, 0);
    u32(b, 0);
    return b;
}

inline Tessalink::Bytes bytesOf(const std::string& text) { return Tessalink::Bytes(text.begin(), text.end()); }

}  // namespace Pelmaris::Testing
