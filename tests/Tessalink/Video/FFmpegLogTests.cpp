/*
 * Checks that messages from FFmpeg's codecs land in the log under the category of the component
 * that ran them, at the matching level. An encode supplies both the encoder's messages and the
 * stream, whose first frame is then damaged to make the decoder complain into the same capture.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Video/VideoDecoder.hpp"
#include "Tessalink/Video/VideoEncoder.hpp"
#include "tests/Tessalink/Video/VideoFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;

namespace {

bool hasRecord(const LogCapture& log, const std::string& category, Log::Level level,
               const std::string& prefix) {
    // One local list supplies both iterators; begin and end from two separate calls might not
    // belong to the same container.
    const auto records = log.records();
    return std::any_of(records.begin(), records.end(), [&](const LogRecord& r) {
        return r.category == category && r.level == level && r.text.starts_with(prefix);
    });
}

}  // namespace

TEST(FFmpegLog, EncoderAndDecoderMessagesReachTheirLoggersAtTheirLevels) {
    LogCapture log;
    const Stream stream = split(encodeStream(VideoCodec::h264, 96, 64, 2));
    ASSERT_EQ(stream.frames.size(), 2u);
    // x264 announces its profile when it opens and reports every frame at debug level.
    EXPECT_TRUE(hasRecord(log, "encode", Log::Level::info, "libx264: profile ")) << "x264's opening line";
    EXPECT_TRUE(hasRecord(log, "encode", Log::Level::debug, "libx264: frame=")) << "x264's frame line";

    // A keyframe whose slices are cut short: the H.264 decoder complains at error level.
    const VideoFrame frame =
        withSlicesChanged(stream.frames[0], [](Bytes& slice, int) { slice.resize(slice.size() / 2); });
    ManualClock clock;
    auto queue = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.decoder");
    VideoDecoder decoder(1.0, 10, clock.time(), [](VideoDecoder::Output) {}, 1, queue);
    decoder.configure(stream.config);
    decoder.decode(frame);
    // The empty block lets work already on the serial queue finish, so the log is read after the
    // decode attempt.
    queue->sync([] {});
    EXPECT_TRUE(hasRecord(log, "decode", Log::Level::error, "h264: ")) << "the decoder's complaint";
    const auto records = log.records();
    // The complaint must not also turn up under the encoder's category.
    EXPECT_FALSE(std::any_of(records.begin(), records.end(), [](const LogRecord& r) {
        return r.category == "encode" && r.text.starts_with("h264: ");
    }));
}
