/*
 * Drives a VideoEncoder with generated pictures and checks the configuration, frames, log lines
 * and statistics it produces. Outputs arrive asynchronously in an OutputCollector, so tests wait
 * for a number of frames before they look, and some flush after each picture to push it through
 * first. Tests that choose among encoders pass in their own catalog of encoder names in place of
 * the default one. One test also runs the result through a VideoDecoder to check colours.
 */
#include <algorithm>
#include <random>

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

MediaTime micros(std::int64_t us) {
    return MediaTime::make(us, VideoFormat::timescale);
}

// The fields are width, height, codec, bit rate and frame rate. The frame rate does more than pace
// the stream: it also sets the keyframe distance in frames and how many frames a timing summary
// covers.
VideoEncoder::Settings smallH264(std::int64_t frameRate = 30) {
    return {96, 64, VideoCodec::h264, 2'000'000, frameRate};
}

// Malformed data gives an empty list, so a search for a type in it fails the calling test instead
// of crashing it.
std::vector<int> nalTypes(VideoCodec codec, std::span<const std::uint8_t> data) {
    std::vector<int> types;
    const auto units = VideoFormat::nalUnits(data);
    if (!units) {
        return types;
    }
    for (const auto& unit : *units) {
        types.push_back(VideoFormat::nalType(codec, unit));
    }
    return types;
}

// Parameter sets belong in the VideoConfig, so none may appear inside a frame. The ASSERT leaves
// this helper only; the calling test goes on.
void expectCleanFrame(VideoCodec codec, const VideoFrame& frame) {
    auto units = VideoFormat::nalUnits(frame.data);
    ASSERT_TRUE(units) << "frame at " << frame.timestamp;
    for (const auto& unit : *units) {
        EXPECT_FALSE(VideoFormat::isParameterSet(codec, unit)) << "parameter set in band at " << frame.timestamp;
    }
}

}  // namespace

TEST(VideoEncoder, OneConfigThenAForcedKeyframeThenDeltaFrames) {
    OutputCollector collector;
    auto encoder = VideoEncoder::create(smallH264(), collector.handler());
    ASSERT_TRUE(encoder) << encoder.error().toString();
    EXPECT_EQ((*encoder)->codec(), VideoCodec::h264);
    for (int i = 0; i < 6; ++i) {
        (*encoder)->encode(testPicture(96, 64, i), micros(1'000'000 + i * 33'333));
    }
    ASSERT_TRUE(collector.waitForFrames(6));
    const auto outputs = collector.outputs();
    // Six frames and the one configuration, which has to come first because a decoder can't use a
    // frame without it.
    ASSERT_EQ(outputs.size(), 7u);
    ASSERT_TRUE(std::holds_alternative<VideoConfig>(outputs[0]));
    const auto& config = std::get<VideoConfig>(outputs[0]);
    EXPECT_EQ(config.codec, VideoCodec::h264);
    EXPECT_EQ(config.width, 96u);
    EXPECT_EQ(config.height, 64u);
    ASSERT_EQ(config.parameterSets.size(), 2u);
    // Type 7 is the sequence parameter set and type 8 the picture parameter set; their order in
    // the list is fixed.
    EXPECT_EQ(VideoFormat::nalType(VideoCodec::h264, config.parameterSets[0]), 7);
    EXPECT_EQ(VideoFormat::nalType(VideoCodec::h264, config.parameterSets[1]), 8);

    const auto frames = collector.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Timestamps come through unchanged in microseconds, so they match the values passed to
        // encode exactly.
        EXPECT_EQ(frames[i].timestamp, 1'000'000 + i * 33'333);
        EXPECT_EQ(frames[i].isKeyframe, i == 0) << i;
        EXPECT_EQ(frames[i].probeID, 0u);
        EXPECT_EQ(frames[i].hostMicros, 0u);
        expectCleanFrame(VideoCodec::h264, frames[i]);
    }
    const auto first = nalTypes(VideoCodec::h264, frames[0].data);
    EXPECT_NE(std::find(first.begin(), first.end(), 5), first.end()) << "the first frame holds an IDR slice";
    // Each frame handed out has given its place back, so nothing is left in flight.
    EXPECT_EQ((*encoder)->framesInFlight(), 0);
}

TEST(VideoEncoder, H264IsHighProfileWithCabacThe8x8TransformAndDeblocking) {
    OutputCollector collector;
    auto encoder = VideoEncoder::create({320, 192, VideoCodec::h264, 2'000'000, 30}, collector.handler());
    ASSERT_TRUE(encoder);
    (*encoder)->encode(testPicture(320, 192, 0), micros(0));
    ASSERT_TRUE(collector.waitForFrames(1));
    const auto sets = collector.configs().at(0).parameterSets;
    ASSERT_EQ(sets.size(), 2u);
    // Byte 0 is the unit's header, as the sets are stored without a start code, so the profile is
    // byte 1.
    EXPECT_EQ(sets[0][1], 100) << "profile_idc of the sequence parameter set: High is 100";
    // The picture parameter set: pic_parameter_set_id ue(v), seq_parameter_set_id ue(v), then
    // entropy_coding_mode_flag, 1 for CABAC. Both ids are 0 here, each the single bit 1.
    ASSERT_GE(sets[1].size(), 2u);
    // The mask takes the top three bits, 111: one for each zero id and one for CABAC.
    EXPECT_EQ(sets[1][1] & 0xE0, 0xE0) << "two zero ids, then the CABAC flag";
    // x264 states the tools it used in its version SEI, which leads the first frame.
    const Bytes first = collector.frames().at(0).data.copy();
    // Built from a byte range, so the zero bytes in the frame don't end the string before the text
    // is found.
    const std::string text(first.begin(), first.end());
    // The leading space keeps an option from matching the tail of a longer name, and the last
    // entry ends in a colon because its value goes on after it.
    for (const std::string tool : {" cabac=1 ", " 8x8dct=1 ", " deblock=1:"}) {
        EXPECT_NE(text.find(tool), std::string::npos) << tool;
    }
}

TEST(VideoEncoder, RequestedKeyframeComesOutOnTheNextFrameOnly) {
    // Index 4 is the requested keyframe; frame 0 is one without being asked for.
    const auto outputs = encodeStream(VideoCodec::h264, 96, 64, 8, {4});
    std::vector<bool> keys;
    for (const auto& output : outputs) {
        if (const auto* frame = std::get_if<VideoFrame>(&output)) {
            keys.push_back(frame->isKeyframe);
        }
    }
    EXPECT_EQ(keys, (std::vector<bool>{true, false, false, false, true, false, false, false}));
}

// A keyframe at least every 10 s of presentation time or every frameRate x 10 frames,
// whichever comes first.
namespace {

// The name doubles as the test's name, so it may hold only letters, digits and underscores.
struct KeyframeCase {
    std::string name;
    std::int64_t frameRate;
    std::vector<std::int64_t> timestamps;  // microseconds
    std::vector<std::size_t> keyframes;    // indexes of the frames that must be keyframes
};

class KeyframeInterval : public ::testing::TestWithParam<KeyframeCase> {};

void PrintTo(const KeyframeCase& c, std::ostream* out) {
    *out << c.name;
}

// Starts at 0, so a count of 9 with a step of 2.5 s ends at 20 s.
std::vector<std::int64_t> everyMicros(std::int64_t step, int count) {
    std::vector<std::int64_t> times;
    for (int i = 0; i < count; ++i) {
        times.push_back(i * step);
    }
    return times;
}

}  // namespace

TEST_P(KeyframeInterval, ComesByTimeOrByFrameCountWhicheverIsFirst) {
    const auto& c = GetParam();
    OutputCollector collector;
    auto encoder = VideoEncoder::create({96, 64, VideoCodec::h264, 1'000'000, c.frameRate}, collector.handler());
    ASSERT_TRUE(encoder);
    // Each picture is flushed through before the next goes in, and the timestamps come from the
    // table, so the case doesn't depend on real time.
    for (std::size_t i = 0; i < c.timestamps.size(); ++i) {
        (*encoder)->encode(testPicture(96, 64, static_cast<int>(i)), micros(c.timestamps[i]));
        (*encoder)->flush();
    }
    ASSERT_TRUE(collector.waitForFrames(c.timestamps.size()));
    std::vector<std::size_t> keyframes;
    const auto frames = collector.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].isKeyframe) {
            keyframes.push_back(i);
        }
    }
    EXPECT_EQ(keyframes, c.keyframes);
}

// In the first case frames 4 and 8 fall exactly 10 s after the previous keyframe, which is enough.
// In the second, 9,999,999 is one microsecond short and 10.5 s starts a new count: 19.9 s is only
// 9.4 s later, while 20.6 s is 10.1 s later and becomes a keyframe. In the third, 45 frames span
// less than 1.5 s, so time plays no part.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyframeInterval,
    ::testing::Values(
        // Frames only when the screen changes: few frames, much time.
        KeyframeCase{"EveryTwoAndAHalfSeconds", 30, everyMicros(2'500'000, 9), {0, 4, 8}},
        KeyframeCase{"Irregular", 30, {0, 9'999'999, 10'500'000, 19'900'000, 20'600'000, 21'000'000}, {0, 2, 4}},
        // A steady stream reaches the frame count first: 2 fps x 10 = 20 frames.
        KeyframeCase{"TwentyFramesAtTwoFps", 2, everyMicros(33'333, 45), {0, 20, 40}}),
    [](const ::testing::TestParamInfo<KeyframeCase>& info) { return info.param.name; });

// No one-second window of the stream may carry more than 1.5 times the average bit rate in
// bytes, also where the encoder's buffer is full when hard content starts.
namespace {

struct RateCase {
    std::string name;
    int gradientFrames;  // then noise to the end
};

class DataRateLimit : public ::testing::TestWithParam<RateCase> {};

void PrintTo(const RateCase& c, std::ostream* out) {
    *out << c.name;
}

}  // namespace

TEST_P(DataRateLimit, HoldsInEveryOneSecondWindow) {
    // Four seconds of pictures, 120 frames.
    constexpr int width = 960, height = 540, frameRate = 30, count = 4 * frameRate;
    constexpr std::int64_t bitrate = 4'000'000;
    OutputCollector collector;
    auto encoder = VideoEncoder::create({width, height, VideoCodec::h264, bitrate, frameRate}, collector.handler());
    ASSERT_TRUE(encoder);
    // A fixed seed gives the same noise on each run, so frame sizes don't vary with the random
    // source.
    std::mt19937 random(11);
    for (int i = 0; i < count; ++i) {
        auto picture = testPicture(width, height, i);
        // With 0 the whole stream is noise; with 60 the first two seconds are easy and the noise
        // meets an encoder that has saved up its buffer.
        if (i >= GetParam().gradientFrames) {
            for (int plane = 0; plane < 2; ++plane) {
                for (int k = 0; k < picture.strides[plane] * picture.planeRows(plane); ++k) {
                    picture.mutablePlane(plane)[k] = static_cast<std::uint8_t>(random());
                }
            }
        }
        (*encoder)->encode(std::move(picture), micros(i * 1'000'000 / frameRate));
        (*encoder)->flush();
    }
    ASSERT_TRUE(collector.waitForFrames(count));
    const auto frames = collector.frames();
    std::size_t largest = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::size_t window = 0;
        // The window is half open. Frame i + 30 lies exactly 1,000,000 microseconds after frame i
        // and is left out, so a full window holds 30 frames; those starting in the last second are
        // shorter.
        for (std::size_t j = i; j < frames.size() && frames[j].timestamp < frames[i].timestamp + 1'000'000; ++j) {
            window += frames[j].data.size();
        }
        largest = std::max(largest, window);
    }
    // Bits to bytes and the factor 1.5 in one step: 4,000,000 x 3 / 16 = 750,000 bytes.
    const auto limit = static_cast<std::size_t>(bitrate * 3 / 16);
    EXPECT_LE(largest, limit);
    // Nor is hard content starved: a buffer the encoder cannot use would leave it far below
    // the average rate.
    std::size_t lastSecond = 0;
    // The last 30 frames are noise in both cases.
    for (std::size_t i = frames.size() - frameRate; i < frames.size(); ++i) {
        lastSecond += frames[i].data.size();
    }
    // Four fifths of the average rate: 500,000 bytes a second x 4 / 5 = 400,000.
    EXPECT_GE(lastSecond, static_cast<std::size_t>(bitrate / 8 * 4 / 5));
}

// The 2 * 30 stands for two seconds at the frame rate set inside the test, so the two have to
// change together.
INSTANTIATE_TEST_SUITE_P(Content, DataRateLimit,
                         ::testing::Values(RateCase{"Noise", 0}, RateCase{"GradientThenNoise", 2 * 30}),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return info.param.name; });

TEST(VideoEncoder, TheFrameGateNeverStalls) {
    for (const std::int64_t limit : {1, 2}) {
        OutputCollector collector;
        auto encoder = VideoEncoder::create(smallH264(), collector.handler());
        ASSERT_TRUE(encoder);
        const int count = 40;
        std::size_t submitted = 0;
        for (int i = 0; i < count; ++i) {
            // What the capture side does: skip a frame while the gate is full.
            if ((*encoder)->framesInFlight() >= limit) {
                // Waits just long enough for the gate to open. With a limit of 2 and 5 submitted
                // it waits for 4 frames, which leaves one in flight. A full gate means at least as
                // many submitted as the limit, so the unsigned subtraction can't wrap.
                ASSERT_TRUE(collector.waitForFrames(submitted - static_cast<std::size_t>(limit) + 1))
                    << "stalled at " << limit << " in flight";
                // The picture is skipped, not retried, so fewer than 40 may be submitted and the
                // timestamps have gaps.
                continue;
            }
            (*encoder)->encode(testPicture(96, 64, i), micros(i * 16'667));
            ++submitted;
        }
        ASSERT_TRUE(collector.waitForFrames(submitted)) << "stalled at " << limit << " in flight";
        (*encoder)->flush();
        EXPECT_EQ(collector.frames().size(), submitted);
        // Checked after the flush, when all submitted frames have come out: a place that was never
        // given back would show here.
        EXPECT_EQ((*encoder)->framesInFlight(), 0);
    }
}

TEST(VideoEncoder, CodecCandidatesFollowThePreference) {
    std::vector<VideoCodec> asked;
    // Notes each codec it is asked about, so the test sees the order of the candidates as well as
    // the result.
    auto catalog = [&asked](VideoCodec codec) -> std::vector<std::string> {
        asked.push_back(codec);
        return codec == VideoCodec::hevc ? std::vector<std::string>{"no_such_encoder"}
                                         : std::vector<std::string>{"libx264"};
    };
    OutputCollector collector;
    auto fallback = VideoEncoder::create({96, 64, VideoCodec::hevc, 1'000'000, 30}, collector.handler(),
                                         systemTime(), catalog);
    ASSERT_TRUE(fallback);
    EXPECT_EQ((*fallback)->codec(), VideoCodec::h264);
    // HEVC was tried first, and its single encoder didn't open, so H.264 took over.
    EXPECT_EQ(asked, (std::vector<VideoCodec>{VideoCodec::hevc, VideoCodec::h264}));

    asked.clear();
    auto h264 = VideoEncoder::create(smallH264(), collector.handler(), systemTime(), catalog);
    ASSERT_TRUE(h264);
    // The fallback goes one way: a preference for H.264 never asks about HEVC.
    EXPECT_EQ(asked, std::vector<VideoCodec>{VideoCodec::h264});

    auto hevc = VideoEncoder::create({96, 64, VideoCodec::hevc, 1'000'000, 30}, collector.handler(), systemTime(),
                                     encodersWithSoftwareHevc);
    ASSERT_TRUE(hevc);
    EXPECT_EQ((*hevc)->codec(), VideoCodec::hevc);
}

// The probe the codec picker asks: a codec streams where one of its encoders opens, and only an
// encoder of that codec counts.
TEST(VideoEncoder, ACodecStreamsWhereOneOfItsEncodersOpens) {
    struct Case {
        const char* name;
        VideoCodec codec;
        std::vector<std::string> encoders;
        bool streams;
    };
    const std::vector<Case> cases = {
        {"H.264 on libx264", VideoCodec::h264, {"libx264"}, true},
        {"HEVC on libx265", VideoCodec::hevc, {"libx265"}, true},
        {"the second encoder opens", VideoCodec::h264, {"no_such_encoder", "libx264"}, true},
        {"no encoder", VideoCodec::hevc, {}, false},
        {"an unknown encoder", VideoCodec::hevc, {"no_such_encoder"}, false},
        {"an encoder of the other codec", VideoCodec::hevc, {"libx264"}, false},
    };
    for (const auto& c : cases) {
        // The lambda ignores the codec it is asked for, which is how libx264 can be offered for
        // HEVC and has to be turned down.
        EXPECT_EQ(VideoEncoder::canStream(c.codec, [&](VideoCodec) { return c.encoders; }), c.streams) << c.name;
    }
    EXPECT_TRUE(VideoEncoder::canStream(VideoCodec::h264)) << "H.264 streams everywhere, in software at least";
}

TEST(VideoEncoder, FailsWhenNoCandidateOpens) {
    OutputCollector collector;
    auto none = VideoEncoder::create({1920, 1080, VideoCodec::hevc, 1'000'000, 30}, collector.handler(),
                                     systemTime(), [](VideoCodec) { return std::vector<std::string>{}; });
    // H.264, the fallback for HEVC, finds an empty catalog too. The error names the size that was
    // asked for.
    EXPECT_EQ(none.error(), VideoError::status("create compression session 1920x1080", -1));
    // Uses the default catalog, so here it is the size of 0x0 that keeps an encoder from opening.
    auto empty = VideoEncoder::create({0, 0, VideoCodec::h264, 1'000'000, 30}, collector.handler());
    EXPECT_EQ(empty.error(), VideoError::status("create compression session 0x0", -1));
}

TEST(VideoEncoder, HevcConfigHoldsVpsSpsPpsAndNoSei) {
    OutputCollector collector;
    auto encoder = VideoEncoder::create({128, 64, VideoCodec::hevc, 1'000'000, 30}, collector.handler(),
                                        systemTime(), encodersWithSoftwareHevc);
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 3; ++i) {
        (*encoder)->encode(testPicture(128, 64, i), micros(i * 33'333));
    }
    ASSERT_TRUE(collector.waitForFrames(3));
    const auto configs = collector.configs();
    ASSERT_EQ(configs.size(), 1u);
    std::vector<int> types;
    for (const auto& set : configs[0].parameterSets) {
        types.push_back(VideoFormat::nalType(VideoCodec::hevc, set));
    }
    // Types 32, 33 and 34 are the video, sequence and picture parameter sets. Comparing the full
    // list also rules out SEI units, types 39 and 40, and fixes the order.
    EXPECT_EQ(types, (std::vector<int>{32, 33, 34}));
    for (const auto& frame : collector.frames()) {
        expectCleanFrame(VideoCodec::hevc, frame);
    }
    EXPECT_TRUE(collector.frames()[0].isKeyframe);
}

TEST(VideoEncoder, ARefusedPictureIsLoggedAndTheNextFrameIsForced) {
    LogCapture log;
    OutputCollector collector;
    auto encoder = VideoEncoder::create(smallH264(), collector.handler());
    ASSERT_TRUE(encoder);
    (*encoder)->encode(PixelBuffer{}, micros(0));
    (*encoder)->flush();
    EXPECT_TRUE(log.contains("Encode submit failed: -22"));
    // A refused picture has to give its place back; otherwise a caller that gates on frames in
    // flight would in the end submit nothing more.
    EXPECT_EQ((*encoder)->framesInFlight(), 0);
    // Not even a configuration is handed out before a picture has been encoded.
    EXPECT_TRUE(collector.outputs().empty());
    (*encoder)->encode(testPicture(96, 64, 1), micros(33'333));
    (*encoder)->encode(testPicture(96, 64, 2), micros(66'667));
    ASSERT_TRUE(collector.waitForFrames(2));
    // The refused picture didn't use up the keyframe the stream has to begin with.
    EXPECT_TRUE(collector.frames()[0].isKeyframe);
    EXPECT_FALSE(collector.frames()[1].isKeyframe);
}

TEST(VideoEncoder, OtherSizesAndBgrxPicturesAreConverted) {
    OutputCollector collector;
    auto encoder = VideoEncoder::create(smallH264(), collector.handler());
    ASSERT_TRUE(encoder);
    (*encoder)->encode(testPictureBgrx(192, 128, 0), micros(0));
    (*encoder)->encode(testPicture(48, 32, 1), micros(33'333));
    ASSERT_TRUE(collector.waitForFrames(2));
    // The configured size decides, not the picture's: one input was larger and one smaller than
    // 96x64, and both came out.
    EXPECT_EQ(collector.configs().at(0).width, 96u);
}

TEST(VideoEncoder, BgrxPicturesBecomeBt709VideoRange) {
    // Pure red: BT.709 video range gives luma 16 + 219 x 0.2126 = 62.6 (BT.601 would give 81.5).
    auto red = PixelBuffer::allocate(PixelBuffer::Format::bgrx, 96, 64);
    for (int row = 0; row < 64; ++row) {
        for (int col = 0; col < 96; ++col) {
            std::uint8_t* px = red.mutablePlane(0) + row * red.strides[0] + col * 4;
            // The bytes of a pixel run blue, green, red, unused, so index 2 is red.
            px[2] = 255;
        }
    }
    OutputCollector collector;
    auto encoder = VideoEncoder::create(smallH264(), collector.handler());
    ASSERT_TRUE(encoder);
    (*encoder)->encode(red, micros(0));
    ASSERT_TRUE(collector.waitForFrames(1));
    std::vector<VideoDecoder::Image> images;
    {
        // The decoder lives in its own block and ends before the pictures are checked; the list it
        // fills is declared outside and outlives it.
        auto queue = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.decoder");
        VideoDecoder decoder(
            1.0, 10, systemTime(),
            [&images](VideoDecoder::Output output) {
                if (auto* image = std::get_if<VideoDecoder::Image>(&output)) {
                    images.push_back(*image);
                }
            },
            0, queue);
        decoder.configure(collector.configs().at(0));
        decoder.decode(collector.frames().at(0));
        queue->sync([] {});
    }
    ASSERT_EQ(images.size(), 1u);
    const auto& picture = images[0].buffer;
    // A pixel from the middle of the picture, away from the edges. The tolerance of 2 allows for
    // lossy coding and is still far from the BT.601 value.
    EXPECT_NEAR(picture.planes[0][32 * picture.strides[0] + 48], 63, 2);
}

TEST(VideoEncoder, LogsItsSetupRefusedPropertiesAndSummaries) {
    LogCapture log;
    OutputCollector collector;
    // A frame rate of 5 makes the timing summary due after five frames, so seven pictures are
    // enough to see one.
    auto encoder = VideoEncoder::create(smallH264(5), collector.handler());
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(log.contains("Encoder 96x64 H.264, 2 Mbps"));
    // Settings libx264 has no counterpart for are logged, not fatal.
    EXPECT_TRUE(log.contains("Encoder property ExpectedFrameRate not supported (-38)"));
    // These three settings have a counterpart in libx264, so no refusal may be logged for them.
    EXPECT_FALSE(log.containsFragment("Encoder property MaxKeyFrameIntervalDuration"));
    EXPECT_FALSE(log.containsFragment("Encoder property RealTime"));
    EXPECT_FALSE(log.containsFragment("Encoder property MaxFrameDelayCount"));
    for (int i = 0; i < 7; ++i) {
        (*encoder)->encode(testPicture(96, 64, i), micros(i * 200'000));
    }
    ASSERT_TRUE(collector.waitForFrames(7));
    EXPECT_TRUE(log.containsFragment("Encode time over 5 frames: avg "));
    EXPECT_TRUE(log.containsFragment("Encoded frame in "));
    // Passing false only reads the statistics, and passing true reads and clears them, so the
    // third call finds nothing. They cover all seven frames, whatever the summary line has already
    // reported.
    EXPECT_EQ((*encoder)->statistics(false)->frames, 7);
    EXPECT_EQ((*encoder)->statistics(true)->frames, 7);
    EXPECT_EQ((*encoder)->statistics(false), std::nullopt);
}

// Encode times come from the time source the encoder was given: on a clock that stands still,
// every frame took no time at all.
TEST(VideoEncoder, EncodeTimesAreReadOnTheGivenTimeSource) {
    ManualClock clock;
    OutputCollector collector;
    auto encoder = VideoEncoder::create(smallH264(), collector.handler(), clock.time());
    ASSERT_TRUE(encoder);
    for (int i = 0; i < 3; ++i) {
        (*encoder)->encode(testPicture(96, 64, i), micros(i * 33'000));
    }
    ASSERT_TRUE(collector.waitForFrames(3));
    // Three frames counted and every time exactly zero, which real time could not give.
    EXPECT_EQ((*encoder)->statistics(false), (EncoderStats{3, 0, 0, 0}));
}

TEST(VideoEncoder, SetBitrateTakesEffectOnTheRunningStream) {
    LogCapture log;
    OutputCollector collector;
    auto encoder = VideoEncoder::create({160, 128, VideoCodec::h264, 4'000'000, 30}, collector.handler());
    ASSERT_TRUE(encoder);
    // Noise cannot be compressed, so the rate control decides each frame's size.
    std::mt19937 random(7);
    auto noise = [&random] {
        auto picture = PixelBuffer::allocate(PixelBuffer::Format::nv12, 160, 128);
        for (int plane = 0; plane < 2; ++plane) {
            for (int i = 0; i < picture.strides[plane] * picture.planeRows(plane); ++i) {
                picture.mutablePlane(plane)[i] = static_cast<std::uint8_t>(random());
            }
        }
        return picture;
    };
    // At 33,333 microseconds a frame, each phase lasts about a second.
    const int perPhase = 30;
    for (int i = 0; i < 2 * perPhase; ++i) {
        if (i == perPhase) {
            (*encoder)->setBitrate(200'000);
        }
        (*encoder)->encode(noise(), micros(i * 33'333));
    }
    ASSERT_TRUE(collector.waitForFrames(2 * perPhase));
    const auto frames = collector.frames();
    auto averageSize = [&frames](int from, int to) {
        double total = 0;
        for (int i = from; i < to; ++i) {
            total += static_cast<double>(frames[static_cast<std::size_t>(i)].data.size());
        }
        return total / (to - from);
    };
    // Only the second half of each phase is averaged, frames 15 to 29 and 45 to 59, so the rate
    // control has time to settle after the start and after the change.
    const double before = averageSize(perPhase / 2, perPhase);
    const double after = averageSize(perPhase + perPhase / 2, 2 * perPhase);
    // The bit rate falls by a factor of 20, but a fourfold drop in frame size is enough to show
    // that the change reached the running encoder.
    EXPECT_LT(after * 4, before) << "before " << before << " bytes, after " << after << " bytes";
    EXPECT_FALSE(log.containsFragment("Encoder property AverageBitRate"));
}

TEST(VideoEncoder, ReleasingWithFramesQueuedHandsNothingOutAfterwards) {
    OutputCollector collector;
    {
        // The encoder is released at the end of this block with pictures possibly still queued;
        // the collector outside stays alive.
        auto encoder = VideoEncoder::create(smallH264(), collector.handler());
        ASSERT_TRUE(encoder);
        for (int i = 0; i < 30; ++i) {
            (*encoder)->encode(testPicture(96, 64, i), micros(i * 33'333));
        }
    }
    const auto count = collector.outputs().size();
    // At most the configuration and 30 frames; how many got through before the release depends on
    // timing.
    EXPECT_LE(count, 31u);
    // Counts again after the release, so an output arriving between the two reads would show as a
    // difference.
    EXPECT_EQ(collector.outputs().size(), count);
}
