// Screen capture on private X servers: the frames match what was drawn (compared byte for byte
// with the server's own pixels put through the same conversion), only changes make frames,
// pictures taken back into the pool catch up on what they missed, the cursor shows only when
// asked, the display list has real IDs, a whole-screen change carries the encoder's measure
// read as it was converted, and a display that goes away or a server that dies stops the
// capture with its reason.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <libyuv/scale_argb.h>

#include "host-app/X11/DirtyRegion.hpp"
#include "host-app/X11/FrameBudget.hpp"
#include "host-app/X11/Nv12Conversion.hpp"
#include "host-app/X11/XDisplays.hpp"
#include "host-app/X11/XcbScreenCapture.hpp"
#include "Tessalink/Video/RateControl.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"
#include "tests/support/ParamName.hpp"
#include "tests/support/ScreenPainter.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using Pelmaris::CaptureError;
using Pelmaris::Capturer;
using Pelmaris::DirtyRegion;
using Pelmaris::FrameBudget;
using Pelmaris::PixelRect;
using Pelmaris::XcbScreenCapture;
using Tessalink::PixelBuffer;
using Tessalink::Testing::LogCapture;
using Tessalink::Testing::ScreenPainter;
using Tessalink::Testing::XServer;
namespace Nv12 = Pelmaris::Nv12Conversion;

namespace {

// Guards only keep a broken test from hanging; no behaviour is held to them.
constexpr auto guard = 30s;

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> uv;
    bool operator==(const Picture&) const = default;

    std::uint8_t lumaAt(int x, int row) const { return y[static_cast<std::size_t>(row * width + x)]; }
    std::pair<int, int> chromaAt(int x, int row) const {
        const std::size_t at = static_cast<std::size_t>((row / 2) * width + (x & ~1));
        return {uv[at], uv[at + 1]};
    }
};

Picture copyOf(const PixelBuffer& buffer) {
    Picture picture{buffer.width, buffer.height, {}, {}};
    for (int row = 0; row < buffer.height; ++row) {
        const auto* line = buffer.planes[0] + static_cast<std::ptrdiff_t>(row) * buffer.strides[0];
        picture.y.insert(picture.y.end(), line, line + buffer.width);
    }
    for (int row = 0; row < buffer.planeRows(1); ++row) {
        const auto* line = buffer.planes[1] + static_cast<std::ptrdiff_t>(row) * buffer.strides[1];
        picture.uv.insert(picture.uv.end(), line, line + buffer.width);
    }
    return picture;
}

// The screen area as the server has it, converted exactly as a frame must be.
Picture expectedPicture(ScreenPainter& painter, int x, int y, int width, int height) {
    const auto bgrx = painter.grab(x, y, width, height);
    Picture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height)),
                    std::vector<std::uint8_t>(static_cast<std::size_t>(width * height / 2))};
    Nv12::convert({bgrx.data(), width * 4, picture.y.data(), width, picture.uv.data(), width}, 0, 0, width, height,
                  Nv12::Kernel::portable);
    return picture;
}

// Collects frames from a capturer's queue. Keeps the newest `hold` pictures out of the pool,
// as an encoder and the pipeline's last frame would.
class FrameSink {
public:
    explicit FrameSink(std::size_t hold = 1) : hold_(hold) {}

    Capturer::FrameHandler handler() {
        return [this](const PixelBuffer& buffer, Tessalink::MediaTime time) {
            std::lock_guard lock(mutex_);
            frames_.push_back(copyOf(buffer));
            activities_.push_back(buffer.activity);
            times_.push_back(Tessalink::VideoFormat::microseconds(time));
            held_.push_back(buffer);
            while (held_.size() > hold_) {
                held_.pop_front();
            }
            arrived_.notify_all();
        };
    }
    Capturer::StopHandler stopHandler() {
        return [this](std::string reason) {
            std::lock_guard lock(mutex_);
            stops_.push_back(std::move(reason));
            arrived_.notify_all();
        };
    }

    /// The next frame not yet taken; absent when none came within the guard.
    std::optional<Picture> next() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, guard, [&] { return taken_ < frames_.size(); })) {
            return std::nullopt;
        }
        return frames_[taken_++];
    }
    /// Takes frames until one equals `wanted`; every frame before it must equal `before`.
    ::testing::AssertionResult nextEquals(const Picture& wanted, const Picture* before = nullptr) {
        for (;;) {
            auto frame = next();
            if (!frame) {
                return ::testing::AssertionFailure() << "no frame showing the change";
            }
            if (*frame == wanted) {
                return ::testing::AssertionSuccess();
            }
            if (before == nullptr || !(*frame == *before)) {
                return ::testing::AssertionFailure() << "a frame showed neither the old nor the new screen";
            }
        }
    }
    std::optional<std::string> nextStop() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, guard, [&] { return !stops_.empty(); })) {
            return std::nullopt;
        }
        return stops_.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::vector<std::uint64_t> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_.clear();
    }
    /// Every frame so far, with the measure it carried.
    std::vector<std::pair<Picture, std::shared_ptr<const Tessalink::ActivityBands>>> framesWithActivity() {
        std::lock_guard lock(mutex_);
        std::vector<std::pair<Picture, std::shared_ptr<const Tessalink::ActivityBands>>> all;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            all.emplace_back(frames_[i], activities_[i]);
        }
        return all;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Picture> frames_;
    std::vector<std::shared_ptr<const Tessalink::ActivityBands>> activities_;
    std::vector<std::uint64_t> times_;
    std::deque<PixelBuffer> held_;
    std::size_t hold_;
    std::size_t taken_ = 0;
    std::vector<std::string> stops_;
};

// Calls `begin` with a completion and waits until the completion has run; absent when the
// guard expired first.
template <typename T>
std::optional<T> awaitCompletion(const std::function<void(std::function<void(T)>)>& begin) {
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<T> result;
    };
    auto slot = std::make_shared<Slot>();
    begin([slot](T result) {
        std::lock_guard lock(slot->mutex);
        slot->result = std::move(result);
        slot->done.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    slot->done.wait_for(lock, guard, [&] { return slot->result.has_value(); });
    return slot->result;
}

std::expected<void, CaptureError> startAndWait(Capturer& capturer, std::uint32_t display, int width, int height,
                                               bool showsCursor) {
    using Result = std::expected<void, CaptureError>;
    auto result = awaitCompletion<Result>([&](std::function<void(Result)> done) {
        capturer.start(display, width, height, showsCursor, std::move(done));
    });
    return result.value_or(std::unexpected(CaptureError::system("start did not finish")));
}

void stopAndWait(Capturer& capturer) {
    awaitCompletion<bool>([&](std::function<void(bool)> done) { capturer.stop([done] { done(true); }); });
}

// Waits until the capture queue has run everything queued before.
void barrier(Capturer& capturer) {
    awaitCompletion<bool>([&](std::function<void(bool)> done) { capturer.perform([done] { done(true); }); });
}

class XvfbCapture : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = XServer::start({.kind = XServer::Kind::xvfb, .width = 640, .height = 480});
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        painter = ScreenPainter::open(server->display());
        ASSERT_NE(painter, nullptr);
        painter->fill(0, 0, 640, 480, 0x303030);
        painter->sync();
        screens = std::make_shared<XcbScreenCapture>(server->display());
        auto displays = screens->displays();
        ASSERT_TRUE(displays && displays->size() == 1u);
        display = displays->front().id;
    }

    std::unique_ptr<XServer> server;
    std::unique_ptr<ScreenPainter> painter;
    std::shared_ptr<XcbScreenCapture> screens;
    std::uint32_t display = 0;
};

// ------------------------------------------------------------------ conversion

std::vector<std::uint8_t> randomPixels(int width, int height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width * height * 4));
    for (auto& byte : bgrx) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bgrx;
}

TEST(Nv12Conversion, TheVectorKernelWritesTheSameBytesAsThePortableOne) {
    if (Nv12::best() != Nv12::Kernel::avx2) {
        GTEST_SKIP() << "this processor has no AVX2";
    }
    constexpr int width = 200;
    constexpr int height = 10;
    const auto bgrx = randomPixels(width, height, 7);
    // Rectangles starting and ending inside vector blocks, narrower than one, and the whole.
    const PixelRect rects[] = {{0, 0, width, height}, {2, 2, 36, 6}, {30, 0, 98, 10}, {64, 4, 66, 6}, {6, 0, 200, 2}};
    for (const auto& r : rects) {
        std::vector<std::uint8_t> y1(width * height, 1), uv1(width * height / 2, 1);
        std::vector<std::uint8_t> y2 = y1, uv2 = uv1;
        Nv12::convert({bgrx.data(), width * 4, y1.data(), width, uv1.data(), width}, r.x0, r.y0, r.x1, r.y1,
                      Nv12::Kernel::portable);
        Nv12::convert({bgrx.data(), width * 4, y2.data(), width, uv2.data(), width}, r.x0, r.y0, r.x1, r.y1,
                      Nv12::Kernel::avx2);
        EXPECT_EQ(y1, y2) << r.x0 << "," << r.y0;
        EXPECT_EQ(uv1, uv2) << r.x0 << "," << r.y0;
        // Nothing outside the rectangle is touched.
        EXPECT_EQ(y1[static_cast<std::size_t>(width * height - 1)] == 1, r.x1 < width || r.y1 < height);
    }
}

TEST(Nv12Conversion, PicturesWithAlignedRowsGetTheSameBytesPieceByPieceAsInOne) {
    // A frame is converted band by band and rectangle by rectangle into a pool picture (rows on
    // 64 bytes): every piece, on a vector block or not, must come out as the portable
    // conversion of the whole picture in one piece.
    constexpr int width = 262;
    constexpr int height = 38;
    const auto bgrx = randomPixels(width, height, 5);
    auto whole = PixelBuffer::allocate(PixelBuffer::Format::nv12, width, height);
    Nv12::convert({bgrx.data(), width * 4, whole.mutablePlane(0), whole.strides[0], whole.mutablePlane(1),
                   whole.strides[1]},
                  0, 0, width, height, Nv12::Kernel::portable);
    // Bands of uneven height, pieces starting inside and ending past a 32-byte block, one
    // narrower than a vector, and the last columns.
    const std::vector<std::vector<PixelRect>> layouts = {
        {{0, 0, width, 10}, {0, 10, width, 24}, {0, 24, width, 38}},
        {{0, 0, 34, 38}, {34, 0, 98, 38}, {98, 0, 230, 38}, {230, 0, 262, 38}},
        {{0, 0, 262, 2}, {0, 2, 6, 38}, {6, 2, 64, 20}, {6, 20, 64, 38}, {64, 2, 262, 38}},
    };
    for (std::size_t layout = 0; layout < layouts.size(); ++layout) {
        auto pieces = PixelBuffer::allocate(PixelBuffer::Format::nv12, width, height);
        for (const auto& r : layouts[layout]) {
            Nv12::convert({bgrx.data(), width * 4, pieces.mutablePlane(0), pieces.strides[0], pieces.mutablePlane(1),
                           pieces.strides[1]},
                          r.x0, r.y0, r.x1, r.y1);
        }
        EXPECT_EQ(copyOf(pieces), copyOf(whole)) << "layout " << layout;
    }
}

TEST(Nv12Conversion, ColoursComeOutInBt709VideoRange) {
    // Exact BT.709 video-range values, from the matrix.
    const auto expected = [](double r, double g, double b) {
        const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        return std::array<double, 3>{16 + 219 * y / 255, 128 + 224 * (b - y) / 1.8556 / 255,
                                     128 + 224 * (r - y) / 1.5748 / 255};
    };
    const std::array<std::array<std::uint8_t, 3>, 6> colours{{{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255},
                                                              {0, 0, 0}, {40, 120, 200}}};
    for (const auto& bgr : colours) {
        std::vector<std::uint8_t> bgrx;
        for (int i = 0; i < 4; ++i) {
            bgrx.insert(bgrx.end(), {bgr[0], bgr[1], bgr[2], 0});
        }
        std::uint8_t y[4];
        std::uint8_t uv[2];
        Nv12::convert({bgrx.data(), 8, y, 2, uv, 2}, 0, 0, 2, 2);
        const auto want = expected(bgr[2], bgr[1], bgr[0]);
        EXPECT_NEAR(y[0], want[0], 1.0) << int(bgr[2]) << "," << int(bgr[1]) << "," << int(bgr[0]);
        EXPECT_NEAR(uv[0], want[1], 1.0) << int(bgr[2]) << "," << int(bgr[1]) << "," << int(bgr[0]);
        EXPECT_NEAR(uv[1], want[2], 1.0) << int(bgr[2]) << "," << int(bgr[1]) << "," << int(bgr[0]);
    }
}

TEST(DirtyRegion, KeepsCoveringRectanglesAndCollapsesPastItsCapacity) {
    DirtyRegion region;
    region.add({10, 10, 20, 20});
    region.add({12, 12, 14, 14});  // covered: nothing added
    EXPECT_EQ(region.rects().size(), 1u);
    region.add({0, 0, 30, 30});  // covers the first: it goes
    ASSERT_EQ(region.rects().size(), 1u);
    EXPECT_EQ(region.rects()[0], (PixelRect{0, 0, 30, 30}));
    region.add(PixelRect{});
    EXPECT_EQ(region.rects().size(), 1u);

    DirtyRegion many;
    for (int i = 0; i < DirtyRegion::capacity + 5; ++i) {
        many.add({i * 10, 0, i * 10 + 2, 2});
    }
    EXPECT_LE(many.rects().size(), static_cast<std::size_t>(DirtyRegion::capacity));
    for (int i = 0; i < DirtyRegion::capacity + 5; ++i) {
        EXPECT_TRUE(many.intersects({i * 10, 0, i * 10 + 2, 2})) << i;
    }
    EXPECT_EQ((PixelRect{3, 3, 7, 9}.evenWithin({0, 0, 8, 8})), (PixelRect{2, 2, 8, 8}));
}

// ------------------------------------------------------------------ pacing

// The most frames that share one second (any window [t, t + 1 s)) among frame times in ns.
std::size_t mostInOneSecond(const std::vector<std::int64_t>& times) {
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; i < times.size(); ++i) {
        while (j < times.size() && times[j] < times[i] + 1'000'000'000) {
            ++j;
        }
        most = std::max(most, j - i);
    }
    return most;
}

struct PacingCase {
    std::string name;
    std::vector<std::int64_t> changes;  // when the screen changes, ns, ascending
    std::size_t fewest;                 // frames the capture takes for them: at least
    std::size_t most;                   // and at most
};

class FrameBudgetPacing : public ::testing::TestWithParam<PacingCase> {};

void PrintTo(const PacingCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr std::int64_t sixtyHertz = 16'666'667;

// A change every `step` from `from` until `until`, each up to `jitter` late; with `stall`, every
// `stallEvery`th change comes that much later still (a painter that missed its turn).
std::vector<std::int64_t> changesEvery(std::int64_t step, std::int64_t until, std::int64_t jitter = 0,
                                       std::int64_t from = 0, std::int64_t stall = 0, std::int64_t stallEvery = 1) {
    std::vector<std::int64_t> times;
    std::minstd_rand random(5);
    std::int64_t n = 0;
    for (std::int64_t t = from; t < until; t += step, ++n) {
        std::int64_t late = jitter > 0 ? static_cast<std::int64_t>(random() % static_cast<unsigned>(jitter)) : 0;
        if (stall > 0 && n % stallEvery == stallEvery - 1) {
            late += stall;
        }
        times.push_back(t + late);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// A frame at 0, then `changes` shifted to start at `from`.
std::vector<std::int64_t> afterAFrame(std::vector<std::int64_t> changes) {
    changes.insert(changes.begin(), 0);
    return changes;
}

struct Paced {
    std::vector<std::int64_t> frames;
    // For each change, how long it waited for its frame.
    std::vector<std::int64_t> waits;
};

// The capture's rule on a manual clock: a frame as soon as the budget allows after a change;
// changes that come while one waits are taken with it and may let it go at once.
Paced paced(const std::vector<std::int64_t>& changes) {
    FrameBudget budget;
    Paced out;
    std::size_t next = 0;
    while (next < changes.size()) {
        std::int64_t now = changes[next];
        FrameBudget::Changes pending{now, now};
        std::size_t seen = next + 1;
        for (;;) {
            const std::int64_t due = now + budget.wait(now, pending);
            if (seen < changes.size() && changes[seen] < due) {
                now = changes[seen++];
                pending.last = now;
                continue;
            }
            now = due;
            break;
        }
        EXPECT_EQ(budget.wait(now, pending), 0);
        budget.spend(now, pending);
        out.frames.push_back(now);
        for (; next < changes.size() && changes[next] <= now; ++next) {
            out.waits.push_back(now - changes[next]);
        }
    }
    return out;
}

std::int64_t median(std::vector<std::int64_t> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

TEST_P(FrameBudgetPacing, NeverMoreThanSixtyFramesInAnyOneSecond) {
    const auto frames = paced(GetParam().changes).frames;
    EXPECT_LE(mostInOneSecond(frames), 60u);
    EXPECT_GE(frames.size(), GetParam().fewest);
    EXPECT_LE(frames.size(), GetParam().most);
    // While the screen keeps changing the frames keep coming: no second-long freeze after a
    // burst, at most an interval and a half between two frames.
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (frames[i] - frames[i - 1] > 25'000'000) {
            const bool quiet = std::none_of(GetParam().changes.begin(), GetParam().changes.end(), [&](std::int64_t c) {
                return c > frames[i - 1] && c < frames[i] - 25'000'000;
            });
            EXPECT_TRUE(quiet) << "a change waited past its turn before frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FrameBudgetPacing,
    ::testing::Values(
        // A change every millisecond for 3 s: 60 a second, evenly, and one more for the
        // changes left at the end.
        PacingCase{"EveryMillisecond", changesEvery(1'000'000, 3'000'000'000), 181, 181},
        // A 60 Hz animation whose frames reach the capture up to 3 ms late: each its own frame.
        PacingCase{"SixtyHertzWithJitter", changesEvery(sixtyHertz, 3'000'000'000, 3'000'000), 180, 180},
        // Typing: a change every 100 ms, each taken at once.
        PacingCase{"Typing", changesEvery(100'000'000, 2'000'000'000), 20, 20},
        // Bursts of 90 changes a millisecond apart, twice a second: seven frames each, the
        // first at once, the second half an interval later, then one an interval.
        PacingCase{"Bursts",
                   [] {
                       std::vector<std::int64_t> times;
                       for (std::int64_t burst = 0; burst < 4; ++burst) {
                           for (std::int64_t i = 0; i < 90; ++i) {
                               times.push_back(burst * 500'000'000 + i * 1'000'000);
                           }
                       }
                       return times;
                   }(),
                   28, 28},
        // 10,000 frames of a 60 Hz animation, jittered, with a stall of 12 ms every 97th: a
        // stall costs at most one frame (the one that would keep a change waiting each second
        // after it).
        PacingCase{"SixtyHertzTenThousand",
                   changesEvery(sixtyHertz, 10'000 * sixtyHertz, 3'000'000, 0, 12'000'000, 97),
                   10'000 - 10'000 / 97 - 1, 10'000},
        // An animation that starts 4 ms after another frame, so its phase is ahead of that
        // frame's by more than the leeway.
        PacingCase{"SixtyHertzAfterAFrame", afterAFrame(changesEvery(sixtyHertz, 3'000'000'000, 0, 4'000'000)), 178,
                   181},
        // A source a little quicker than the budget (75 Hz) shares frames as it must and is
        // never held beyond that.
        PacingCase{"SeventyFiveHertz", changesEvery(13'333'333, 3'000'000'000), 180, 181}),
    [](const ::testing::TestParamInfo<PacingCase>& info) { return info.param.name; });

// A 60 Hz source keeps its changes waiting no longer than its jitter, however long it runs:
// a frame taken late must not make every later one late.
struct WaitCase {
    std::string name;
    std::vector<std::int64_t> changes;
};

class FrameBudgetWait : public ::testing::TestWithParam<WaitCase> {};

void PrintTo(const WaitCase& c, std::ostream* out) {
    *out << c.name;
}

TEST_P(FrameBudgetWait, DoesNotGrowWhileTheSourceRuns) {
    const auto waits = paced(GetParam().changes).waits;
    ASSERT_GE(waits.size(), 10'000u);
    // The median wait of every thousand changes, start to end.
    for (std::size_t from = 0; from + 1'000 <= waits.size(); from += 1'000) {
        const std::vector<std::int64_t> block(waits.begin() + static_cast<std::ptrdiff_t>(from),
                                              waits.begin() + static_cast<std::ptrdiff_t>(from + 1'000));
        EXPECT_LE(median(block), FrameBudget::holdAfter) << "changes " << from << " on";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FrameBudgetWait,
    ::testing::Values(
        WaitCase{"Jittered", changesEvery(sixtyHertz, 10'000 * sixtyHertz, 3'000'000)},
        WaitCase{"JitteredWithStalls", changesEvery(sixtyHertz, 10'000 * sixtyHertz, 3'000'000, 0, 12'000'000, 97)},
        WaitCase{"AfterAFrame", afterAFrame(changesEvery(sixtyHertz, 10'000 * sixtyHertz, 0, 4'000'000))},
        WaitCase{"JitteredAfterAFrame",
                 afterAFrame(changesEvery(sixtyHertz, 10'000 * sixtyHertz, 3'000'000, 4'000'000, 8'000'000, 61))}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST(FrameBudget, AChangeAfterAPauseGoesAtOnceAndTheAverageHolds) {
    FrameBudget budget;
    const auto at = [](std::int64_t t) { return FrameBudget::Changes{t, t}; };
    const std::int64_t start = 5'000'000'000;
    EXPECT_EQ(budget.wait(start, at(start)), 0);
    budget.spend(start, at(start));
    // A second change right after waits until half an interval after the first,
    EXPECT_EQ(budget.wait(start + 2'000'000, at(start + 2'000'000)), 8'333'333 - 2'000'000);
    budget.spend(start + 8'333'333, at(start + 2'000'000));
    // and a third until an interval after that one: the average holds.
    EXPECT_EQ(budget.wait(start + 9'333'333, at(start + 9'333'333)), 16'666'666 - 1'000'000);
    // After a quiet moment the budget is whole again.
    EXPECT_EQ(budget.wait(start + 500'000'000, at(start + 500'000'000)), 0);
}

TEST(FrameBudget, AfterARunOfWaitsAChangeWaitsForItsSourcesNextOne) {
    FrameBudget budget;
    const std::int64_t start = 5'000'000'000;
    // A frame, then changes that each arrive 4 ms before the budget allows them.
    budget.spend(start, {start, start});
    std::int64_t frame = start;
    for (int i = 0; i < FrameBudget::holdRun - 1; ++i) {
        const std::int64_t change = frame + 8'333'333 - 4'000'000 + (i == 0 ? 0 : 8'333'333);
        const FrameBudget::Changes one{change, change};
        EXPECT_EQ(budget.wait(change, one), frame + (i == 0 ? 8'333'333 : 16'666'666) - change) << i;
        frame = change + budget.wait(change, one);
        budget.spend(frame, one);
    }
    // The next one is held back: until an interval and a half after it if nothing follows,
    const std::int64_t change = frame + 16'666'666 - 4'000'000;
    const FrameBudget::Changes alone{change, change};
    EXPECT_EQ(budget.wait(change, alone), 16'666'666 + 8'333'333);
    // and no longer than the source's next change, which goes with it at once.
    const FrameBudget::Changes withNext{change, change + 16'666'666};
    EXPECT_EQ(budget.wait(change + 16'666'666, withNext), 0);
    budget.spend(change + 16'666'666, withNext);
    // The frames after it go as their changes come; none is held again within the second.
    const std::int64_t after = change + 2 * 16'666'666;
    EXPECT_EQ(budget.wait(after, {after, after}), 0);
}

TEST(XDisplays, ReadsTheMonitorNameFromItsEdidDescriptor) {
    std::vector<std::uint8_t> edid(128, 0);
    const std::uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(edid.data(), header, sizeof header);
    // A serial-number descriptor first, then the name, newline-terminated and space-padded.
    edid[54 + 3] = 0xFF;
    std::memcpy(&edid[54 + 5], "SN123", 5);
    edid[72 + 3] = 0xFC;
    std::memcpy(&edid[72 + 5], "DELL U2720Q\n ", 13);
    EXPECT_EQ(Pelmaris::XDisplays::monitorName(edid), "DELL U2720Q");

    auto broken = edid;
    broken[1] = 0;
    EXPECT_EQ(Pelmaris::XDisplays::monitorName(broken), std::nullopt);
    edid[72 + 3] = 0xFE;  // free text, not a name
    EXPECT_EQ(Pelmaris::XDisplays::monitorName(edid), std::nullopt);
    EXPECT_EQ(Pelmaris::XDisplays::monitorName(std::span<const std::uint8_t>(edid).first(100)), std::nullopt);
}

// ------------------------------------------------------------------ displays

TEST_F(XvfbCapture, ListsTheServersDisplayWithItsRealId) {
    auto displays = screens->displays();
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 1u);
    const auto& only = displays->front();
    EXPECT_NE(only.id, 0u);
    // Xvfb's one output has no EDID: its output name stands in.
    EXPECT_EQ(only.name, "screen");
    EXPECT_EQ(only.width, 640u);
    EXPECT_EQ(only.height, 480u);
    EXPECT_EQ(only.scale, 1.0);
    EXPECT_EQ(screens->mainDisplay(), only.id);
    EXPECT_EQ(screens->nativeSize(only.id), (Tessalink::VideoSize{640, 480}));
    EXPECT_EQ(screens->nativeSize(only.id + 1), (Tessalink::VideoSize{}));
}

// ------------------------------------------------------------------ frames

TEST_F(XvfbCapture, FramesShowWhatWasDrawnAndOnlyChangesMakeFrames) {
    painter->fill(100, 50, 200, 120, 0xC03020);
    painter->sync();
    FrameSink sink;
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    LogCapture log;
    ASSERT_TRUE(startAndWait(*capturer, display, 640, 480, false));
    EXPECT_TRUE(log.contains("Capturing display " + std::to_string(display) + " at 640x480"));

    auto first = expectedPicture(*painter, 0, 0, 640, 480);
    ASSERT_TRUE(sink.nextEquals(first));

    // A typing-sized change: only it differs, and the frame equals the screen.
    painter->fill(300, 300, 9, 14, 0xFFFFFF);
    painter->sync();
    auto typed = expectedPicture(*painter, 0, 0, 640, 480);
    ASSERT_TRUE(sink.nextEquals(typed, &first));

    // Nothing drawn, then one change: the next frame is that change; the still screen made none.
    const auto framesBefore = sink.count();
    barrier(*capturer);
    painter->fill(20, 400, 30, 30, 0x20E040);
    painter->sync();
    auto third = expectedPicture(*painter, 0, 0, 640, 480);
    ASSERT_TRUE(sink.nextEquals(third));
    EXPECT_EQ(sink.count(), framesBefore + 1);

    const auto times = sink.times();
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_LT(times[i - 1], times[i]);
    }
    stopAndWait(*capturer);
    EXPECT_TRUE(log.contains("Capture stopped"));
}

TEST_F(XvfbCapture, PicturesTakenBackIntoThePoolCatchUpOnChangesTheyMissed) {
    // Four pictures stay out, so frames rotate through the whole pool.
    FrameSink sink(4);
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, display, 640, 480, false));
    auto previous = expectedPicture(*painter, 0, 0, 640, 480);
    ASSERT_TRUE(sink.nextEquals(previous));
    std::mt19937 random(11);
    for (int step = 0; step < 16; ++step) {
        const int x = static_cast<int>(random() % 600);
        const int y = static_cast<int>(random() % 440);
        painter->fill(x, y, 1 + static_cast<int>(random() % 40), 1 + static_cast<int>(random() % 40),
                      static_cast<std::uint32_t>(random()) & 0xFFFFFF);
        painter->sync();
        auto now = expectedPicture(*painter, 0, 0, 640, 480);
        ASSERT_TRUE(sink.nextEquals(now, &previous)) << "step " << step;
        previous = std::move(now);
    }
    stopAndWait(*capturer);
}

// Screens whose rows do not split evenly into the conversion's jobs (and one of odd size, scaled
// into the nearest even frame): after a whole-screen change and after changes of odd size at
// odd places, each frame equals the whole screen converted in one piece.
struct BandCase {
    std::string label;
    int width;
    int height;
};

void PrintTo(const BandCase& c, std::ostream* out) {
    *out << c.label << " (" << c.width << "x" << c.height << ")";
}

class CaptureInBands : public ::testing::TestWithParam<BandCase> {};

// The screen as a frame of `width` x `height` (even) shows it, converted in one piece: scaled
// when the sizes differ (the frames here have the screen's shape, so no borders).
Picture wholeScreenAsFrame(ScreenPainter& painter, int width, int height) {
    const int screenWidth = painter.width();
    const int screenHeight = painter.height();
    if (screenWidth == width && screenHeight == height) {
        return expectedPicture(painter, 0, 0, width, height);
    }
    const auto bgrx = painter.grab(0, 0, screenWidth, screenHeight);
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(width * height * 4));
    libyuv::ARGBScale(bgrx.data(), screenWidth * 4, screenWidth, screenHeight, scaled.data(), width * 4, width, height,
                      libyuv::kFilterBilinear);
    Picture picture{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height)),
                    std::vector<std::uint8_t>(static_cast<std::size_t>(width * height / 2))};
    Nv12::convert({scaled.data(), width * 4, picture.y.data(), width, picture.uv.data(), width}, 0, 0, width, height,
                  Nv12::Kernel::portable);
    return picture;
}

TEST_P(CaptureInBands, FramesEqualTheWholeScreenConvertedInOnePiece) {
    const auto& c = GetParam();
    auto server = XServer::start({.kind = XServer::Kind::xvfb, .width = c.width, .height = c.height});
    ASSERT_TRUE(server) << server.error();
    auto painter = ScreenPainter::open((*server)->display());
    ASSERT_NE(painter, nullptr);
    painter->fill(0, 0, c.width, c.height, 0x404850);
    painter->sync();
    auto screens = std::make_shared<XcbScreenCapture>((*server)->display());
    const int width = c.width & ~1;
    const int height = c.height & ~1;
    FrameSink sink(2);
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, screens->mainDisplay(), width, height, false));
    auto previous = wholeScreenAsFrame(*painter, width, height);
    ASSERT_TRUE(sink.nextEquals(previous));

    std::mt19937 random(static_cast<unsigned>(c.width * 7 + c.height));
    const auto colour = [&] { return static_cast<std::uint32_t>(random()) & 0xFFFFFF; };
    // Odd sizes at odd places, one across the last rows and one at the right edge; each its
    // own change, so that no frame may show half of a step.
    const std::array<PixelRect, 3> odd{{{3, 5, 304, 216},
                                        {c.width / 3 + 1, c.height - 7, c.width / 3 + 78, c.height},
                                        {c.width - 13, c.height / 2 + 1, c.width, c.height / 2 + 100}}};
    for (int step = 0; step < 8; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        if (step % 4 == 0) {
            // The whole screen at once, with detail in every job's rows: stripes of odd heights.
            painter->beginFrame();
            for (int y = 0; y < c.height; y += 37) {
                painter->fill(0, y, c.width, 37, colour());
                painter->fill(static_cast<int>(random() % 97) + 1, y + 3, 61, 29, colour());
            }
            painter->present();
        } else {
            const auto& r = odd[static_cast<std::size_t>(step % 4 - 1)];
            painter->fill(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, colour());
        }
        painter->sync();
        auto now = wholeScreenAsFrame(*painter, width, height);
        ASSERT_TRUE(sink.nextEquals(now, &previous));
        previous = std::move(now);
    }
    stopAndWait(*capturer);
}

INSTANTIATE_TEST_SUITE_P(Screens, CaptureInBands,
                         testing::Values(BandCase{"two rows past even bands", 1282, 722},
                                         BandCase{"a short last band", 646, 1030},
                                         BandCase{"odd size scaled", 643, 483}),
                         Tessalink::Testing::NamedByLabel{});

// Whole-screen changes (text whose left column scrolls) carry the encoder's measure read as they were converted, against the frame before; it comes to
// what reading the finished pictures does. Smaller changes leave the measure to the encoder.
TEST_F(XvfbCapture, WholeScreenFramesCarryTheMeasureReadAsTheyWereConverted) {
    FrameSink sink;
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, display, 640, 480, false));
    auto previous = expectedPicture(*painter, 0, 0, 640, 480);
    ASSERT_TRUE(sink.nextEquals(previous));
    std::mt19937 random(23);
    // Lines of words every 12 rows; the left 256 columns scrolled up by `scroll` rows.
    const auto page = [&](int scroll, unsigned seed) {
        painter->beginFrame();
        painter->fill(0, 0, 640, 480, 0xF0F0F0);
        for (int line = 0; line < 48; ++line) {
            for (int x = 0; x < 640; x += 10) {
                const int top = line * 12 - (x < 256 ? scroll : 0);
                if ((static_cast<unsigned>(x) * 2654435761u + static_cast<unsigned>(line) * 40503u + seed) % 3 != 0) {
                    painter->fill(x, top, 7, 8, 0x202020);
                }
            }
        }
        painter->present();
    };
    // Which steps change the whole screen, and which frames each step made.
    std::vector<std::pair<bool, std::pair<std::size_t, std::size_t>>> steps;
    for (int step = 0; step < 10; ++step) {
        const bool whole = step % 3 != 2;
        const std::size_t first = sink.count();
        if (whole) {
            page(step * 5, step < 6 ? 1 : 2);
        } else {
            painter->fill(static_cast<int>(random() % 600), static_cast<int>(random() % 440), 20, 14, 0xC02020);
        }
        painter->sync();
        auto now = expectedPicture(*painter, 0, 0, 640, 480);
        ASSERT_TRUE(sink.nextEquals(now, &previous)) << "step " << step;
        previous = std::move(now);
        steps.push_back({whole, {first, sink.count()}});
    }
    stopAndWait(*capturer);

    const auto frames = sink.framesWithActivity();
    Tessalink::PictureActivity fromPixels;
    Tessalink::PictureActivity fromBands;
    std::vector<bool> read(frames.size(), false);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& [picture, activity] = frames[i];
        ASSERT_NE(activity, nullptr) << "every frame names the measure the next is read against";
        const std::uint8_t* last = i > 0 ? frames[i - 1].first.y.data() : nullptr;
        const auto expected = fromPixels.measure(picture.y.data(), 640, 640, 480, last, 640);
        read[i] = activity->complete;
        if (!read[i]) {
            fromBands.measure(picture.y.data(), 640, 640, 480, last, 640, activity.get());
            continue;
        }
        SCOPED_TRACE("frame " + std::to_string(i));
        ASSERT_GT(i, 0u);
        EXPECT_EQ(activity->against, frames[i - 1].second.get());
        const auto measured = fromBands.measure(picture.y.data(), 640, 640, 480, last, 640, activity.get());
        EXPECT_EQ(measured.intra, expected.intra);
        EXPECT_EQ(measured.inter, expected.inter);
    }
    for (const auto& [whole, range] : steps) {
        for (std::size_t i = range.first; i < range.second; ++i) {
            // A whole-screen change's frame is read as converted; a small change's is not.
            EXPECT_EQ(read[i], whole && i + 1 == range.second) << "frame " << i;
        }
    }
}

TEST_F(XvfbCapture, TheCursorShowsOnlyWhenAsked) {
    painter->movePointer(200, 150);
    painter->sync();
    const auto background = expectedPicture(*painter, 0, 0, 640, 480);
    for (bool shows : {false, true}) {
        SCOPED_TRACE(shows ? "cursor shown" : "cursor hidden");
        FrameSink sink;
        auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
        ASSERT_TRUE(startAndWait(*capturer, display, 640, 480, shows));
        auto frame = sink.next();
        ASSERT_TRUE(frame);
        if (!shows) {
            EXPECT_EQ(*frame, background);
            stopAndWait(*capturer);
            continue;
        }
        EXPECT_NE(*frame, background);
        // Only pixels near the pointer differ.
        int differing = 0;
        for (int row = 0; row < 480; ++row) {
            for (int x = 0; x < 640; ++x) {
                if (frame->lumaAt(x, row) != background.lumaAt(x, row)) {
                    ++differing;
                    EXPECT_TRUE(std::abs(x - 200) < 64 && std::abs(row - 150) < 64) << x << "," << row;
                }
            }
        }
        EXPECT_GT(differing, 0);

        // Moving the pointer moves the cursor: a new frame, the old place clean again.
        painter->movePointer(500, 400);
        painter->sync();
        std::optional<Picture> moved;
        for (int i = 0; i < 50 && (!moved || moved->lumaAt(200, 150) != background.lumaAt(200, 150) ||
                                   *moved == background);
             ++i) {
            moved = sink.next();
            ASSERT_TRUE(moved);
        }
        for (int row = 100; row < 200; ++row) {
            for (int x = 150; x < 250; ++x) {
                ASSERT_EQ(moved->lumaAt(x, row), background.lumaAt(x, row)) << x << "," << row;
            }
        }
        stopAndWait(*capturer);
    }
}

// An application warping the pointer raises no device motion; the cursor moves all the same.
TEST_F(XvfbCapture, AWarpedPointerIsDrawnAtItsNewPlace) {
    painter->movePointer(200, 150);
    painter->sync();
    const auto background = expectedPicture(*painter, 0, 0, 640, 480);
    FrameSink sink;
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, display, 640, 480, true));
    auto first = sink.next();
    ASSERT_TRUE(first);
    ASSERT_NE(first->lumaAt(201, 151), background.lumaAt(201, 151)) << "no cursor at its first place";

    painter->warpPointer(500, 400);
    painter->sync();
    // Frames until the cursor has left its old place; the screen itself does not change.
    std::optional<Picture> moved;
    while (!moved || moved->lumaAt(201, 151) != background.lumaAt(201, 151)) {
        moved = sink.next();
        ASSERT_TRUE(moved) << "no frame after the warp";
    }
    EXPECT_NE(moved->lumaAt(501, 401), background.lumaAt(501, 401)) << "the cursor is not at its new place";
    for (int row = 100; row < 200; ++row) {
        for (int x = 150; x < 250; ++x) {
            ASSERT_EQ(moved->lumaAt(x, row), background.lumaAt(x, row)) << x << "," << row;
        }
    }
    stopAndWait(*capturer);
}

TEST_F(XvfbCapture, TheDisplayIsScaledIntoTheRequestedSize) {
    painter->fill(0, 0, 320, 480, 0x0000FF);
    painter->fill(320, 0, 320, 480, 0xFFFF00);
    painter->sync();
    FrameSink sink;
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, display, 320, 240, false));
    auto frame = sink.next();
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->width, 320);
    ASSERT_EQ(frame->height, 240);
    auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
    // Blue on the left half, yellow on the right, in BT.709.
    EXPECT_TRUE(near(frame->lumaAt(80, 120), 32)) << int(frame->lumaAt(80, 120));
    EXPECT_TRUE(near(frame->chromaAt(80, 120).first, 240));
    EXPECT_TRUE(near(frame->lumaAt(240, 120), 219)) << int(frame->lumaAt(240, 120));
    EXPECT_TRUE(near(frame->chromaAt(240, 120).first, 16));

    // A change is scaled too.
    painter->fill(0, 0, 640, 240, 0xFFFFFF);
    painter->sync();
    for (int i = 0; i < 10 && !near(frame->lumaAt(80, 60), 235); ++i) {
        frame = sink.next();
        ASSERT_TRUE(frame);
    }
    EXPECT_TRUE(near(frame->lumaAt(80, 60), 235)) << int(frame->lumaAt(80, 60));
    EXPECT_TRUE(near(frame->lumaAt(80, 180), 32));

    // Asked for another shape, the picture keeps its own, centred on black.
    stopAndWait(*capturer);
    FrameSink wide;
    capturer = screens->makeCapturer(wide.handler(), wide.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, display, 640, 240, false));
    frame = wide.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->lumaAt(10, 120), 16);
    EXPECT_EQ(frame->lumaAt(630, 120), 16);
    EXPECT_TRUE(near(frame->lumaAt(320 - 80 + 10, 200), 32));
    stopAndWait(*capturer);
}

TEST_F(XvfbCapture, AChangeIsTakenAtOnceButNoSecondHoldsMoreThanSixtyFrames) {
    // The capture's clock stands still unless the test moves it.
    auto time = std::make_shared<Tessalink::Testing::ManualTime>(1'000'000'000);
    auto manual = std::make_shared<XcbScreenCapture>(server->display(), time);
    FrameSink sink;
    auto capturer = manual->makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, display, 640, 480, false));
    ASSERT_TRUE(sink.next());

    // A change after a still second: its frame comes without the clock moving again, stamped
    // with the clock's reading.
    ASSERT_TRUE(time->advance(1s));
    painter->fill(10, 10, 20, 20, 0xE0E0E0);
    painter->sync();
    ASSERT_TRUE(sink.next());
    EXPECT_EQ(sink.times().back(), 2'000'000u);

    // Then a change every 2 ms for 3 s.
    const std::size_t before = sink.count();
    for (int step = 0; step < 1500; ++step) {
        painter->fill(40 + step % 500, 100, 9, 14, step % 2 ? 0xFFFFFF : 0x101010);
        painter->sync();
        barrier(*capturer);
        ASSERT_TRUE(time->advance(2ms));
    }
    barrier(*capturer);
    const auto micros = sink.times();
    std::vector<std::int64_t> frames;
    for (const auto t : micros) {
        frames.push_back(static_cast<std::int64_t>(t) * 1'000);
    }
    EXPECT_LE(mostInOneSecond(frames), 60u);
    // The frames kept coming all along, not a burst and then a wait.
    EXPECT_GE(sink.count() - before, 120u);
    stopAndWait(*capturer);
}

TEST_F(XvfbCapture, StartRefusesADisplayThatIsNotThereAndStopIsQuietWhenIdle) {
    FrameSink sink;
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    LogCapture log;
    stopAndWait(*capturer);
    EXPECT_FALSE(log.contains("Capture stopped"));
    auto refused = startAndWait(*capturer, display + 1000, 640, 480, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), CaptureError::noDisplay());
    EXPECT_EQ(refused.error().description(), "No display available to capture.");
    stopAndWait(*capturer);
    EXPECT_FALSE(log.contains("Capture stopped"));
    EXPECT_EQ(sink.count(), 0u);

    ASSERT_TRUE(startAndWait(*capturer, display, 640, 480, false));
    stopAndWait(*capturer);
    stopAndWait(*capturer);
    int stops = 0;
    for (const auto& record : log.records()) {
        stops += record.text == "Capture stopped" ? 1 : 0;
    }
    EXPECT_EQ(stops, 1);
}

TEST_F(XvfbCapture, ALostServerStopsTheCaptureWithItsReason) {
    FrameSink sink;
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, display, 640, 480, true));
    ASSERT_TRUE(sink.next());
    LogCapture log;
    painter.reset();
    server->stop();
    EXPECT_EQ(sink.nextStop(), "The connection to the X server was lost.");
    EXPECT_TRUE(log.contains("Capture stopped with error: The connection to the X server was lost."));
    stopAndWait(*capturer);
    EXPECT_TRUE(log.contains("Capture stopped"));
}

TEST(XvfbWithoutSharedMemory, PlainGetImageCapturesTheSamePixels) {
    auto server = XServer::start({.kind = XServer::Kind::xvfb, .width = 320, .height = 200,
                                  .extraArguments = {"-extension", "MIT-SHM"}});
    ASSERT_TRUE(server) << server.error();
    auto painter = ScreenPainter::open((*server)->display());
    ASSERT_NE(painter, nullptr);
    painter->fill(0, 0, 320, 200, 0x102030);
    painter->fill(50, 60, 70, 80, 0xE0C000);
    painter->sync();
    XcbScreenCapture screens((*server)->display());
    FrameSink sink;
    auto capturer = screens.makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, screens.mainDisplay(), 320, 200, false));
    ASSERT_TRUE(sink.nextEquals(expectedPicture(*painter, 0, 0, 320, 200)));
    stopAndWait(*capturer);
}

// ------------------------------------------------------------------ displays that change

class DummyCapture : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = XServer::start({.kind = XServer::Kind::xorgDummy});
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
        // The dummy driver's second output takes a mode once it is given one.
        auto mode = Tessalink::Testing::runOnDisplay(server->display(), {"xrandr", "--addmode", "DUMMY1", "1024x768"});
        ASSERT_TRUE(mode) << mode.error();
        auto second = Tessalink::Testing::runOnDisplay(
            server->display(), {"xrandr", "--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"});
        ASSERT_TRUE(second) << second.error();
        screens = std::make_shared<XcbScreenCapture>(server->display());
    }

    std::uint32_t idOf(std::uint32_t width) {
        auto displays = screens->displays();
        EXPECT_TRUE(displays);
        for (const auto& display : displays.value_or(std::vector<Tessalink::DisplayInfo>{})) {
            if (display.width == width) {
                return display.id;
            }
        }
        return 0;
    }

    std::unique_ptr<XServer> server;
    std::shared_ptr<XcbScreenCapture> screens;
};

TEST_F(DummyCapture, TheMainDisplayComesFirstAndARemovedDisplayStopsItsCapture) {
    auto displays = screens->displays();
    ASSERT_TRUE(displays);
    ASSERT_EQ(displays->size(), 2u);
    EXPECT_EQ(displays->at(0).name, "DUMMY0");
    EXPECT_EQ(displays->at(1).name, "DUMMY1");
    EXPECT_EQ(screens->mainDisplay(), displays->at(0).id);
    // Made primary, the second display is listed first.
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(server->display(), {"xrandr", "--output", "DUMMY1", "--primary"}));
    displays = screens->displays();
    ASSERT_TRUE(displays);
    EXPECT_EQ(displays->at(0).name, "DUMMY1");
    EXPECT_EQ(displays->at(1).name, "DUMMY0");

    FrameSink sink;
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, idOf(1024), 1024, 768, false));
    ASSERT_TRUE(sink.next());
    LogCapture log;
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(server->display(), {"xrandr", "--output", "DUMMY1", "--off"}));
    EXPECT_EQ(sink.nextStop(), "The display was disconnected.");
    EXPECT_TRUE(log.contains("Capture stopped with error: The display was disconnected."));
    stopAndWait(*capturer);
}

TEST_F(DummyCapture, ANewResolutionKeepsTheCaptureGoingScaledIntoTheSameFrames) {
    const auto first = idOf(1920);
    auto painter = ScreenPainter::open(server->display());
    ASSERT_NE(painter, nullptr);
    painter->fill(0, 0, 4000, 4000, 0xFFFFFF);
    painter->sync();
    FrameSink sink;
    auto capturer = screens->makeCapturer(sink.handler(), sink.stopHandler());
    ASSERT_TRUE(startAndWait(*capturer, first, 1920, 1080, false));
    ASSERT_TRUE(sink.next());
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(server->display(), {"xrandr", "--output", "DUMMY0", "--mode", "1280x720"}));
    // A new mode loses the screen's pixels; the window is drawn again.
    painter->fill(640, 0, 640, 720, 0xFFFFFF);
    painter->fill(0, 0, 640, 720, 0x000000);
    painter->sync();
    // The left half of the smaller display is black: the left half of each frame too.
    std::optional<Picture> frame;
    // libyuv's bilinear filter loses up to two levels in the highlights.
    const auto white = [](int luma) { return luma >= 232 && luma <= 235; };
    for (int i = 0; i < 20 && (!frame || frame->lumaAt(400, 540) != 16 || !white(frame->lumaAt(1500, 540))); ++i) {
        frame = sink.next();
        ASSERT_TRUE(frame);
    }
    EXPECT_EQ(frame->width, 1920);
    EXPECT_EQ(frame->lumaAt(400, 540), 16);
    EXPECT_TRUE(white(frame->lumaAt(1500, 540))) << int(frame->lumaAt(1500, 540));
    EXPECT_EQ(screens->nativeSize(first), (Tessalink::VideoSize{1280, 720}));
    stopAndWait(*capturer);
}

}  // namespace
