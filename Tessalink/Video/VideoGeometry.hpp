#pragma once
// The pixel size of a stream, from the display's size, the client's screen, the requested
// resolution and the adaptive bitrate's scale step. Stateless; any thread.

#include <cstdint>

#include "Tessalink/Core/Message.hpp"

namespace Tessalink {

/// A size in pixels or points, as doubles.
struct VideoSize {
    double width = 0;
    double height = 0;
    bool operator==(const VideoSize&) const = default;
};

/// A whole-pixel size.
struct PixelSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

namespace VideoGeometry {

/// The target of the `native` resolution: 5K.
inline constexpr VideoSize maxStreamPixels{5120, 2880};
/// The largest client screen (a 13-inch tablet's): the size assumed until a client reports its
/// own, and the most a debug recording keeps.
inline constexpr VideoSize largestClientPixels{2752, 2064};

/// `source` scaled down (never up) to fit inside `into`, aspect kept, each side even and at
/// least 2. Any dimension not greater than 0 (or not a number) gives (0, 0).
PixelSize fit(VideoSize source, VideoSize into);

/// The stream's size for a display of `native` pixels shown on a client of `client` pixels.
PixelSize streamSize(VideoSize native, VideoSize client, StreamResolution resolution, double scale);

}  // namespace VideoGeometry
}  // namespace Tessalink
