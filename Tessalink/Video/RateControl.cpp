#include "Tessalink/Video/RateControl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace Tessalink {

namespace {

// Rows measured: one in this many.
constexpr int rowStep = 4;
// Pixels summed together before the lesser of change and detail is taken: a run changed to new
// content costs what coding it afresh costs, not more.
constexpr int run = 16;

// The sum of absolute differences of 16 bytes.
std::uint32_t sad16(const std::uint8_t* a, const std::uint8_t* b) {
#if defined(__SSE2__)
    const __m128i sums = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
#else
    std::uint32_t sum = 0;
    for (int i = 0; i < run; ++i) {
        sum += static_cast<std::uint32_t>(std::abs(a[i] - b[i]));
    }
    return sum;
#endif
}

// x264's quantiser scale: the step a quantiser stands for. A picture's size goes roughly as its
// inverse.
double quantiserScale(int quantiser) {
    return 0.85 * std::exp2((quantiser - 12) / 6.0);
}

// A model not yet fitted: bits x scale per unit of activity, on the high side of what screens
// measured (a first keyframe of scrolling text at 1920x1080 came to 0.25), so that a first
// picture errs small.
constexpr double firstCoefficient = 0.3;
// x264's own keyframes are this much finer than the delta pictures around them.
constexpr int keyframeOffset = 3;
// How fast the base quantiser follows the rate: per picture, this many quantiser steps per
// doubling of the trailing second's rate against the average.
constexpr double baseGain = 0.35;

// Columns of this many pixels each find their own vertical motion: a window's text scrolls
// while the desktop around it stands.
constexpr int stripWidth = 256;
// The farthest scroll looked for between two pictures, in rows.
constexpr int maxScroll = 48;

// Sampled rows ahead of the one measured whose bytes are asked for early.
constexpr int measureAhead = 4;
// Rows ahead of the one summed whose signature bytes are asked for early.
constexpr int prefetchRows = 16;

// A signature of each row of each strip: the sum of 32 pixels in the strip's middle, which reads
// a quarter of the strip's cache lines and still tells text rows apart. Written to `sums`, the
// strip's own rows at `sums + strip * sumsStride`. Row by row across the strips, with the bytes
// of a row further down asked for early: strip by strip every read was a row further on, on a
// new page every other row, where the processor's prefetchers do not follow, and the sums took
// as long as all the rest of the measure.
void sumRows(const std::uint8_t* luma, int stride, int width, int top, int bottom, int strips, std::uint32_t* sums,
             int sumsStride) {
    for (int y = top; y < bottom; ++y) {
        const std::uint8_t* row = luma + static_cast<std::ptrdiff_t>(y) * stride;
        const std::uint8_t* ahead =
            y + prefetchRows < bottom ? row + static_cast<std::ptrdiff_t>(prefetchRows) * stride : nullptr;
        for (int s = 0; s < strips; ++s) {
            const int x0 = s * stripWidth;
            const int x1 = std::min(width, x0 + stripWidth);
            const int from = std::max(x0, (x0 + x1) / 2 - 16);
            const int to = std::min(x1, from + 32);
            std::uint32_t sum = 0;
            int x = from;
#if defined(__SSE2__)
            if (ahead != nullptr) {
                _mm_prefetch(reinterpret_cast<const char*>(ahead + from), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(ahead + to - 1), _MM_HINT_T0);
            }
            const __m128i zero = _mm_setzero_si128();
            for (; x + 16 <= to; x += 16) {
                const __m128i v = _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), zero);
                sum += static_cast<std::uint32_t>(_mm_cvtsi128_si32(v) + _mm_extract_epi16(v, 4));
            }
#endif
            for (; x < to; ++x) {
                sum += row[x];
            }
            sums[static_cast<std::ptrdiff_t>(s) * sumsStride + y] = sum;
        }
    }
}

// The sum of absolute differences of two runs of row sums (each under 2^14: 32 pixels).
std::uint32_t sumsDifference(const std::uint32_t* a, const std::uint32_t* b, int count) {
    std::uint32_t cost = 0;
    for (int k = 0; k < count; ++k) {
        const auto d = static_cast<std::int32_t>(a[k] - b[k]);
        cost += static_cast<std::uint32_t>(d < 0 ? -d : d);
    }
    return cost;
}

// Rows compared per shift: one in this many.
constexpr int scrollStep = 8;

// The vertical shift that best carries the last picture's row sums onto this one's (0 unless
// another is clearly better): how far the strip's content scrolled. Every shift compares every
// eighth row; `phases` receives both pictures' sums split by row modulo 8, so that each
// comparison reads two contiguous runs the compiler turns into vector code.
int scrollBetween(const std::uint32_t* now, const std::uint32_t* before, int height,
                  std::vector<std::uint32_t>& phases) {
    const int perPhase = (height + scrollStep - 1) / scrollStep;
    phases.assign(2 * scrollStep * static_cast<std::size_t>(perPhase), 0);
    const auto phase = [&](int picture, int p) {
        return phases.data() + static_cast<std::ptrdiff_t>(picture * scrollStep + p) * perPhase;
    };
    for (int y = 0; y < height; ++y) {
        phase(0, y % scrollStep)[y / scrollStep] = now[y];
        phase(1, y % scrollStep)[y / scrollStep] = before[y];
    }
    int best = 0;
    double bestCost = 0;
    for (int dy = -maxScroll; dy <= maxScroll; ++dy) {
        const int from = std::max(0, -dy);
        const int to = std::min(height, height - dy);
        if (to - from < height / 2) {
            continue;
        }
        // Rows from, from + 8, ... below `to` of this picture against those dy further on.
        const int count = (to - from + scrollStep - 1) / scrollStep;
        const int a = from;
        const int b = from + dy;
        const std::uint32_t cost = sumsDifference(phase(0, a % scrollStep) + a / scrollStep,
                                                  phase(1, b % scrollStep) + b / scrollStep, count);
        const double perRow = static_cast<double>(cost) / count;
        if (dy == -maxScroll || perRow < bestCost) {
            best = dy;
            bestCost = perRow;
        }
    }
    return best;
}

// One sampled row of the picture and its neighbours: the row below, the last picture's row at
// the same place and where the strip's content scrolled from (absent for none), and the rows
// to ask for early (absent near the bottom).
struct SampledRow {
    const std::uint8_t* row = nullptr;
    const std::uint8_t* below = nullptr;
    const std::uint8_t* kept = nullptr;
    const std::uint8_t* scrolled = nullptr;
    const std::uint8_t* rowAhead = nullptr;
    const std::uint8_t* belowAhead = nullptr;
    const std::uint8_t* keptAhead = nullptr;
};

struct RunSums {
    std::uint64_t intra = 0;
    std::uint64_t inter = 0;
};

// One run: its detail (the difference to the left neighbour and to the row below) counts
// towards coding it afresh; its change (to the same place in the last picture, or to where the
// content scrolled from) towards coding it from the last picture, never more than afresh.
void measureRun(const SampledRow& r, int x, RunSums& sums) {
    const std::uint32_t detail = sad16(r.row + x, r.row + x - 1) + sad16(r.row + x, r.below + x);
    sums.intra += detail;
    if (r.kept == nullptr) {
        sums.inter += detail;
        return;
    }
    std::uint32_t change = sad16(r.row + x, r.kept + x);
    if (r.scrolled != nullptr) {
        change = std::min(change, sad16(r.row + x, r.scrolled + x));
    }
    sums.inter += std::min(detail, 2 * change);
}

#if defined(__SSE2__)
// The sums of absolute differences of two runs, [x, x + 16) and [x + 16, x + 32), one per
// 64-bit lane.
__m128i sadPair(__m128i a0, __m128i a1, const std::uint8_t* b) {
    const __m128i s0 = _mm_sad_epu8(a0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
    const __m128i s1 = _mm_sad_epu8(a1, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + run)));
    return _mm_add_epi64(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
}
#endif

// The runs starting at first, first + 16, ... below `end` of one sampled row: two at a time in
// vector registers, the same sums as one at a time. A run's detail and twice its change are
// under 2^14, so the lesser of the two is taken on 16-bit lanes.
void measureRuns(const SampledRow& r, int first, int end, RunSums& sums) {
    int x = first;
#if defined(__SSE2__)
    __m128i intra = _mm_setzero_si128();
    __m128i inter = _mm_setzero_si128();
    for (; x + run < end; x += 2 * run) {
        if ((x & 63) == 1) {
            if (r.rowAhead != nullptr) {
                _mm_prefetch(reinterpret_cast<const char*>(r.rowAhead + x), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char*>(r.belowAhead + x), _MM_HINT_T0);
            }
            if (r.keptAhead != nullptr) {
                _mm_prefetch(reinterpret_cast<const char*>(r.keptAhead + x), _MM_HINT_T0);
            }
        }
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.row + x));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.row + x + run));
        const __m128i detail = _mm_add_epi64(sadPair(a0, a1, r.row + x - 1), sadPair(a0, a1, r.below + x));
        intra = _mm_add_epi64(intra, detail);
        if (r.kept == nullptr) {
            inter = _mm_add_epi64(inter, detail);
            continue;
        }
        __m128i change = sadPair(a0, a1, r.kept + x);
        if (r.scrolled != nullptr) {
            change = _mm_min_epi16(change, sadPair(a0, a1, r.scrolled + x));
        }
        inter = _mm_add_epi64(inter, _mm_min_epi16(detail, _mm_add_epi64(change, change)));
    }
    const auto lanes = [](__m128i v) {
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
               static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
    };
    sums.intra += lanes(intra);
    sums.inter += lanes(inter);
#endif
    for (; x < end; x += run) {
        measureRun(r, x, sums);
    }
}

int stripCount(int width) {
    return (width + stripWidth - 1) / stripWidth;
}

// Sampled rows: 0, rowStep, ... while the row below exists.
int sampledRows(int height) {
    return (height + rowStep - 2) / rowStep;
}

// Where content at row `y` that scrolled by `dy` rows came from in the last picture (`kept` is
// its row `y`), when it scrolled and that row exists.
const std::uint8_t* scrolledFrom(const std::uint8_t* kept, int lastStride, int y, int dy, int height) {
    const bool scrolled = kept != nullptr && dy != 0 && y + dy >= 0 && y + dy < height;
    return scrolled ? kept + static_cast<std::ptrdiff_t>(dy) * lastStride : nullptr;
}

// Sampled row `y` against `last` (absent for none), content scrolled by `dy` rows (0 for
// none). The rows a few samples further down are asked for early, each sampled row starting
// where the prefetchers have not been: the last picture's while they exist, this picture's
// while they lie above `ahead` (further down, other threads may still be writing them).
SampledRow sampledRow(const std::uint8_t* luma, int stride, const std::uint8_t* last, int lastStride, int y, int dy,
                      int height, int ahead) {
    SampledRow r;
    r.row = luma + static_cast<std::ptrdiff_t>(y) * stride;
    r.below = r.row + stride;
    r.kept = last != nullptr ? last + static_cast<std::ptrdiff_t>(y) * lastStride : nullptr;
    constexpr int aheadRows = rowStep * measureAhead;
    if (y + aheadRows + 1 < ahead) {
        r.rowAhead = r.row + static_cast<std::ptrdiff_t>(aheadRows) * stride;
        r.belowAhead = r.rowAhead + stride;
    }
    if (r.kept != nullptr && y + aheadRows + 1 < height) {
        r.keptAhead = r.kept + static_cast<std::ptrdiff_t>(aheadRows) * lastStride;
    }
    r.scrolled = scrolledFrom(r.kept, lastStride, y, dy, height);
    return r;
}

// Runs start one pixel in, so each has a left neighbour; a run belongs to the strip it starts
// in.
void measureStrip(const SampledRow& r, int strip, int width, RunSums& sums) {
    const int x0 = strip * stripWidth;
    measureRuns(r, x0 + 1, std::min(x0 + stripWidth, width - run + 1), sums);
}

// The measure from its sums; a picture with no change still codes its headers and one skip
// per block.
PictureActivity::Measure scaled(const RunSums& sums, int width, int height) {
    const double floor = static_cast<double>(width) * height / 10.0;
    return {static_cast<double>(sums.intra * rowStep) + floor, static_cast<double>(sums.inter * rowStep) + floor};
}

}  // namespace

ActivityBands::ActivityBands(int width, int height, const ActivityBands* against)
    : width(width), height(height), against(against) {
    if (width <= run || height < 2) {
        return;
    }
    const auto strips = static_cast<std::size_t>(stripCount(width));
    rowSums.assign(strips * static_cast<std::size_t>(height), 0);
    intra.assign(strips * static_cast<std::size_t>(sampledRows(height)), 0);
    inter.assign(intra.size(), 0);
}

void ActivityBands::measureRows(const std::uint8_t* luma, int stride, const std::uint8_t* last, int lastStride,
                                int top, int bottom) {
    top = std::max(top, 0);
    bottom = std::min(bottom, height);
    if (rowSums.empty() || luma == nullptr || top >= bottom) {
        return;
    }
    const int strips = stripCount(width);
    sumRows(luma, stride, width, top, bottom, strips, rowSums.data(), height);
    for (int y = (top + rowStep - 1) / rowStep * rowStep; y < bottom && y + 1 < height; y += rowStep) {
        const SampledRow r = sampledRow(luma, stride, last, lastStride, y, 0, height, bottom);
        const auto at = static_cast<std::size_t>(y / rowStep * strips);
        for (int s = 0; s < strips; ++s) {
            RunSums sums;
            measureStrip(r, s, width, sums);
            intra[at + static_cast<std::size_t>(s)] = static_cast<std::uint32_t>(sums.intra);
            inter[at + static_cast<std::size_t>(s)] = static_cast<std::uint32_t>(sums.inter);
        }
    }
}

void PictureActivity::keepLastSums(int strips, int height) {
    for (int s = 0; s < strips; ++s) {
        std::uint32_t* now = sums_.data() + static_cast<std::ptrdiff_t>(2 * s) * height;
        std::copy(now, now + height, now + height);
    }
}

void PictureActivity::findScrolls(int strips, int height) {
    scroll_.assign(static_cast<std::size_t>(strips), 0);
    for (int s = 0; s < strips; ++s) {
        const std::uint32_t* now = sums_.data() + static_cast<std::ptrdiff_t>(2 * s) * height;
        const std::uint32_t* before = now + height;
        const int found = scrollBetween(now, before, height, phases_);
        // Only a shift that beats standing still counts: a flat strip matches anywhere.
        std::uint64_t still = 0;
        std::uint64_t moved = 0;
        for (int y = std::max(0, -found); y < std::min(height, height - found); y += 4) {
            still += static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(now[y]) - before[y]));
            moved += static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(now[y]) - before[y + found]));
        }
        scroll_[static_cast<std::size_t>(s)] = moved * 4 < still * 3 ? found : 0;
    }
}

PictureActivity::Measure PictureActivity::measure(const std::uint8_t* luma, int stride, int width, int height,
                                                  const std::uint8_t* last, int lastStride,
                                                  const ActivityBands* bands) {
    if (bands != nullptr && bands->complete && bands->width == width && bands->height == height &&
        !bands->rowSums.empty() && last != nullptr && width == width_ && height == height_) {
        return measureFrom(*bands, luma, stride, last, lastStride);
    }
    if (luma == nullptr || width <= run || height < 2) {
        width_ = height_ = 0;
        sums_.clear();
        return {};
    }
    const int strips = stripCount(width);
    const bool sameSize = width == width_ && height == height_;
    if (!sameSize) {
        width_ = width;
        height_ = height;
        sums_.assign(2 * static_cast<std::size_t>(strips) * static_cast<std::size_t>(height), 0);
        last = nullptr;
    }
    keepLastSums(strips, height);
    sumRows(luma, stride, width, 0, height, strips, sums_.data(), 2 * height);
    scroll_.assign(static_cast<std::size_t>(strips), 0);
    if (last != nullptr) {
        findScrolls(strips, height);
    }
    RunSums sums;
    for (int y = 0; y + 1 < height; y += rowStep) {
        SampledRow r = sampledRow(luma, stride, last, lastStride, y, 0, height, height);
        for (int strip = 0; strip < strips; ++strip) {
            r.scrolled = scrolledFrom(r.kept, lastStride, y, scroll_[static_cast<std::size_t>(strip)], height);
            measureStrip(r, strip, width, sums);
        }
    }
    return scaled(sums, width, height);
}

PictureActivity::Measure PictureActivity::measureFrom(const ActivityBands& bands, const std::uint8_t* luma,
                                                      int stride, const std::uint8_t* last, int lastStride) {
    const int width = bands.width;
    const int height = bands.height;
    const int strips = stripCount(width);
    keepLastSums(strips, height);
    for (int s = 0; s < strips; ++s) {
        const auto from = bands.rowSums.begin() + static_cast<std::ptrdiff_t>(s) * height;
        std::copy(from, from + height, sums_.begin() + static_cast<std::ptrdiff_t>(2 * s) * height);
    }
    findScrolls(strips, height);
    RunSums sums;
    const int rows = sampledRows(height);
    for (int s = 0; s < strips; ++s) {
        const int dy = scroll_[static_cast<std::size_t>(s)];
        for (int i = 0; i < rows; ++i) {
            const auto at = static_cast<std::size_t>(i * strips + s);
            sums.intra += bands.intra[at];
            if (dy == 0) {
                sums.inter += bands.inter[at];
            }
        }
        // Scrolled content is read again, now that the scroll is known.
        for (int y = 0; dy != 0 && y + 1 < height; y += rowStep) {
            RunSums strip;
            measureStrip(sampledRow(luma, stride, last, lastStride, y, dy, height, height), s, width, strip);
            sums.inter += strip.inter;
        }
    }
    return scaled(sums, width, height);
}

RateControl::RateControl(std::int64_t bitrate, std::int64_t frameRate)
    : bitrate_(static_cast<double>(std::max<std::int64_t>(bitrate, 1))),
      frameRate_(static_cast<double>(std::max<std::int64_t>(frameRate, 1))) {}

void RateControl::setBitrate(std::int64_t bitrate) {
    bitrate_ = static_cast<double>(std::max<std::int64_t>(bitrate, 1));
}

void RateControl::advance(std::uint64_t pts) {
    if (levelAt_ && pts > *levelAt_) {
        level_ = std::max(0.0, level_ - bitrate_ * static_cast<double>(pts - *levelAt_) / 1e6);
    }
    if (!levelAt_ || pts > *levelAt_) {
        levelAt_ = pts;
    }
    const std::uint64_t now = *levelAt_;
    while (!second_.empty() && second_.front().at + 1'000'000 <= now) {
        secondBits_ -= second_.front().bits;
        deltaBits_ -= second_.front().keyframe ? 0 : second_.front().bits;
        second_.pop_front();
    }
    if (second_.empty()) {
        secondBits_ = deltaBits_ = 0;  // no drift from the subtractions
    }
}

double RateControl::predictedBits(const Model& m, int quantiser, double activity) const {
    return m.coefficient * activity / quantiserScale(quantiser);
}

double RateControl::cautiousBits(const Model& m, int quantiser, double activity) const {
    if (!m.known || quantiser <= m.learnedAt) {
        return predictedBits(m, quantiser, activity);
    }
    // Content that cannot be compressed (noise at 960x540) halved only every 13 steps from
    // 23 to 47, against every 6 for screens.
    return predictedBits(m, m.learnedAt, activity) / std::exp2((quantiser - m.learnedAt) / 12.0);
}

int RateControl::quantiser(std::uint64_t pts, bool keyframe, double activity) {
    // A picture's share is the time since the last one: pictures come only when the screen
    // changes, and at a steady 60 a second that is one sixtieth of the rate.
    const double since = levelAt_ && pts > *levelAt_ ? static_cast<double>(pts - *levelAt_) / 1e6 : 0;
    advance(pts);
    const double perPicture = bitrate_ * std::clamp(since, 1 / frameRate_, 0.25);
    const double capacity = bitrate_ / 2;

    const auto fitted = [&](bool key) {
        Model m = model(key);
        if (!m.known) {
            m = models_[1].known ? models_[1] : models_[0];
        }
        if (!m.known) {
            m.coefficient = firstCoefficient;
        }
        return m;
    };
    // The finest quantiser from `from` on whose prediction stays within `bits`.
    const auto fitting = [](auto predicted, double bits, int from) {
        int q = from;
        while (q < maxQuantiser && predicted(q) > bits) {
            ++q;
        }
        return q;
    };
    const Model delta = fitted(false);
    const Model own = fitted(keyframe);
    const int offset = keyframe ? keyframeOffset : 0;
    // Pictures keep one quantiser while the stream meets its rate: a picture finer than the
    // one before must re-code the detail the coarser one dropped, so a quantiser that swings
    // picture by picture costs more for the same sharpness. But never finer than would put
    // the pictures of late (their activity averaged) over three times their share.
    if (!keyframe) {
        typical_ = typical_ ? 0.9 * *typical_ + 0.1 * activity : activity;
    }
    const int base =
        std::clamp((base_ ? static_cast<int>(std::lround(*base_)) : minQuantiser) - offset, minQuantiser, maxQuantiser);
    int chosen = base;
    if (typical_) {
        const double typical = *typical_;
        chosen = fitting([&](int q) { return predictedBits(delta, q, typical); }, 3 * perPicture, base + offset) - offset;
    }
    // A picture predicted past the bucket's room (a picture's share when it is full), or, by
    // the cautious prediction, past half what the trailing second has left under the limit, is
    // made coarser on its own.
    const double limitBits = static_cast<double>(limitBytes(static_cast<std::int64_t>(bitrate_))) * 8;
    const double room =
        std::max(capacity * (keyframe ? 1.0 : 0.75) - std::max(0.0, level_ - capacity / 2), perPicture);
    const double windowRoom = (limitBits - secondBits_) / 2;
    const double cap = std::min(room, windowRoom);
    chosen = fitting([&](int q) { return predictedBits(own, q, activity); }, room,
                     std::clamp(chosen, minQuantiser, maxQuantiser));
    chosen = fitting([&](int q) { return cautiousBits(own, q, activity); }, windowRoom, chosen);
    // Predictions fail where sizes fall off a cliff, and the model learns nothing past 51.
    // Near the limit, once a picture has come out over its cap, every picture is made coarser
    // than the last, which shrinks it whatever the model says. Where the model holds pictures
    // coarser than the base while the last, scaled by activity, would come out under an
    // eighth of the cap two steps finer, the model is wrong the other way: each picture is
    // made finer than the last until that no longer holds.
    if (lastChosen_ && (secondBits_ > limitBits * 0.95 || (secondBits_ > limitBits * 0.92 && lastBits_ > lastCap_))) {
        chosen = std::max(chosen, *lastChosen_ + 3);
    } else if (lastChosen_ && chosen > base && lastActivity_ > 0) {
        const int finer = std::max(base, *lastChosen_ - 2);
        const double scaled =
            lastBits_ * (activity / lastActivity_) * quantiserScale(*lastChosen_) / quantiserScale(finer);
        if (finer < chosen && scaled * 8 < cap) {
            chosen = finer;
        }
    }
    chosen = std::min(chosen, maxQuantiser);
    lastChosen_ = chosen;
    lastCap_ = cap;
    return chosen;
}

void RateControl::encoded(std::uint64_t pts, bool keyframe, int quantiser, double activity, std::size_t bytes) {
    if (!firstAt_) {
        firstAt_ = pts;
    }
    advance(pts);
    const double bits = static_cast<double>(bytes) * 8;
    level_ += bits;
    lastBits_ = bits;
    lastActivity_ = activity;
    second_.push_back({std::max(pts, *levelAt_), bits, keyframe});
    secondBits_ += bits;
    deltaBits_ += keyframe ? 0 : bits;
    // Past the standard's 51, x264 zeroes what is left and sizes fall off a cliff (noise at
    // 960x540: 36 KB at 63, 77 bytes at 69): such pictures would teach the model that the
    // content is cheap.
    if (activity > 0 && quantiser <= 51) {
        double observed = bits * quantiserScale(quantiser) / activity;
        Model& m = model(keyframe);
        if (m.known) {
            // One picture may move the model by a bounded step only.
            observed = std::clamp(observed, m.coefficient / 8, m.coefficient * 8);
            m.coefficient = std::sqrt(m.coefficient * observed);
        } else {
            m.coefficient = std::max(observed, 1e-9);
        }
        m.learnedAt = quantiser;
        m.known = true;
    }
    // The base follows the rate of the delta pictures of the trailing second: a picture of
    // new content counts for its second, not for the next picture alone. Keyframes, a few a
    // minute, are paid by the bucket.
    if (keyframe) {
        keyframeShare_ = bits / (10 * bitrate_);
        base_ = base_.value_or(quantiser + keyframeOffset);
        return;
    }
    const double span = std::clamp(static_cast<double>(*levelAt_ - *firstAt_) / 1e6 + 1 / frameRate_, 0.1, 1.0);
    const double rate = std::max(deltaBits_ / span, 1.0);
    // Delta pictures leave room for a keyframe like the last one every ten seconds.
    const double target = bitrate_ * (1 - std::min(keyframeShare_, 0.5));
    const double step = baseGain * std::log2(rate / target);
    // While a cap holds the pictures coarser than the base, their small sizes say nothing of
    // the content: the base may rise but not fall, or it drops far below and the first picture
    // after the cap lets go comes out as a burst.
    const bool capped = base_ && quantiser > std::lround(*base_) + 1;
    const double base = base_.value_or(quantiser) + (capped ? std::max(step, 0.0) : step);
    base_ = std::clamp(base, static_cast<double>(minQuantiser), static_cast<double>(maxQuantiser));
}

}  // namespace Tessalink
