#pragma once
// A picture handed between capture, the encoder and the decoder's owner: NV12 (Y plane, then
// interleaved CbCr at half resolution) or BGRX (one plane, 4 bytes per pixel). The planes are
// shared, never copied, and stay alive while any copy of the buffer does.

#include <array>
#include <cstdint>
#include <memory>

namespace Tessalink {

struct ActivityBands;

struct PixelBuffer {
    enum class Format : std::uint8_t { nv12, bgrx };

    Format format = Format::nv12;
    int width = 0;
    int height = 0;
    std::array<const std::uint8_t*, 2> planes{};
    std::array<int, 2> strides{};
    /// Owns the memory the planes point into.
    std::shared_ptr<const void> storage;
    /// The encoder's measure of the picture, read as it was made (complete) or only naming the
    /// picture for the next one's to be read against; absent where its maker keeps none.
    std::shared_ptr<const ActivityBands> activity;

    /// A new buffer with its own zeroed memory (rows padded to 64 bytes). Sizes are clamped to
    /// at least 0; an NV12 buffer of odd size gets its chroma plane rounded up.
    static PixelBuffer allocate(Format format, int width, int height);

    /// Number of planes of the format.
    int planeCount() const { return format == Format::nv12 ? 2 : 1; }
    /// Rows in plane `index`.
    int planeRows(int index) const { return index == 0 ? height : (height + 1) / 2; }
    /// Writable access to a plane of a buffer made by `allocate` (the caller owns it alone).
    std::uint8_t* mutablePlane(int index) const { return const_cast<std::uint8_t*>(planes[static_cast<std::size_t>(index)]); }
    /// Positive size, every plane present, strides wide enough for a row.
    bool isValid() const;
};

}  // namespace Tessalink
