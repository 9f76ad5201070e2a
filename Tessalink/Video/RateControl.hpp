#pragma once
// The quantiser of each picture of a stream whose encoder takes one quantiser per picture.
//
// x264's own rate control needs a half-size copy of every picture and a motion search on it to
// predict sizes: at 1920x1080 that is about 3 of the 7 milliseconds a picture takes, on the one
// thread the slice threads wait for. Here pictures keep one base quantiser while the stream
// meets its rate (a picture finer than the one before must re-code what the coarser one
// dropped); the base follows the rate of the trailing second. A picture's size is predicted
// from a cheap measure of how much of it changed (`PictureActivity`), scaled by what the last
// pictures of its kind cost at their quantisers, and a picture predicted too large for what is
// left is made coarser on its own:
//   - a leaky bucket drained at the average rate, half a second deep, bounds each picture by
//     its room: the stream meets its average;
//   - no one second may carry more than 1.5 times the average rate in bytes: a picture may take
//     only half of what the trailing second has left, by a cautious prediction, and once one
//     has come out over that, every picture near the limit is coarser than the last.
// Pure arithmetic on presentation times in microseconds; one owner, no locking.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace Tessalink {

/// `PictureActivity`'s reading of a picture's pixels, done in row bands by the threads that write
/// the picture, while its rows are still in their caches. On the encoder's thread, which every
/// slice waits for, the measure took 0.35-0.46 ms of a 1920x1080 picture and 0.65-0.78 ms of a
/// 2388x1492 one; read in bands it costs the converting threads 0.33 and 0.55 ms between them,
/// and leaves the encoder the scroll search, 0.07-0.13 and 0.12-0.18 ms. Each band's rows are
/// read once, against the picture made before (`against`); only content that scrolled is read
/// again, once the scroll is known.
struct ActivityBands {
    /// Bands to read a picture of `width` x `height` into.
    ActivityBands(int width, int height, const ActivityBands* against);
    /// None read: the picture's name only, for the next picture's bands to be read against.
    explicit ActivityBands(const ActivityBands* against) : ActivityBands(0, 0, against) {}
    /// Reads rows [top, bottom) of `luma`, which must be written, against `last`, the
    /// picture before (absent for none). `top` and `bottom` are even, or `bottom` the
    /// picture's height: a sampled row reads the row below it. Bands that do not overlap may be read at
    /// once on different threads.
    void measureRows(const std::uint8_t* luma, int stride, const std::uint8_t* last, int lastStride, int top,
                     int bottom);

    int width;
    int height;
    /// The bands of the picture these were measured against: who holds that picture may
    /// use these only if it is the one they last measured (its address names it).
    const ActivityBands* against;
    /// Set once every row has been read.
    bool complete = false;
    std::vector<std::uint32_t> rowSums;  // per strip, per row
    std::vector<std::uint32_t> intra;    // per sampled row, per strip
    std::vector<std::uint32_t> inter;    // the same, against the same place in `last` only
};

/// How much a picture differs from the one before it, and how busy it is on its own: the
/// figures its coded size follows. Sampled on every fourth row in runs of 16 pixels of luma;
/// content that scrolled (each column of 256 pixels finds its own vertical shift, as a
/// window's text scrolls while the desktop stands) counts by what the scroll uncovered.
class PictureActivity {
public:
    struct Measure {
        double intra = 0;  // the picture coded on its own: the sum of its neighbour differences
        double inter = 0;  // coded from the last picture: per run, the lesser of that and the change
    };

    /// Measures the luma plane against the last picture's (`last`, absent for none), which the
    /// caller keeps: a copy would cost more than the measure. A picture of another size than
    /// the last measured has no last: its `inter` is its `intra`. `bands`, the picture's own
    /// read as it was made against `last` (the caller makes sure of that: see `against`), stand
    /// in for reading the pixels when they are complete and of the picture's size.
    Measure measure(const std::uint8_t* luma, int stride, int width, int height, const std::uint8_t* last,
                    int lastStride, const ActivityBands* bands = nullptr);

private:
    // The measure from complete bands of the last measured size, read against `last`.
    Measure measureFrom(const ActivityBands& bands, const std::uint8_t* luma, int stride, const std::uint8_t* last,
                        int lastStride);
    // Moves this picture's row sums to the last's, so new ones can be written.
    void keepLastSums(int strips, int height);
    // Each strip's scroll since the last picture, from the row sums.
    void findScrolls(int strips, int height);
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint32_t> sums_;  // per strip: this picture's row sums, then the last's
    std::vector<int> scroll_;          // per strip: rows its content moved since the last picture
    std::vector<std::uint32_t> phases_;  // the scroll search's rearranged row sums
};

class RateControl {
public:
    static constexpr int minQuantiser = 10;
    // x264's quantisers go past the standard's 51, shrinking what is left further.
    static constexpr int maxQuantiser = 69;

    RateControl(std::int64_t bitrate, std::int64_t frameRate);

    /// A new average rate (bits per second); the limit follows it.
    void setBitrate(std::int64_t bitrate);
    /// The quantiser for the next picture, shown at `pts`, with the activity of its kind
    /// (`intra` for a keyframe, `inter` otherwise).
    int quantiser(std::uint64_t pts, bool keyframe, double activity);
    /// What that picture came to, as the encoder made it (it may have made a keyframe).
    void encoded(std::uint64_t pts, bool keyframe, int quantiser, double activity, std::size_t bytes);

    /// The byte limit of any one second: 1.5 times the average rate, in bytes.
    static std::int64_t limitBytes(std::int64_t bitrate) { return bitrate * 3 / 16; }

private:
    struct Model {
        double coefficient = 0;  // bits x quantiser scale per unit of activity
        int learnedAt = 0;       // the quantiser of the last picture it learned from
        bool known = false;
    };

    // Brings the bucket and the trailing second to `pts`.
    void advance(std::uint64_t pts);
    double predictedBits(const Model& model, int quantiser, double activity) const;
    // The same, but assuming sizes shrink slowly above the quantiser the model learned at: for
    // the caps, where a picture too large breaks the limit.
    double cautiousBits(const Model& model, int quantiser, double activity) const;
    Model& model(bool keyframe) { return models_[keyframe ? 1 : 0]; }

    double bitrate_;
    double frameRate_;
    double level_ = 0;  // bits in the bucket
    std::optional<std::uint64_t> levelAt_;
    struct Sent {
        std::uint64_t at;
        double bits;
        bool keyframe;
    };
    std::deque<Sent> second_;  // the pictures of the trailing second
    double secondBits_ = 0;
    double deltaBits_ = 0;     // of which delta pictures
    std::optional<int> lastChosen_;
    double lastBits_ = 0;
    double lastCap_ = 0;
    double lastActivity_ = 0;
    std::array<Model, 2> models_{};  // delta pictures, keyframes
    std::optional<double> base_;     // the quantiser of delta pictures while the rate is met
    std::optional<double> typical_;  // delta pictures' activity, averaged
    std::optional<std::uint64_t> firstAt_;
    double keyframeShare_ = 0;  // the last keyframe, as a share of ten seconds of the rate
};

}  // namespace Tessalink
