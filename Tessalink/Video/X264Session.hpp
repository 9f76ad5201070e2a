#pragma once
// libx264 driven directly, each picture at the quantiser `RateControl` gives it.
//
// Through FFmpeg, x264 can only run its own rate control, which analyses a half-size copy of
// every picture on the thread the slice threads wait for. Run at one quantiser per picture it
// skips that analysis: at 1920x1080 a full-motion picture took 4.1 ms from capture to send
// against 7.9 ms. The tuning is the encoder's (High tools on x264's fastest preset, no frame
// delay, slice threads); adaptive quantisation goes, as x264 has it only under its own rate
// control.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "Tessalink/Video/FFmpeg.hpp"
#include "Tessalink/Video/RateControl.hpp"

struct AVFrame;
struct AVPacket;
struct x264_t;

namespace Tessalink {

class X264Session {
public:
    struct Options {
        int width = 0;
        int height = 0;
        std::int64_t bitrate = 0;    // bits per second
        std::int64_t frameRate = 0;  // frames per second
        int threads = 1;             // slice threads
        int keyframeInterval = 0;    // frames; a keyframe at least this often
    };

    /// An open encoder, or an FFmpeg-style negative status.
    static std::expected<std::unique_ptr<X264Session>, int> open(const Options& options);
    ~X264Session();
    X264Session(const X264Session&) = delete;
    X264Session& operator=(const X264Session&) = delete;

    /// The sequence and picture parameter sets, Annex B.
    std::span<const std::uint8_t> parameterSets() const { return parameterSets_; }

    /// Encodes one NV12 picture of the opened size; the access unit, Annex B, goes into
    /// `packet` (emptied first; left empty when x264 gives nothing). 0 or a negative status.
    /// The picture (which holds its memory) is kept until the next picture has been measured
    /// against it. `activity`, the picture's measure read as it was made, stands in for the
    /// measure when it was read against the picture encoded last.
    int encode(FFmpeg::FramePtr picture, std::int64_t pts, bool keyframe, AVPacket& packet,
               std::shared_ptr<const ActivityBands> activity = nullptr);

    void setBitrate(std::int64_t bitrate) { rateControl_.setBitrate(bitrate); }

private:
    X264Session(const Options& options, x264_t* encoder);

    const Options options_;
    x264_t* encoder_;
    std::vector<std::uint8_t> parameterSets_;
    std::vector<std::uint8_t> versionInfo_;  // x264's SEI, sent with the first picture
    PictureActivity activity_;
    FFmpeg::FramePtr last_;
    std::shared_ptr<const ActivityBands> lastActivity_;  // last_'s, which names it to the next
    RateControl rateControl_;
    std::int64_t sinceKeyframe_ = 0;
    bool keyframeSeen_ = false;
};

}  // namespace Tessalink
