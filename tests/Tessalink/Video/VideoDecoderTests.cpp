/*
 * Runs encoded streams through a VideoDecoder and checks the pictures, keyframe requests and log
 * lines that come back. Streams are encoded by the fixtures and handed over as a configuration
 * followed by frames; the decoder works on a serial queue and its handler files each output in a
 * Recorder. A test therefore syncs on that queue before it reads the recorder. A hand-driven clock
 * makes retry and timing checks independent of the machine's speed. The failure tests follow one
 * pattern: something breaks, the frames that depend on it are dropped, and pictures resume at the
 * next keyframe.
 */
#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "Tessalink/Core/Framing.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Video/VideoDecoder.hpp"
#include "tests/Tessalink/Video/VideoFixtures.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;
using namespace std::chrono_literals;

namespace {

// In seconds: the retry tests move the clock by 999 ms and then 1 ms to stand just short of it and
// then exactly on it.
constexpr double retryInterval = 1.0;

// An H.264 stream of 8 frames at 96x64 with keyframes at 0 and 6, made once.
const Stream& h264Stream() {
    // Encoded on first use and then shared by reference, so a test that needs a changed frame must
    // work on a copy, as withData does.
    static const Stream stream = split(encodeStream(VideoCodec::h264, 96, 64, 8, {6}));
    return stream;
}

// Records a decoder's outputs; `hold` makes the next hand-out wait for `release`, which keeps
// the decoder's queue busy meanwhile.
class Recorder {
public:
    // The handler captures this recorder by pointer, so the recorder must outlive the decoder.
    // Tests declare it before the decoder, and destruction in reverse order keeps the rule.
    VideoDecoder::OutputHandler handler() {
        return [this](VideoDecoder::Output output) {
            std::unique_lock guard(lock_);
            if (auto* image = std::get_if<VideoDecoder::Image>(&output)) {
                images.push_back(std::move(*image));
            } else {
                ++keyframeRequests;
            }
            if (holding_) {
                // Cleared before the wait, so one hold stops one hand-out. The lock is given up as
                // well, so this thread doesn't keep it while it sleeps.
                holding_ = false;
                guard.unlock();
                release_.get_future().wait();
            }
        };
    }
    // Call it before the decoder is given any work, because the flag is written without taking the
    // lock.
    void hold() { holding_ = true; }
    // May come before the handler has reached its wait, which then returns at once. A promise
    // takes one value, so a recorder can be held and released a single time.
    void release() { release_.set_value(); }

    // Tests read this and the request count without the lock, which holds because they first sync
    // on the decoder's queue or destroy the decoder.
    std::vector<VideoDecoder::Image> images;
    int keyframeRequests = 0;

private:
    std::mutex lock_;
    bool holding_ = false;
    std::promise<void> release_;
};

// Compares whole messages, not fragments, so a line that differs in a single number isn't counted.
std::size_t countLines(const LogCapture& log, const std::string& text) {
    const auto records = log.records();
    return static_cast<std::size_t>(
        std::count_if(records.begin(), records.end(), [&](const LogRecord& r) { return r.text == text; }));
}

// Takes the frame by value and swaps only its bytes. Timestamp and keyframe flag stay, so the
// decoder still treats damaged data as the frame it stands in for.
VideoFrame withData(VideoFrame frame, Bytes data) {
    frame.data = std::move(data);
    return frame;
}

// The frame as a client receives it: a view of the bytes a connection's frame decoder wrote,
// with no other holder once the decoder is gone.
VideoFrame receivedOffTheWire(const VideoFrame& sent) {
    FrameDecoder wire;
    wire.append(Message(sent).encoded());
    auto frame = wire.nextFrame();
    // One whole message was appended, so a frame is ready, and both layers of the result are
    // unwrapped without a check.
    auto message = Message::decode(**frame);
    return std::get<VideoFrame>(std::move(message->value));
}

// The queue a test's decoder runs on: the test waits on it until what it handed over is done.
std::shared_ptr<SerialQueue> decoderQueue() {
    return std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.decoder");
}

// A decoder with a backlog limit of 3 on a hand-driven clock, its outputs and its log.
class VideoDecoderTest : public ::testing::Test {
protected:
    LogCapture log;
    ManualClock clock;
    Recorder recorder;
    std::shared_ptr<SerialQueue> queue = decoderQueue();
    // Declared last because it is built from the clock, recorder and queue above, and so it is
    // destroyed before them.
    VideoDecoder decoder{retryInterval, 3, clock.time(), recorder.handler(), 0, queue};
};

}  // namespace

TEST(VideoDecoder, DecodesWhatTheEncoderMadeForEveryCodec) {
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        LogCapture log;
        const Stream stream = split(encodeStream(codec, 128, 64, 10));
        ASSERT_EQ(stream.frames.size(), 10u);
        ManualClock clock;
        Recorder recorder;
        auto queue = decoderQueue();
        // A backlog limit of 100 is far above the 10 frames handed over, so a slow machine can't
        // make the decoder skip any of them.
        VideoDecoder decoder(retryInterval, 100, clock.time(), recorder.handler(), 0, queue);
        decoder.configure(stream.config);
        for (const auto& frame : stream.frames) {
            decoder.decode(frame);
        }
        // The queue runs its tasks in order, so this empty one returns once the configuration and
        // all frames before it are done.
        queue->sync([] {});
        EXPECT_TRUE(log.contains(codec == VideoCodec::hevc ? "Decoder configured: HEVC 128x64"
                                                           : "Decoder configured: H.264 128x64"));
        // The request comes from the new configuration; the keyframe that follows satisfies it,
        // and no frame after that asks again.
        EXPECT_EQ(recorder.keyframeRequests, 1);
        ASSERT_EQ(recorder.images.size(), 10u) << name(codec);
        for (std::size_t i = 0; i < recorder.images.size(); ++i) {
            const auto& image = recorder.images[i];
            EXPECT_EQ(image.buffer.format, PixelBuffer::Format::nv12);
            EXPECT_EQ(image.buffer.width, 128);
            EXPECT_EQ(image.buffer.height, 64);
            EXPECT_EQ(image.presentationTime, MediaTime::make(stream.frames[i].timestamp, 1'000'000));
            EXPECT_EQ(image.decodeMs, 0.0) << "not read on the decoder's time source, which stood still";
            // Lossy, but the same picture: a few levels off on average at most.
            EXPECT_LT(lumaDifference(image.buffer, testPicture(128, 64, static_cast<int>(i))), 6.0) << name(codec) << i;
        }
    }
}

// Frames the decoder holds alone become Annex B where they lie; frames someone else still
// holds keep their bytes. Both decode to the pictures that were sent.
TEST(VideoDecoder, FramesReceivedOffTheWireDecodeAndOtherHoldersKeepTheirBytes) {
    const Stream& stream = h264Stream();
    ManualClock clock;
    Recorder recorder;
    auto queue = decoderQueue();
    VideoDecoder decoder(retryInterval, 100, clock.time(), recorder.handler(), 0, queue);
    decoder.configure(stream.config);
    std::vector<std::pair<std::size_t, VideoFrame>> heldElsewhere;
    for (std::size_t i = 0; i < stream.frames.size(); ++i) {
        VideoFrame received = receivedOffTheWire(stream.frames[i]);
        // Frames 1, 3, 5 and 7 get a second holder here, the even ones don't, so one stream takes
        // both paths in turn.
        if (i % 2 == 1) {
            heldElsewhere.emplace_back(i, received);
        }
        // Moved, not copied: a copy left in this loop would count as another holder and the even
        // frames would no longer be held by the decoder alone.
        decoder.decode(std::move(received));
    }
    queue->sync([] {});
    ASSERT_EQ(recorder.images.size(), stream.frames.size());
    for (std::size_t i = 0; i < recorder.images.size(); ++i) {
        EXPECT_LT(lumaDifference(recorder.images[i].buffer, testPicture(96, 64, static_cast<int>(i))), 6.0) << i;
    }
    // The stored index is needed because only odd frames were kept: the entry at position 1 is
    // frame 3.
    for (const auto& [i, frame] : heldElsewhere) {
        EXPECT_EQ(frame.data, stream.frames[i].data) << "frame " << i << " changed under its other holder";
    }
}

// Every stream our encoder makes decodes, whatever its size and slice count, on one decoding
// thread and on several.
namespace {

// The slice count is what the encoder is asked for; a low picture gets fewer, which the test works
// out for itself.
struct StreamCase {
    int width;
    int height;
    int slices;
    int decoderThreads;
};

// GoogleTest needs a distinct name for each case, so all four fields go in, as in
// 64x64_2slices_4threads.
std::string streamCaseName(const ::testing::TestParamInfo<StreamCase>& info) {
    const auto& c = info.param;
    return fmt::format("{}x{}_{}slices_{}threads", c.width, c.height, c.slices, c.decoderThreads);
}

// Six frames with keyframes at 0 and 4, made once per size and slice count.
const Stream& slicedStream(int width, int height, int slices) {
    // Cases that differ only in decoder threads share one entry, and later tests reuse the 960x540
    // and 2388x1492 streams of eight slices. The returned references stay valid as the map grows,
    // since std::map doesn't move its elements.
    static std::map<std::tuple<int, int, int>, Stream> made;
    const auto key = std::make_tuple(width, height, slices);
    if (auto found = made.find(key); found != made.end()) {
        return found->second;
    }
    StreamRecipe recipe{VideoCodec::h264, width, height, 6, {4}};
    // Six bits per pixel and second, so quality stays comparable across sizes: 960x540 gets
    // 3,110,400 bit/s. The width is widened first so the product is computed in 64 bits.
    recipe.bitrate = std::int64_t{width} * height * 6;
    // The encoder cuts a picture into one slice per thread, so the thread count is how a test
    // picks the slice count.
    recipe.threads = slices;
    // The right side runs before the map is touched, so an exception while encoding leaves no
    // empty entry behind for the next caller.
    return made[key] = split(encodeStream(recipe));
}

// GoogleTest finds this through the type's own namespace, so it has to stay in the same one as
// StreamCase.
void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height << ", " << c.slices << " slices, " << c.decoderThreads << " decoding threads";
}

class EncodedStream : public ::testing::TestWithParam<StreamCase> {};

}  // namespace

TEST_P(EncodedStream, ShowsEveryFrame) {
    const auto& c = GetParam();
    const Stream& stream = slicedStream(c.width, c.height, c.slices);
    ASSERT_EQ(stream.frames.size(), 6u);
    // x264 gives each slice at least four rows of macroblocks.
    const int rows = (c.height + 15) / 16;
    for (const auto& frame : stream.frames) {
        // Confirms the stream has the slices the case is about before decoding it. A height of 720
        // has 45 macroblock rows and room for 45 / 4 = 11 slices, so 16 asked for become 11; a
        // height of 64 has 4 rows and always gets one.
        ASSERT_EQ(sliceCount(frame), std::min(c.slices, std::max(1, rows / 4)));
    }
    LogCapture log;
    ManualClock clock;
    Recorder recorder;
    auto queue = decoderQueue();
    VideoDecoder decoder(retryInterval, 100, clock.time(), recorder.handler(), c.decoderThreads, queue);
    decoder.configure(stream.config);
    for (const auto& frame : stream.frames) {
        decoder.decode(frame);
    }
    queue->sync([] {});
    EXPECT_FALSE(log.containsFragment("Decode failed"));
    EXPECT_EQ(recorder.keyframeRequests, 1);  // the configuration's only
    ASSERT_EQ(recorder.images.size(), stream.frames.size());
    for (std::size_t i = 0; i < recorder.images.size(); ++i) {
        EXPECT_EQ(recorder.images[i].presentationTime.value, static_cast<std::int64_t>(stream.frames[i].timestamp));
        EXPECT_LT(lumaDifference(recorder.images[i].buffer, testPicture(c.width, c.height, static_cast<int>(i))), 6.0)
            << "frame " << i;
    }
}

static std::vector<StreamCase> streamCases() {
    std::vector<StreamCase> cases;
    // The first pair is spelled out to give the list its element type, and the braces after it
    // convert to that. Four sizes, four slice counts and two thread counts make 32 cases on 16
    // streams.
    for (const auto& [width, height] : {std::pair{64, 64}, {960, 540}, {1280, 720}, {2388, 1492}}) {
        for (const int slices : {1, 2, 8, 16}) {
            for (const int threads : {1, 4}) {
                cases.push_back({width, height, slices, threads});
            }
        }
    }
    return cases;
}

// Listing the cases encodes nothing; each stream is made by the first test body that asks for it.
INSTANTIATE_TEST_SUITE_P(SizesSlicesThreads, EncodedStream, ::testing::ValuesIn(streamCases()), streamCaseName);

// A screen-sized picture is copied out in bands, each on its own thread: every byte of both
// planes comes out as the decoder's one thread copies it.
TEST(VideoDecoder, ScreenSizedPicturesCopiedInBandsMatchOneThread) {
    const Stream& stream = slicedStream(2388, 1492, 8);
    // Each call builds its own clock, recorder, queue and decoder, so the two runs share nothing
    // but the encoded stream.
    const auto decodeAll = [&](int threads) {
        ManualClock clock;
        Recorder recorder;
        auto queue = decoderQueue();
        VideoDecoder decoder(retryInterval, 100, clock.time(), recorder.handler(), threads, queue);
        decoder.configure(stream.config);
        for (const auto& frame : stream.frames) {
            decoder.decode(frame);
        }
        queue->sync([] {});
        // A member of a local isn't moved implicitly on return, so without the explicit move the
        // whole list would be copied.
        return std::move(recorder.images);
    };
    const auto alone = decodeAll(1);
    const auto shared = decodeAll(4);
    ASSERT_EQ(alone.size(), stream.frames.size());
    ASSERT_EQ(shared.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
        const PixelBuffer& a = alone[i].buffer;
        const PixelBuffer& b = shared[i].buffer;
        for (int plane = 0; plane < 2; ++plane) {
            const auto p = static_cast<std::size_t>(plane);
            for (int row = 0; row < a.planeRows(plane); ++row) {
                // Rows are found through each buffer's own stride, and only the width is compared,
                // so padding can differ. The width fits both NV12 planes: a chroma row holds half
                // as many samples but two bytes for each, 1194 x 2 = 2388.
                ASSERT_EQ(std::memcmp(a.planes[p] + static_cast<std::ptrdiff_t>(row) * a.strides[p],
                                      b.planes[p] + static_cast<std::ptrdiff_t>(row) * b.strides[p],
                                      static_cast<std::size_t>(a.width)),
                          0)
                    << "frame " << i << ", plane " << plane << ", row " << row;
            }
        }
    }
}

TEST_F(VideoDecoderTest, AFrameBeforeAnyConfigAsksOnceThenAgainAfterTheInterval) {
    decoder.decode(h264Stream().frames[1]);
    decoder.decode(h264Stream().frames[0]);  // a keyframe without configuration is no better
    queue->sync([] {});
    EXPECT_EQ(recorder.keyframeRequests, 1);
    // One millisecond short of the interval: the frame that follows is dropped without a request
    // or a log line.
    clock.advance(999ms);
    decoder.decode(h264Stream().frames[2]);
    queue->sync([] {});
    EXPECT_EQ(recorder.keyframeRequests, 1);
    EXPECT_FALSE(log.contains("Still waiting for a keyframe; asking again"));
    // The total is now exactly 1000 ms, which already counts as the interval having passed. The
    // retry happens when the next frame arrives, not when the clock moves.
    clock.advance(1ms);
    decoder.decode(h264Stream().frames[3]);
    queue->sync([] {});
    EXPECT_EQ(recorder.keyframeRequests, 2);
    EXPECT_EQ(countLines(log, "Still waiting for a keyframe; asking again"), 1u);
    EXPECT_TRUE(recorder.images.empty());
}

TEST_F(VideoDecoderTest, ABacklogSkipsToTheNextKeyframe) {
    const auto& frames = h264Stream().frames;
    // Has to come before configure, whose keyframe request is the hand-out that gets stuck.
    recorder.hold();
    decoder.configure(h264Stream().config);  // its keyframe request's hand-out keeps the queue busy
    decoder.decode(frames[0]);  // a keyframe, decoded although 6 frames wait
    // Frames 0 to 5 now wait behind the blocked hand-out. When the queue moves again, frame 0 is
    // decoded as a keyframe, and frame 1 finds five waiting, itself included. That is above the
    // fixture's limit of 3, so the skip starts there.
    for (int i = 1; i <= 5; ++i) {
        decoder.decode(frames[static_cast<std::size_t>(i)]);
    }
    // Must come before the sync, which would otherwise wait for ever on the blocked queue.
    recorder.release();
    queue->sync([] {});
    // Handed over after the queue has drained, so frames 6 and 7 are not part of the backlog.
    decoder.decode(frames[6]);  // keyframe
    decoder.decode(frames[7]);
    queue->sync([] {});
    EXPECT_EQ(countLines(log, "Decoder 5 frames behind; skipping to the next keyframe"), 1u);
    // Frame 2 still finds four waiting, above the limit, but the decoder is already waiting for a
    // keyframe and says nothing more.
    EXPECT_FALSE(log.containsFragment("Decoder 4 frames behind"));
    EXPECT_EQ(recorder.keyframeRequests, 2);  // the configuration's, then the backlog's
    ASSERT_EQ(recorder.images.size(), 3u);
    EXPECT_EQ(recorder.images[1].presentationTime.value, static_cast<std::int64_t>(frames[6].timestamp));
    EXPECT_EQ(recorder.images[2].presentationTime.value, static_cast<std::int64_t>(frames[7].timestamp));
}

TEST_F(VideoDecoderTest, AMalformedFrameWaitsForTheNextKeyframe) {
    const auto& frames = h264Stream().frames;
    decoder.configure(h264Stream().config);
    decoder.decode(frames[0]);
    // The four-byte length promises 9 bytes and only 2 follow.
    decoder.decode(withData(frames[1], {0, 0, 0, 9, 0x41, 1}));  // the length runs past the end
    // Intact, but it depends on the frame that was lost, so it is dropped like every frame up to
    // the keyframe at 6.
    decoder.decode(frames[2]);
    decoder.decode(frames[6]);
    queue->sync([] {});
    EXPECT_TRUE(log.contains(fmt::format("Malformed frame at {}", frames[1].timestamp)));
    EXPECT_EQ(recorder.keyframeRequests, 2);
    ASSERT_EQ(recorder.images.size(), 2u);
    EXPECT_EQ(recorder.images[1].presentationTime.value, static_cast<std::int64_t>(frames[6].timestamp));
}

TEST(VideoDecoder, DamagedPicturesAreDetectedNotConcealed) {
    const auto& frames = h264Stream().frames;
    // The units are views into the shared stream's bytes, so the loop below copies each one before
    // it changes anything.
    const auto units = *VideoFormat::nalUnits(frames[0].data);
    // The keyframe with its slices cut short, and with their payload overwritten.
    std::vector<Bytes> truncated;
    std::vector<Bytes> scrambled;
    for (const auto& unit : units) {
        Bytes whole(unit.begin(), unit.end());
        Bytes cut = whole;
        // Type 5 is a slice of an IDR picture. Other units in the frame stay whole, so the damage
        // is in the picture data alone.
        if (VideoFormat::nalType(VideoCodec::h264, unit) == 5) {
            // The minimum keeps a unit that is already shorter from being padded with zeros. The
            // other variant overwrites from byte 5, so the unit header and the start of the slice
            // header still read correctly.
            cut.resize(std::min<std::size_t>(cut.size(), 6));
            for (std::size_t i = 5; i < whole.size(); ++i) {
                whole[i] = static_cast<std::uint8_t>(0xFF);
            }
        }
        truncated.push_back(cut);
        scrambled.push_back(whole);
    }
    for (const auto& damaged : {truncated, scrambled}) {
        // Spans view the damaged copies, which live as long as this round of the loop;
        // lengthPrefixed joins them into frame data again.
        std::vector<std::span<const std::uint8_t>> spans(damaged.begin(), damaged.end());
        LogCapture log;
        ManualClock clock;
        Recorder recorder;
        auto queue = decoderQueue();
        VideoDecoder decoder(retryInterval, 3, clock.time(), recorder.handler(), 0, queue);
        decoder.configure(h264Stream().config);
        decoder.decode(withData(frames[0], VideoFormat::lengthPrefixed(spans)));
        // A delta frame on the broken keyframe. It is dropped while the decoder waits, so it adds
        // neither a picture nor a third request.
        decoder.decode(frames[1]);
        queue->sync([] {});
        EXPECT_TRUE(log.containsFragment("Decode failed ("));
        // Checked in two fragments because the error text between the brackets is not fixed by
        // this test.
        EXPECT_TRUE(log.containsFragment(fmt::format(") at {}; waiting for a keyframe", frames[0].timestamp)));
        EXPECT_TRUE(recorder.images.empty());
        EXPECT_EQ(recorder.keyframeRequests, 2);
        decoder.decode(frames[6]);
        queue->sync([] {});
        EXPECT_EQ(recorder.images.size(), 1u);  // the recreated decoder starts again at a keyframe
    }
}

// One slice of a many-sliced keyframe damaged, decoded on one thread and on several: the
// picture is never shown and the decoder waits for the next keyframe.
namespace {

enum class Damage { truncated, scrambled, missing };

// The switch has no default, so the compiler can warn when a kind of damage is added without a
// name.
std::string_view damageName(Damage damage) {
    switch (damage) {
        case Damage::truncated:
            return "truncated";
        case Damage::scrambled:
            return "scrambled";
        case Damage::missing:
            return "missing";
    }
    return "?";
}

struct DamageCase {
    Damage damage;
    int decoderThreads;
};

std::string damageCaseName(const ::testing::TestParamInfo<DamageCase>& info) {
    return fmt::format("{}_{}threads", damageName(info.param.damage), info.param.decoderThreads);
}

void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << damageName(c.damage) << ", " << c.decoderThreads << " decoding threads";
}

class DamagedSlice : public ::testing::TestWithParam<DamageCase> {};

}  // namespace

TEST_P(DamagedSlice, IsNeverShownAndAsksForAKeyframe) {
    // 540 lines are 34 macroblock rows, room for exactly the eight slices asked for.
    const Stream& stream = slicedStream(960, 540, 8);
    // The third slice of the keyframe.
    const Damage damage = GetParam().damage;
    const VideoFrame damaged = withSlicesChanged(stream.frames[0], [damage](Bytes& slice, int index) {
        if (index != 2) {
            return;
        }
        switch (damage) {
            case Damage::truncated:
                slice.resize(slice.size() / 2);
                break;
            case Damage::scrambled:
                // The first 8 bytes stay, so the unit is still counted as a slice and the damage
                // lies further in.
                std::fill(slice.begin() + 8, slice.end(), static_cast<std::uint8_t>(0xFF));
                break;
            case Damage::missing:
                // An emptied slice is left out of the rebuilt frame, which is why the count below
                // drops to 7.
                slice.clear();
                break;
        }
    });
    // Makes sure the damage took effect as meant; an unchanged frame would decode and say nothing
    // about detection.
    ASSERT_EQ(sliceCount(damaged), damage == Damage::missing ? 7 : 8);
    ASSERT_NE(damaged.data, stream.frames[0].data);

    LogCapture log;
    ManualClock clock;
    Recorder recorder;
    auto queue = decoderQueue();
    VideoDecoder decoder(retryInterval, 100, clock.time(), recorder.handler(), GetParam().decoderThreads, queue);
    decoder.configure(stream.config);
    decoder.decode(damaged);
    for (std::size_t i = 1; i < stream.frames.size(); ++i) {
        decoder.decode(stream.frames[i]);
    }
    queue->sync([] {});
    EXPECT_TRUE(log.containsFragment(fmt::format(") at {}; waiting for a keyframe", stream.frames[0].timestamp)));
    // One for the configuration and one for the damaged keyframe. Frames 1 to 3 are dropped
    // without asking, since the clock never moves.
    EXPECT_EQ(recorder.keyframeRequests, 2);
    ASSERT_EQ(recorder.images.size(), 2u);  // the keyframe at 4 and the frame after it
    EXPECT_EQ(recorder.images[0].presentationTime.value, static_cast<std::int64_t>(stream.frames[4].timestamp));
}

INSTANTIATE_TEST_SUITE_P(DamageThreads, DamagedSlice,
                         ::testing::Values(DamageCase{Damage::truncated, 1}, DamageCase{Damage::truncated, 4},
                                           DamageCase{Damage::scrambled, 1}, DamageCase{Damage::scrambled, 4},
                                           // Slice threads keep no record of which parts of a
                                           // picture arrived: the rows the decoder finished
                                           // show a slice left out.
                                           DamageCase{Damage::missing, 1}, DamageCase{Damage::missing, 4}),
                         damageCaseName);

TEST(VideoDecoder, ManySlicesFromOurEncoderShowEveryFrameOnOneThread) {
    // What a one-core client meets: a quarter-HD stream of eight slices, three keyframes.
    StreamRecipe recipe{VideoCodec::h264, 960, 540, 60, {20, 40}};
    recipe.bitrate = 4'000'000;
    recipe.threads = 8;
    const Stream stream = split(encodeStream(recipe));
    ASSERT_EQ(stream.frames.size(), 60u);
    ASSERT_EQ(sliceCount(stream.frames[0]), 8);
    ManualClock clock;
    Recorder recorder;
    auto queue = decoderQueue();
    // One decoding thread, and a backlog limit above the 60 frames so that handing them over at
    // once skips none.
    VideoDecoder decoder(retryInterval, 100, clock.time(), recorder.handler(), 1, queue);
    decoder.configure(stream.config);
    for (const auto& frame : stream.frames) {
        decoder.decode(frame);
    }
    queue->sync([] {});
    EXPECT_EQ(recorder.keyframeRequests, 1);
    ASSERT_EQ(recorder.images.size(), 60u);
    for (std::size_t i = 0; i < recorder.images.size(); ++i) {
        EXPECT_EQ(recorder.images[i].presentationTime.value, static_cast<std::int64_t>(stream.frames[i].timestamp));
    }
}

TEST_F(VideoDecoderTest, ConfigurationsAreCheckedAndRepeatsIgnored) {
    const auto& stream = h264Stream();
    decoder.configure(stream.config);
    decoder.decode(stream.frames[0]);
    // An equal configuration changes nothing: no log line, no request, and the delta frame after
    // it still decodes against frame 0.
    decoder.configure(stream.config);
    decoder.decode(stream.frames[1]);
    queue->sync([] {});
    EXPECT_EQ(countLines(log, "Decoder configured: H.264 96x64"), 1u);
    EXPECT_EQ(recorder.keyframeRequests, 1);
    EXPECT_EQ(recorder.images.size(), 2u);

    // Another size makes it a real change, so the decoder starts over and needs a keyframe of the
    // new stream.
    const Stream other = split(encodeStream(VideoCodec::h264, 64, 48, 2));
    decoder.configure(other.config);
    decoder.decode(stream.frames[2]);  // the old stream's frame: dropped
    decoder.decode(other.frames[0]);
    queue->sync([] {});
    EXPECT_TRUE(log.contains("Decoder configured: H.264 64x48"));
    EXPECT_EQ(recorder.keyframeRequests, 2);
    ASSERT_EQ(recorder.images.size(), 3u);
    EXPECT_EQ(recorder.images[2].buffer.width, 64);

    VideoConfig bad = stream.config;
    // Drops the picture parameter set, the second of the two sets H.264 needs.
    bad.parameterSets.pop_back();
    decoder.configure(bad);
    // Even a keyframe isn't shown now: a rejected configuration doesn't leave the previous one in
    // use.
    decoder.decode(stream.frames[6]);
    queue->sync([] {});
    EXPECT_TRUE(log.contains("Bad video config: invalidParameterSets"));
    EXPECT_EQ(recorder.keyframeRequests, 3);
    EXPECT_EQ(recorder.images.size(), 3u);
}

TEST_F(VideoDecoderTest, AConfigurationWithExtraSetsDecodes) {
    for (const VideoCodec codec : {VideoCodec::h264, VideoCodec::hevc}) {
        const Stream stream = split(encodeStream(codec, 128, 64, 3));
        ASSERT_EQ(stream.frames.size(), 3u);
        const VideoConfig extended = withExtraSets(stream.config);
        ASSERT_GT(extended.parameterSets.size(), stream.config.parameterSets.size() * 2);
        // The same decoder and recorder serve both codecs, so the second round counts from the
        // pictures already there. Three frames also stay within the fixture's backlog limit of 3.
        const auto before = recorder.images.size();
        decoder.configure(extended);
        for (const auto& frame : stream.frames) {
            decoder.decode(frame);
        }
        queue->sync([] {});
        EXPECT_FALSE(log.containsFragment("Bad video config")) << name(codec);
        EXPECT_EQ(recorder.images.size() - before, 3u) << name(codec);
    }
}

TEST_F(VideoDecoderTest, ADecoderThatCannotOpenIsRetriedAfterTheInterval) {
    // Parameter sets of the right kinds whose contents no decoder can read.
    const VideoConfig unreadable{VideoCodec::h264, 96, 64, {Bytes{0x67, 0xFF, 0xFF, 0xFF}, Bytes{0x68, 0xFF}}};
    decoder.configure(unreadable);
    decoder.decode(h264Stream().frames[0]);
    queue->sync([] {});
    EXPECT_EQ(countLines(log, "Couldn't create decoder: -1094995529"), 1u);
    EXPECT_EQ(recorder.keyframeRequests, 1);
    // No second configure is needed: the decoder has kept the configuration and tries to open
    // again on the next frame once the interval is over.
    clock.advance(1s);
    decoder.decode(h264Stream().frames[0]);
    queue->sync([] {});
    EXPECT_EQ(countLines(log, "Couldn't create decoder: -1094995529"), 2u);
    EXPECT_EQ(recorder.keyframeRequests, 2);  // asked again: the interval has passed
    EXPECT_TRUE(recorder.images.empty());
}

TEST_F(VideoDecoderTest, ResetAsksForAKeyframeUnlessOneIsPending) {
    decoder.configure(h264Stream().config);
    decoder.decode(h264Stream().frames[0]);
    // The first reset asks for a keyframe. The second finds that request still open and adds none,
    // and the delta frame after them is dropped.
    decoder.reset();
    decoder.reset();
    decoder.decode(h264Stream().frames[1]);
    queue->sync([] {});
    EXPECT_EQ(recorder.keyframeRequests, 2);
    EXPECT_EQ(recorder.images.size(), 1u);
}

TEST(VideoDecoder, DisplaySampleIsShownAtOnce) {
    const auto image = testPicture(16, 16, 0);
    const auto sample = VideoDecoder::displaySample(image, MediaTime::make(5, 1'000'000));
    ASSERT_TRUE(sample);
    EXPECT_TRUE(sample->displayImmediately);
    EXPECT_EQ(sample->presentationTime, MediaTime::make(5, 1'000'000));
    // The same plane pointer shows that the sample refers to the picture's memory and didn't copy
    // it.
    EXPECT_EQ(sample->image.planes[0], image.planes[0]);
    // An empty buffer has nothing to show and gives no sample.
    EXPECT_EQ(VideoDecoder::displaySample(PixelBuffer{}, MediaTime::make(5, 1'000'000)), std::nullopt);
}

TEST(VideoDecoder, ReleasingWithFramesQueuedIsQuiet) {
    ManualClock clock;
    Recorder recorder;
    {
        // The decoder leaves this block with work possibly still queued, while the recorder
        // outside it stays alive for a late hand-out.
        auto queue = decoderQueue();
        VideoDecoder decoder(retryInterval, 100, clock.time(), recorder.handler(), 0, queue);
        decoder.configure(h264Stream().config);
        for (int round = 0; round < 5; ++round) {
            for (const auto& frame : h264Stream().frames) {
                decoder.decode(frame);
            }
        }
    }
    // Five rounds of eight frames make 40 the upper bound; how many were decoded before the
    // release depends on timing.
    EXPECT_LE(recorder.images.size(), 40u);
}
