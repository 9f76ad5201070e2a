/*
 * Makes synthetic pictures, runs them through a real encoder, and takes the resulting stream apart
 * or alters it for tests. encodeStream ties the pieces together: it draws pictures, feeds them to
 * the encoder, and gathers the output in an OutputCollector, whose lock lets the handler run on a
 * different thread from the waiting test. The remaining helpers work on plain values: they count
 * or rewrite slices, pad a config with extra units, separate a config from its frames, and measure
 * how far two pictures differ in brightness.
 */
#include "tests/Tessalink/Video/VideoFixtures.hpp"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "Tessalink/Core/TimeSource.hpp"

namespace Tessalink::Testing {

// Draws a diagonal gradient with a bright 16x16 block that moves four pixels per index, so
// successive pictures differ by real motion. At width 320 the block starts at column 4 for index 1
// and is back at column 0 for index 76, since 304 % 304 is 0. The std::max keeps the modulus at 1
// or more when the width is 16 or less.
PixelBuffer testPicture(int width, int height, int index) {
    auto picture = PixelBuffer::allocate(PixelBuffer::Format::nv12, width, height);
    std::uint8_t* y = picture.mutablePlane(0);
    std::uint8_t* uv = picture.mutablePlane(1);
    const int blockX = (index * 4) % std::max(1, width - 16);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const bool inBlock = col >= blockX && col < blockX + 16 && row >= height / 4 && row < height / 4 + 16;
            // Rows are addressed by stride because a plane may be padded beyond its width. The
            // gradient stays within 16 to 215, so the block at 235 stands out everywhere.
            y[row * picture.strides[0] + col] = inBlock ? 235 : static_cast<std::uint8_t>(16 + (col + row) % 200);
        }
    }
    // NV12 stores one interleaved U,V pair per 2x2 pixels, hence half the columns and two bytes
    // per step. U ranges over 96 to 159 and V over 97 to 160.
    for (int row = 0; row < picture.planeRows(1); ++row) {
        for (int col = 0; col < width / 2; ++col) {
            uv[row * picture.strides[1] + 2 * col] = static_cast<std::uint8_t>(96 + col % 64);
            uv[row * picture.strides[1] + 2 * col + 1] = static_cast<std::uint8_t>(160 - row % 64);
        }
    }
    return picture;
}

// Places the block exactly where testPicture does for the same size and index, but in grey levels:
// blue, green and red are always equal.
PixelBuffer testPictureBgrx(int width, int height, int index) {
    auto picture = PixelBuffer::allocate(PixelBuffer::Format::bgrx, width, height);
    std::uint8_t* p = picture.mutablePlane(0);
    const int blockX = (index * 4) % std::max(1, width - 16);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const bool inBlock = col >= blockX && col < blockX + 16 && row >= height / 4 && row < height / 4 + 16;
            std::uint8_t* px = p + row * picture.strides[0] + col * 4;
            const auto shade = static_cast<std::uint8_t>((col + row) % 200);
            px[0] = inBlock ? 255 : shade;
            px[1] = inBlock ? 255 : shade;
            px[2] = inBlock ? 255 : shade;
            px[3] = 255;
        }
    }
    return picture;
}

// Pins HEVC to the one software encoder, so the result doesn't depend on the machine's hardware;
// other codecs keep the normal list.
std::vector<std::string> encodersWithSoftwareHevc(VideoCodec codec) {
    if (codec == VideoCodec::hevc) {
        return {"libx265"};
    }
    return VideoEncoder::realTimeEncoders(codec);
}

// The returned handler captures this, so the collector must outlive whatever holds the handler.
VideoEncoder::OutputHandler OutputCollector::handler() {
    return [this](VideoEncoder::Output output) {
        std::lock_guard guard(lock_);
        if (std::holds_alternative<VideoFrame>(output)) {
            ++frameCount_;
        }
        outputs_.push_back(std::move(output));
        changed_.notify_all();
    };
}

bool OutputCollector::waitForFrames(std::size_t count) {
    // Only frames count towards the wait; a config wakes the waiter but leaves the condition
    // false. Returns false on timeout.
    std::unique_lock guard(lock_);
    // A guard against a hang, not a speed requirement.
    return changed_.wait_for(guard, std::chrono::seconds(60), [&] { return frameCount_ >= count; });
}

std::vector<VideoEncoder::Output> OutputCollector::outputs() const {
    std::lock_guard guard(lock_);
    return outputs_;
}

std::vector<VideoFrame> OutputCollector::frames() const {
    std::vector<VideoFrame> result;
    // Filters a snapshot copied under the lock, so the handler isn't blocked meanwhile and output
    // arriving later isn't included.
    for (const auto& output : outputs()) {
        if (const auto* frame = std::get_if<VideoFrame>(&output)) {
            result.push_back(*frame);
        }
    }
    return result;
}

std::vector<VideoConfig> OutputCollector::configs() const {
    std::vector<VideoConfig> result;
    for (const auto& output : outputs()) {
        if (const auto* config = std::get_if<VideoConfig>(&output)) {
            result.push_back(*config);
        }
    }
    return result;
}

std::vector<VideoEncoder::Output> encodeStream(const StreamRecipe& recipe) {
    // Declared before the encoder so that it is destroyed after it, as the encoder holds its
    // handler.
    OutputCollector collector;
    auto encoder =
        VideoEncoder::create({recipe.width, recipe.height, recipe.codec, recipe.bitrate, 30}, collector.handler(),
                             systemTime(), encodersWithSoftwareHevc, recipe.threads);
    EXPECT_TRUE(encoder.has_value());
    // EXPECT_TRUE records the failure but doesn't stop the function, so this return prevents
    // dereferencing an absent encoder.
    if (!encoder) {
        return {};
    }
    for (int i = 0; i < recipe.count; ++i) {
        if (std::find(recipe.keyframesAt.begin(), recipe.keyframesAt.end(), i) != recipe.keyframesAt.end()) {
            (*encoder)->requestKeyframe();
        }
        // Pictures are 33,333 microseconds apart, about 30 per second: with start 0, picture 3 is
        // stamped 99,999.
        const auto micros = static_cast<std::int64_t>(recipe.start) + i * 33'333;
        (*encoder)->encode(testPicture(recipe.width, recipe.height, i), MediaTime::make(micros, VideoFormat::timescale));
        (*encoder)->flush();
    }
    EXPECT_TRUE(collector.waitForFrames(static_cast<std::size_t>(recipe.count)));
    return collector.outputs();
}

std::vector<VideoEncoder::Output> encodeStream(VideoCodec codec, int width, int height, int count,
                                               std::vector<int> keyframesAt, std::uint64_t start) {
    return encodeStream(StreamRecipe{codec, width, height, count, std::move(keyframesAt), start});
}

int sliceCount(const VideoFrame& frame) {
    int slices = 0;
    for (const auto& unit : VideoFormat::nalUnits(frame.data).value_or(std::vector<std::span<const std::uint8_t>>{})) {
        // H.264 types 1 to 5 carry slice data; parameter sets and SEI fall outside. Data that
        // can't be split into units gives 0.
        const int type = VideoFormat::nalType(VideoCodec::h264, unit);
        slices += type >= 1 && type <= 5 ? 1 : 0;
    }
    return slices;
}

// The index counts slices only, and a slice that the callback empties is dropped but still uses up
// its index. With an SEI and two slices, clearing index 0 leaves the SEI and the slice that was
// index 1.
VideoFrame withSlicesChanged(const VideoFrame& frame, const std::function<void(Bytes& slice, int index)>& change) {
    std::vector<Bytes> units;
    int index = 0;
    for (const auto& unit : VideoFormat::nalUnits(frame.data).value_or(std::vector<std::span<const std::uint8_t>>{})) {
        units.emplace_back(unit.begin(), unit.end());
        const int type = VideoFormat::nalType(VideoCodec::h264, unit);
        if (type >= 1 && type <= 5) {
            change(units.back(), index++);
            if (units.back().empty()) {
                units.pop_back();
            }
        }
    }
    // Taken only after every change, because the spans point into buffers the callback may resize.
    const std::vector<std::span<const std::uint8_t>> spans(units.begin(), units.end());
    VideoFrame changed = frame;
    changed.data = VideoFormat::lengthPrefixed(spans);
    return changed;
}

VideoConfig withExtraSets(VideoConfig config) {
    Bytes sei = config.codec == VideoCodec::hevc ? Bytes{0x4E, 0x01} : Bytes{0x06};
    sei.insert(sei.end(), {0x05, 0x11});  // user data, 17 bytes: a 16-byte UUID and "A"
    for (std::uint8_t i = 0; i < 16; ++i) {
        sei.push_back(static_cast<std::uint8_t>(0xA0 + i));
    }
    sei.insert(sei.end(), {0x41, 0x80});
    // A copy is needed because a vector can't insert a range of itself. Sets A, B become A, B,
    // SEI, A, B.
    const auto own = config.parameterSets;
    config.parameterSets.push_back(sei);
    config.parameterSets.insert(config.parameterSets.end(), own.begin(), own.end());
    return config;
}

Stream split(const std::vector<VideoEncoder::Output>& outputs) {
    Stream stream;
    for (const auto& output : outputs) {
        if (const auto* config = std::get_if<VideoConfig>(&output)) {
            // A later config replaces an earlier one, while frames keep their order.
            stream.config = *config;
        } else {
            stream.frames.push_back(std::get<VideoFrame>(output));
        }
    }
    return stream;
}

// Mean absolute difference of plane 0 at one byte per pixel; b must be at least as large as a. In
// a 2x2 picture, one pixel off by 8 gives 2.0.
double lumaDifference(const PixelBuffer& a, const PixelBuffer& b) {
    double total = 0;
    for (int row = 0; row < a.height; ++row) {
        for (int col = 0; col < a.width; ++col) {
            total += std::abs(int(a.planes[0][row * a.strides[0] + col]) - int(b.planes[0][row * b.strides[0] + col]));
        }
    }
    return total / (a.width * a.height);
}

}  // namespace Tessalink::Testing

// x265 3.5 leaks a few kilobytes of its loop-filter state per encoder it closes; that is the
// library's own, not ours, and would otherwise fail the sanitizer run.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its unmangled C name, and ignores leaks whose
    // allocation stack passes through the named library.
    return "leak:libx265.so\n";
}
