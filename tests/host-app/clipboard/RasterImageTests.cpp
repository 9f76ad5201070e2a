// Image headers from the tablet and from other programs' clipboards are untrusted: the size is
// read from the header before anything decodes, and only raster formats pass.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host-app/clipboard/RasterImage.hpp"
#include "tests/host-app/clipboard/ImageHeaders.hpp"

using namespace Pelmaris;
using namespace Pelmaris::Testing;

namespace {

// Feeds small hand-made headers to inspectRasterImage() and compares the result, either the format
// with its claimed size or the reason for refusal. The rows cover accepted formats, sizes at and
// just over the caps, headers cut short and data that is no raster image. Two tests after the
// table pin the byte cap and the pixel cap at their exact limits.
struct HeaderCase {
    std::string name;
    Tessalink::Bytes bytes;
    std::expected<RasterImage, ImageRefusal> expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

std::vector<HeaderCase> headerCases() {
    // Takes its bytes by value, so shortening them leaves the caller's header whole. The lengths
    // are chosen to end inside a field: 20 bytes of PNG hold the width but not the height, and 25
    // bytes of JPEG stop just before the height.
    auto cut = [](Tessalink::Bytes b, std::size_t n) {
        b.resize(n);
        return b;
    };
    auto refused = [](ImageRefusal r) { return std::unexpected(r); };
    // A segment of length 4, then a scan marker with no frame header before it, so no size was
    // ever given.
    Tessalink::Bytes jpegWithoutFrame{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0, 0, 0xFF, 0xDA, 0, 2};
    // A JPEG segment length counts its own two bytes, so zero is impossible; a reader that stepped
    // by it would not get past the length field.
    Tessalink::Bytes jpegZeroLength{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x00};
    // The pixel cap is 33,554,432: 16384 x 2048 meets it exactly, while 8193 x 4096 is 4,096
    // pixels over although both sides are allowed.
    return {
        {"Png", pngHeader(2732, 2048), RasterImage{RasterFormat::png, 2732, 2048}},
        {"Jpeg", jpegHeader(640, 480), RasterImage{RasterFormat::jpeg, 640, 480}},
        {"Gif", gifHeader(32, 16), RasterImage{RasterFormat::gif, 32, 16}},
        {"BmpTopDown", bmpHeader(100, -50), RasterImage{RasterFormat::bmp, 100, 50}},
        {"TiffLittleEndian", tiffHeader(300, 200), RasterImage{RasterFormat::tiff, 300, 200}},
        {"TiffBigEndian", tiffHeader(300, 200, false), RasterImage{RasterFormat::tiff, 300, 200}},
        {"PngAtTheSideCap", pngHeader(16384, 2048), RasterImage{RasterFormat::png, 16384, 2048}},
        {"PngClaiming100000Square", pngHeader(100000, 100000), refused(ImageRefusal::tooLarge)},
        {"PngOneOverTheSideCap", pngHeader(16385, 1), refused(ImageRefusal::tooLarge)},
        {"PngOverThePixelCap", pngHeader(8193, 4096), refused(ImageRefusal::tooLarge)},
        {"JpegClaiming65535Square", jpegHeader(65535, 65535), refused(ImageRefusal::tooLarge)},
        {"GifZeroWidth", gifHeader(0, 10), refused(ImageRefusal::malformedHeader)},
        {"BmpNegativeWidth", bmpHeader(-5, 10), refused(ImageRefusal::malformedHeader)},
        {"PngCutInsideIhdr", cut(pngHeader(10, 10), 20), refused(ImageRefusal::malformedHeader)},
        {"PngSignatureOnly", cut(pngHeader(10, 10), 8), refused(ImageRefusal::malformedHeader)},
        {"JpegScanBeforeFrame", jpegWithoutFrame, refused(ImageRefusal::malformedHeader)},
        {"JpegSegmentLengthZero", jpegZeroLength, refused(ImageRefusal::malformedHeader)},
        {"JpegCutInsideFrame", cut(jpegHeader(10, 10), 25), refused(ImageRefusal::malformedHeader)},
        {"TiffIfdPastTheEnd", cut(tiffHeader(10, 10), 12), refused(ImageRefusal::malformedHeader)},
        {"Svg", bytesOf("<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\"/>"),
         refused(ImageRefusal::notRaster)},
        {"FileList", bytesOf("file:///etc/passwd\r\nfile:///home/user/photo.png\r\n"), refused(ImageRefusal::notRaster)},
        {"Empty", {}, refused(ImageRefusal::notRaster)},
    };
}

class RasterImageHeader : public testing::TestWithParam<HeaderCase> {};

}  // namespace

TEST_P(RasterImageHeader, ReadsTheClaimedSizeAndAppliesTheCaps) {
    const auto& c = GetParam();
    EXPECT_EQ(inspectRasterImage(c.bytes, ImageLimits{}), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RasterImageHeader, testing::ValuesIn(headerCases()),
                         [](const auto& info) { return info.param.name; });

// The same 4096 bytes are refused with a cap of 4095 and accepted with 4096, so the cap itself is
// still allowed.
TEST(RasterImage, RefusesOversizedDataBeforeLookingAtIt) {
    auto png = pngHeader(10, 10);
    png.resize(4096);
    EXPECT_EQ(inspectRasterImage(png, ImageLimits{.maxEncodedBytes = 4095}), std::unexpected(ImageRefusal::tooManyBytes));
    EXPECT_TRUE(inspectRasterImage(png, ImageLimits{.maxEncodedBytes = 4096}).has_value());
}

// 8192 x 4096 reaches the pixel cap with neither side near its own limit.
TEST(RasterImage, AnImageExactlyAtThePixelCapPasses) {
    EXPECT_TRUE(inspectRasterImage(pngHeader(8192, 4096), ImageLimits{}).has_value());
}
