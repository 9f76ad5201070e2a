#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Tessalink/Video/RateControl.hpp"

using namespace Tessalink;

namespace {

// An encoder as the rate control meets it: a picture's size follows its true activity and its
// quantiser, by a curve and with an error the rate control does not know.
struct SimulatedEncoder {
    double coefficient = 0.04;
    double stepsPerDoubling = 6;  // quantiser steps that halve a picture
    double spread = 1.3;          // each picture off by a factor in [1/spread, spread]
    double keyframeCost = 4;      // a keyframe against a delta picture of the same content

    std::size_t bytes(double activity, int quantiser, bool keyframe, std::mt19937& random) const {
        std::uniform_real_distribution<double> error(-std::log(spread), std::log(spread));
        const double bits = coefficient * activity * (keyframe ? keyframeCost : 1) /
                            (0.85 * std::exp2((quantiser - 12) / stepsPerDoubling)) * std::exp(error(random));
        return static_cast<std::size_t>(std::max(bits / 8, 20.0));
    }
};

struct Picture {
    std::uint64_t pts;
    std::size_t bytes;
};

struct Stream {
    std::vector<Picture> pictures;

    // The most bytes any one second carries, over the pictures from `from` on.
    std::size_t largestSecond(std::uint64_t from = 0) const {
        std::size_t largest = 0;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            if (pictures[i].pts < from) {
                continue;
            }
            std::size_t sum = 0;
            for (std::size_t j = i; j < pictures.size() && pictures[j].pts < pictures[i].pts + 1'000'000; ++j) {
                sum += pictures[j].bytes;
            }
            largest = std::max(largest, sum);
        }
        return largest;
    }
    // Bits per second over [from, to).
    double rate(std::uint64_t from, std::uint64_t to) const {
        double bits = 0;
        for (const auto& p : pictures) {
            if (p.pts >= from && p.pts < to) {
                bits += static_cast<double>(p.bytes) * 8;
            }
        }
        return bits / (static_cast<double>(to - from) / 1e6);
    }
};

struct Schedule {
    // The true activity of the picture at `pts`, and what the rate control is told of it.
    std::function<double(std::uint64_t)> activity;
    std::function<double(std::uint64_t, std::mt19937&)> measured;
    std::function<std::uint64_t(std::uint64_t, std::mt19937&)> next;  // the picture after `pts`
    std::uint64_t keyframeEvery = 10'000'000;
};

Stream run(RateControl& control, const SimulatedEncoder& encoder, const Schedule& schedule, std::uint64_t from,
           std::uint64_t to, std::mt19937& random, std::optional<std::uint64_t>& lastKeyframe) {
    Stream stream;
    for (std::uint64_t pts = from; pts < to; pts = schedule.next(pts, random)) {
        const bool keyframe = !lastKeyframe || pts - *lastKeyframe >= schedule.keyframeEvery;
        if (keyframe) {
            lastKeyframe = pts;
        }
        const double truth = schedule.activity(pts);
        const double told = schedule.measured ? schedule.measured(pts, random) * truth : truth;
        const int quantiser = control.quantiser(pts, keyframe, told);
        EXPECT_GE(quantiser, RateControl::minQuantiser);
        EXPECT_LE(quantiser, RateControl::maxQuantiser);
        const std::size_t bytes = encoder.bytes(truth, quantiser, keyframe, random);
        control.encoded(pts, keyframe, quantiser, told, bytes);
        stream.pictures.push_back({pts, bytes});
    }
    return stream;
}

std::uint64_t every60th(std::uint64_t pts, std::mt19937&) {
    return pts + 16'667;
}

// Screen-sized activity: a 1920x1080 picture changing everywhere, against one barely changing.
constexpr double motion = 4e7;
constexpr double still = 2e5;

struct ControlCase {
    std::string name;
    SimulatedEncoder encoder;
    Schedule schedule;
    // The stretch whose rate must come near the average: hard content there.
    std::uint64_t steadyFrom;
};

class RateControlStream : public ::testing::TestWithParam<ControlCase> {};

void PrintTo(const ControlCase& c, std::ostream* out) {
    *out << c.name;
}

}  // namespace

// Over six seconds: no one second past 1.5 times the average rate in bytes, and where the
// content is hard enough to use the budget, the average met within a few per cent to a fifth.
TEST_P(RateControlStream, HoldsTheLimitAndMeetsTheAverage) {
    const auto& c = GetParam();
    constexpr std::int64_t bitrate = 12'400'000;
    RateControl control(bitrate, 60);
    std::mt19937 random(5);
    std::optional<std::uint64_t> lastKeyframe;
    const Stream stream = run(control, c.encoder, c.schedule, 0, 6'000'000, random, lastKeyframe);
    EXPECT_LE(stream.largestSecond(), static_cast<std::size_t>(RateControl::limitBytes(bitrate)));
    const double rate = stream.rate(c.steadyFrom, 6'000'000);
    EXPECT_GE(rate, bitrate * 0.8);
    EXPECT_LE(rate, bitrate * 1.1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RateControlStream,
    ::testing::Values(
        ControlCase{"SteadyMotion", {}, {[](std::uint64_t) { return motion; }, nullptr, every60th}, 1'000'000},
        // A still screen, then everything moves: the first hard picture is predicted from
        // its activity, not from the tiny pictures before it.
        ControlCase{"StillThenMotion",
                    {},
                    {[](std::uint64_t pts) { return pts < 3'000'000 ? still : motion; }, nullptr, every60th},
                    4'000'000},
        // The measure misses the change for a sixth of a second: the pictures' real sizes must
        // stop the burst.
        ControlCase{"StillThenMotionTheMeasureMisses",
                    {},
                    {[](std::uint64_t pts) { return pts < 3'000'000 ? still : motion; },
                     [](std::uint64_t pts, std::mt19937&) {
                         return pts >= 3'000'000 && pts < 3'170'000 ? still / motion : 1.0;
                     },
                     every60th},
                    4'000'000},
        // Sizes that fall faster with the quantiser than the model has them, and are further
        // off per picture.
        ControlCase{"SteeperCurveWiderError",
                    {0.04, 4, 2.0, 4},
                    {[](std::uint64_t) { return motion; }, nullptr, every60th},
                    1'000'000},
        // The measure is off by up to two either way, picture by picture.
        ControlCase{"MeasureOffByTwo",
                    {},
                    {[](std::uint64_t) { return motion; },
                     [](std::uint64_t, std::mt19937& random) {
                         return std::exp2(std::uniform_real_distribution<double>(-1, 1)(random));
                     },
                     every60th},
                    1'000'000},
        // Pictures only when the screen changes: 5 to 60 ms apart.
        ControlCase{"IrregularPictures",
                    {},
                    {[](std::uint64_t) { return motion; }, nullptr,
                     [](std::uint64_t pts, std::mt19937& random) {
                         return pts + std::uniform_int_distribution<std::uint64_t>(5'000, 60'000)(random);
                     }},
                    1'000'000},
        // A keyframe every second, each four times a delta picture.
        ControlCase{"KeyframeEverySecond",
                    {},
                    {[](std::uint64_t) { return motion; }, nullptr, every60th, 1'000'000},
                    1'000'000}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return info.param.name; });

// A lower rate takes hold within a second: the second after that is at the new average and
// under the new limit, with no burst of the old rate's buffer.
TEST(RateControl, ANewBitrateTakesHoldWithinASecond) {
    RateControl control(8'000'000, 60);
    const SimulatedEncoder encoder;
    const Schedule schedule{[](std::uint64_t) { return motion; }, nullptr, every60th};
    std::mt19937 random(9);
    std::optional<std::uint64_t> lastKeyframe;
    run(control, encoder, schedule, 0, 3'000'000, random, lastKeyframe);
    control.setBitrate(2'000'000);
    const Stream after = run(control, encoder, schedule, 3'000'000, 6'000'000, random, lastKeyframe);
    EXPECT_LE(after.largestSecond(4'000'000), static_cast<std::size_t>(RateControl::limitBytes(2'000'000)));
    EXPECT_GE(after.rate(4'000'000, 6'000'000), 2'000'000 * 0.8);
    EXPECT_LE(after.rate(4'000'000, 6'000'000), 2'000'000 * 1.1);
}

// A picture far past its prediction (here a whole second's limit at once) leaves the
// pictures after it the coarsest quantiser for as long as the second that holds it lasts;
// after that they are coarser than the same content before, until the debt is paid.
TEST(RateControl, APictureOverTheLimitIsPaidBackBeforeFinerPictures) {
    constexpr std::int64_t bitrate = 12'400'000;
    RateControl control(bitrate, 60);
    const SimulatedEncoder encoder;
    std::mt19937 random(1);
    std::uint64_t pts = 0;
    const auto picture = [&](std::optional<std::size_t> bytes = std::nullopt) {
        const bool keyframe = pts == 0;
        const int q = control.quantiser(pts, keyframe, motion);
        control.encoded(pts, keyframe, q, motion, bytes.value_or(encoder.bytes(motion, q, keyframe, random)));
        pts += 16'667;
        return q;
    };
    for (int i = 0; i < 120; ++i) {
        picture();
    }
    const int settled = picture();
    const std::uint64_t burstAt = pts;
    picture(static_cast<std::size_t>(RateControl::limitBytes(bitrate)));
    while (pts < burstAt + 1'000'000) {
        EXPECT_EQ(picture(), RateControl::maxQuantiser) << pts - burstAt;
    }
    EXPECT_LT(picture(), RateControl::maxQuantiser);
    EXPECT_GT(picture(), settled);
}

// Content too simple to use the budget gets the finest quantiser, not a padded stream.
TEST(RateControl, SimpleContentGoesToTheFinestQuantiser) {
    RateControl control(12'400'000, 60);
    const SimulatedEncoder encoder;
    const Schedule schedule{[](std::uint64_t) { return still; }, nullptr, every60th};
    std::mt19937 random(3);
    std::optional<std::uint64_t> lastKeyframe;
    run(control, encoder, schedule, 0, 2'000'000, random, lastKeyframe);
    EXPECT_EQ(control.quantiser(2'000'000, false, still), RateControl::minQuantiser);
}

namespace {

struct Luma {
    int width;
    int height;
    std::vector<std::uint8_t> pixels;

    Luma(int w, int h, std::uint8_t value) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h, value) {}
    void fill(int x0, int y0, int w, int h, const std::function<std::uint8_t(int, int)>& value) {
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                pixels[static_cast<std::size_t>(y) * width + x] = value(x, y);
            }
        }
    }
    PictureActivity::Measure measure(PictureActivity& activity, const Luma* last) const {
        return activity.measure(pixels.data(), width, width, height, last ? last->pixels.data() : nullptr,
                                last ? last->width : 0);
    }
};

std::uint8_t checker(int x, int y) {
    return ((x / 2 + y / 2) % 2) != 0 ? 235 : 16;
}

// A page of text, a line every 12 rows, scrolled up by `shift(x)` rows; `seed` picks the words.
Luma textPage(int width, int height, int seed, const std::function<int(int)>& shift) {
    Luma page(width, height, 235);
    page.fill(0, 0, width, height, [&](int x, int y) {
        const int row = (y + shift(x)) / 12;
        const int inLine = (y + shift(x)) % 12;
        const unsigned h = static_cast<unsigned>((x / 6) * 2654435761u + row * 40503u + seed * 97u);
        return static_cast<std::uint8_t>(inLine < 8 && (h >> 13) % 3 == 0 && x % 6 < 4 ? 30 : 235);
    });
    return page;
}

}  // namespace

// The measure behind the predictions: a picture like the last costs nothing but its floor,
// a change costs by its area and detail, never more than the picture coded afresh.
TEST(PictureActivity, FollowsChangeAndDetail) {
    PictureActivity activity;
    Luma flat(256, 128, 128);
    const auto first = flat.measure(activity, nullptr);
    EXPECT_EQ(first.inter, first.intra) << "no last picture: coded afresh";
    const double floor = 256.0 * 128 / 10;
    EXPECT_DOUBLE_EQ(first.intra, floor) << "a flat picture has no detail";

    EXPECT_DOUBLE_EQ(flat.measure(activity, &flat).inter, floor) << "the same picture again";

    Luma quarter = flat;
    quarter.fill(0, 0, 128, 64, checker);
    const auto small = quarter.measure(activity, &flat);
    Luma whole = flat;
    whole.fill(0, 0, 256, 128, checker);
    flat.measure(activity, &quarter);
    const auto large = whole.measure(activity, &flat);
    EXPECT_GT(small.inter, floor * 10);
    EXPECT_NEAR((large.inter - floor) / (small.inter - floor), 4, 0.3) << "four times the area";
    EXPECT_LE(large.inter, large.intra);

    // A flat picture after the checker: a large change, but cheap to code afresh.
    const auto back = flat.measure(activity, &whole);
    EXPECT_DOUBLE_EQ(back.inter, floor);

    // Another size has no last picture.
    Luma other(320, 128, 128);
    other.fill(0, 0, 320, 128, checker);
    const auto resized = other.measure(activity, &flat);
    EXPECT_EQ(resized.inter, resized.intra);
}

// Text that scrolled costs what the scroll uncovered, not what coding the page afresh costs;
// the same text replaced by other text costs the page.
TEST(PictureActivity, ScrolledTextCostsWhatTheScrollUncovered) {
    const auto text = [](int shift, int seed) { return textPage(512, 256, seed, [shift](int) { return shift; }); };
    PictureActivity activity;
    const Luma before = text(0, 1);
    before.measure(activity, nullptr);
    const auto scrolled = text(7, 1).measure(activity, &before);
    PictureActivity other;
    before.measure(other, nullptr);
    const auto replaced = text(0, 2).measure(other, &before);
    // Above the floor every picture has: the scroll uncovered 7 rows of 256, the new text all.
    const double floor = 512.0 * 256 / 10;
    EXPECT_GT(replaced.inter - floor, 1000);
    EXPECT_LT((scrolled.inter - floor) * 10, replaced.inter - floor)
        << scrolled.inter << " against " << replaced.inter;
}

// The measure read in row bands by the threads that make a picture, in any order, comes to what
// reading the finished picture does, scrolled content included; bands not all read, or of
// another size than the last picture, give way to reading the pixels.
TEST(PictureActivity, BandsReadAsThePictureIsMadeMeasureTheSame) {
    for (const auto& [width, height] : {std::pair{512, 256}, std::pair{300, 94}, std::pair{17, 6}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const auto still = [](int) { return 0; };
        std::vector<Luma> pictures;
        pictures.push_back(textPage(width, height, 1, still));
        pictures.push_back(pictures.back());                                                      // unchanged
        pictures.push_back(textPage(width, height, 1, [](int) { return 7; }));                   // all scrolled
        pictures.push_back(textPage(width, height, 1, [](int x) { return x < 256 ? 12 : 7; }));  // one strip more
        pictures.push_back(textPage(width, height, 2, still));                                   // new text
        Luma noise(width, height, 0);
        std::mt19937 random(7);
        noise.fill(0, 0, width, height, [&](int, int) { return static_cast<std::uint8_t>(random()); });
        pictures.push_back(noise);
        Luma part = pictures[4];
        part.fill(0, height / 3, width / 2, height / 3, checker);
        pictures.push_back(part);

        PictureActivity fromPixels;
        PictureActivity fromBands;
        std::mt19937 order(3);
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            SCOPED_TRACE("picture " + std::to_string(i));
            const Luma* last = i > 0 ? &pictures[i - 1] : nullptr;
            const auto expected = pictures[i].measure(fromPixels, last);
            // Bands of uneven even heights, read out of order as helpers take them.
            ActivityBands bands(width, height, nullptr);
            std::vector<std::pair<int, int>> ranges;
            for (int top = 0, step = 2; top < height; top += step, step = step % 40 + 6) {
                ranges.emplace_back(top, std::min(height, top + step));
            }
            std::shuffle(ranges.begin(), ranges.end(), order);
            for (const auto& [top, bottom] : ranges) {
                bands.measureRows(pictures[i].pixels.data(), width, last ? last->pixels.data() : nullptr, width, top,
                                  bottom);
            }
            bands.complete = true;
            const auto measured = fromBands.measure(pictures[i].pixels.data(), width, width, height,
                                                    last ? last->pixels.data() : nullptr, width, &bands);
            EXPECT_EQ(measured.intra, expected.intra);
            EXPECT_EQ(measured.inter, expected.inter);
        }

        // Bands not all read, or read for another size, are not used: the pixels are.
        ActivityBands partial(width, height, nullptr);
        partial.measureRows(pictures[0].pixels.data(), width, pictures[1].pixels.data(), width, 0, 2);
        ActivityBands otherSize(width + 2, height, nullptr);
        otherSize.complete = true;
        const Luma* last = &pictures.back();
        for (const ActivityBands* unusable : {&partial, &otherSize}) {
            const auto measured =
                fromBands.measure(pictures[0].pixels.data(), width, width, height, last->pixels.data(), width, unusable);
            const auto expected = pictures[0].measure(fromPixels, last);
            EXPECT_EQ(measured.intra, expected.intra);
            EXPECT_EQ(measured.inter, expected.inter);
            last = &pictures[0];
        }
    }
}
