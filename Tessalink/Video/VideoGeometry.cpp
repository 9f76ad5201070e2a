/*
 * Sizes a stream in two steps: `streamSize` turns the requested resolution and scale into a target
 * box, and `fit` shrinks the display into that box.
 */
#include "Tessalink/Video/VideoGeometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tessalink::VideoGeometry {
namespace {

// Not a number fails `side > 0`; sizes too large for a signed 64-bit pixel count are refused
// like empty ones.
bool usable(double side) {
    return side > 0 && side < 9.0e18;
}

// Rounds down to even, so 1081.7 gives 1080; anything under 3 gives 2.
std::int64_t evenSide(double scaled) {
    const auto side = static_cast<std::int64_t>(std::floor(scaled));
    return side < 3 ? 2 : (side & ~std::int64_t{1});
}

}  // namespace

PixelSize fit(VideoSize source, VideoSize into) {
    if (!usable(source.width) || !usable(source.height) || !usable(into.width) || !usable(into.height)) {
        return {0, 0};
    }
    // Starting from 1.0 rules out enlarging; the tighter side then wins: 3840x2160 into 1920x1200
    // takes 0.5, giving 1920x1080.
    double s = std::min(into.width / source.width, 1.0);
    s = std::min(into.height / source.height, s);
    return {evenSide(source.width * s), evenSide(source.height * s)};
}

PixelSize streamSize(VideoSize native, VideoSize client, StreamResolution resolution, double scale) {
    VideoSize target = client;
    switch (resolution) {
        case StreamResolution::fitClient:
            break;
        case StreamResolution::native:
            target = maxStreamPixels;
            break;
        case StreamResolution::low:
            target = {client.width * 0.5, client.height * 0.5};
            break;
    }
    // Scales the box, not the result: at 0.5 the native box is 2560x1440, which leaves a 1920x1080
    // display full size.
    target = {target.width * scale, target.height * scale};
    return fit(native, target);
}

}  // namespace Tessalink::VideoGeometry
