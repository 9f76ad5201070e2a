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
    /// the last measured has no last: its `inter` is its `intra`.
    Measure measure(const std::uint8_t* luma, int stride, int width, int height, const std::uint8_t* last,
                    int lastStride);

private:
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
