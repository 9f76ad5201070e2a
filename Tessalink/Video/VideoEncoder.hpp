#pragma once
// Turns captured pictures into the protocol's video messages.
//
// One encoder tuned for interactive streaming (no reordering, no frame delay, a keyframe at
// least every 10 s, speed over quality; libx264 driven directly at our own quantisers, other
// encoders through libavcodec) runs on the encoder's own worker queue,
// so `framesInFlight` counts exactly the frames submitted and not yet handed out. Keyframes
// are forced on request and forced again when the encoder drops or ignores one. Each encoded
// access unit leaves as a `VideoFrame` (length-prefixed NAL units, parameter sets removed),
// preceded by a `VideoConfig` whenever the stream's parameter sets or size changed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Video/EncoderStats.hpp"
#include "Tessalink/Video/KeyframeTracker.hpp"
#include "Tessalink/Video/PixelBuffer.hpp"
#include "Tessalink/Video/VideoError.hpp"
#include "Tessalink/Video/VideoFormat.hpp"

// FFmpeg's packet, by name only: the encoder's FFmpeg state lives in its source file.
struct AVPacket;

namespace Tessalink {

class SerialQueue;
class TimeSource;

class VideoEncoder {
public:
    struct Settings {
        std::int64_t width = 0;
        std::int64_t height = 0;
        VideoCodec preferredCodec = VideoCodec::h264;
        std::int64_t bitrate = 0;    // bits per second
        std::int64_t frameRate = 0;  // frames per second
        bool operator==(const Settings&) const = default;
    };

    using Output = std::variant<VideoConfig, VideoFrame>;
    /// Receives every output, on the encoder's worker. It must not destroy the encoder.
    using OutputHandler = std::function<void(Output)>;
    /// The FFmpeg encoders to try for a codec, best first.
    using EncoderCatalog = std::function<std::vector<std::string>(VideoCodec)>;

    /// Encoders that keep up with a live stream: VAAPI where the machine has it, then libx264
    /// for H.264. HEVC has no software entry: x265 runs at a fraction of real time.
    static std::vector<std::string> realTimeEncoders(VideoCodec codec);

    /// Whether `codec` can be streamed here: some encoder of `catalog` for it opens a small
    /// session, which is closed again. Takes as long as opening does (a hardware device is
    /// opened too). Any thread.
    static bool canStream(VideoCodec codec, const EncoderCatalog& catalog = realTimeEncoders);

    /// A ready encoder of the first codec candidate that opens (HEVC then H.264 when HEVC is
    /// preferred, H.264 alone otherwise), or `status("create compression session WxH", -1)`.
    /// `threads`: encoding threads, each of which codes its own slice of every picture; 0 takes
    /// three quarters of the cores, leaving the rest to the capture, the sender and the display.
    /// Encode times are read on `time`'s monotonic clock; absent, on the machine's. Any thread.
    static std::expected<std::unique_ptr<VideoEncoder>, VideoError> create(Settings settings, OutputHandler output,
                                                                           std::shared_ptr<const TimeSource> time = nullptr,
                                                                           EncoderCatalog catalog = realTimeEncoders,
                                                                           int threads = 0);

    /// Frames not yet encoded are dropped without output; waits for the frame being encoded.
    /// Not on the output handler.
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    const Settings& settings() const { return settings_; }
    VideoCodec codec() const { return codec_; }
    /// The FFmpeg encoder in use ("libx264", "h264_vaapi", ...).
    const std::string& encoderName() const { return encoderName_; }

    /// Submits one picture; never fails to the caller (failures are logged and force the next
    /// frame to be a keyframe). A picture of another size is scaled. Any thread.
    void encode(PixelBuffer buffer, MediaTime presentationTime);
    /// The next submitted frame is forced to be a keyframe. Any thread.
    void requestKeyframe();
    /// A new average bit rate and data-rate limit for the running encoder. Any thread.
    void setBitrate(std::int64_t bitsPerSecond);
    /// Frames submitted whose output has not come back yet. Any thread.
    std::int64_t framesInFlight() const;
    /// Returns once every frame submitted before it has been encoded and handed out. Any
    /// thread but the output handler's.
    void flush();
    /// Statistics over the kept encode times; with `reset` they are forgotten. Any thread.
    std::optional<EncoderStats> statistics(bool reset);

    /// The opened FFmpeg encoder and what it encodes with (internal).
    struct Backend;

private:
    struct Sent {
        std::int64_t codecPts;
        std::uint64_t pts;
        bool forced;
    };

    VideoEncoder(Settings settings, OutputHandler output, std::shared_ptr<const TimeSource> time);
    // The monotonic reading, for encode times.
    std::chrono::nanoseconds now() const;

    // Worker only.
    void encodeOnWorker(const PixelBuffer& buffer, std::uint64_t pts, bool forced);
    void receivePackets();
    void handlePacket(const AVPacket& packet);
    void handleOutput(std::uint64_t pts, const AVPacket& packet);
    void handleDropped(std::uint64_t pts);
    void handleFailure(std::uint64_t pts, int status);
    void recordEncodeTime(double ms);

    const Settings settings_;
    const OutputHandler output_;
    const std::shared_ptr<const TimeSource> time_;
    VideoCodec codec_ = VideoCodec::h264;
    std::string encoderName_;

    // Encoder state shared with callers; held only for short reads and writes.
    mutable std::mutex lock_;
    KeyframeTracker keyframes_;
    std::optional<std::uint64_t> lastKeyframeAt_;  // timestamp of the last keyframe forced or made
    std::optional<VideoConfig> lastConfig_;
    std::map<std::uint64_t, std::chrono::nanoseconds> submitted_;  // when each frame came, by pts
    EncodeTimes times_;

    // Worker state. The backend (codec, hardware device) is declared before the worker so the
    // worker is joined before the codec it uses is freed.
    std::unique_ptr<Backend> backend_;
    std::deque<Sent> sent_;
    std::optional<std::int64_t> lastCodecPts_;
    std::vector<Bytes> headerSets_;
    std::atomic<bool> released_{false};
    std::unique_ptr<SerialQueue> worker_;
};

}  // namespace Tessalink
