#pragma once
// The client's decoder for the host's stream.
//
// Takes the stream's `VideoConfig` and `VideoFrame` messages, decodes them with libavcodec on
// its own queue and hands out NV12 pictures. Whenever it cannot show a correct picture (no
// decoder, a backlog too long, a malformed or undecodable frame, a new configuration, a reset)
// it drops frames until the next keyframe and emits `needsKeyframe`, asking again while the
// keyframe does not come. Errors in the bitstream are detected, never concealed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Video/PixelBuffer.hpp"
#include "Tessalink/Video/VideoFormat.hpp"

namespace Tessalink {

class SerialQueue;
class TimeSource;

/// A picture wrapped for a display layer, marked to be shown at once.
struct DisplaySample {
    PixelBuffer image;
    MediaTime presentationTime;
    bool displayImmediately = false;
};

class VideoDecoder {
public:
    struct Image {
        /// NV12, video range. Read-only: the decoder writes into it again once every copy of it
        /// is gone.
        PixelBuffer buffer;
        MediaTime presentationTime;
        double decodeMs = 0;
    };
    struct NeedsKeyframe {
        bool operator==(const NeedsKeyframe&) const = default;
    };
    using Output = std::variant<Image, NeedsKeyframe>;
    /// Receives every output on the decoder's queue. It must not destroy the decoder.
    using OutputHandler = std::function<void(Output)>;

    /// `keyframeRetryInterval` (seconds, on `time`'s monotonic clock): how long to wait before
    /// asking again for a keyframe and before retrying a decoder that failed to open.
    /// Non-keyframes are decoded while at most `maxBacklog` frames wait. `threads`: decoding
    /// threads; 0 takes one per core for pictures of 1280x720 and more and one below. `queue`:
    /// the serial queue to decode on, which whoever passes it may wait on; absent, the decoder
    /// makes its own "decoder" queue. Any thread.
    VideoDecoder(double keyframeRetryInterval, std::int64_t maxBacklog, std::shared_ptr<const TimeSource> time,
                 OutputHandler output, int threads = 0, std::shared_ptr<SerialQueue> queue = nullptr);
    /// Work not yet started is dropped; waits for the work running on the queue. Not on the
    /// output handler.
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    /// Uses a stream configuration. Returns at once; any thread.
    void configure(VideoConfig config);
    /// Decodes one frame. Returns at once; any thread.
    void decode(VideoFrame frame);
    /// Drops frames until the next keyframe and asks for one. Returns at once; any thread.
    void reset();

    /// A sample for showing `image` at once; absent for an invalid image.
    static std::optional<DisplaySample> displaySample(const PixelBuffer& image, MediaTime presentationTime);

private:
    // Queue only.
    double now() const;
    void configureOnQueue(const VideoConfig& config);
    void decodeOnQueue(VideoFrame frame);
    void requestKeyframe();
    void askAgain();
    void createSession();
    /// 0 when a picture came out and was handed out; the failure status otherwise.
    int decodeSample(VideoSample sample);
    /// Puts `data` into the packet in Annex B form; 0 or the failure status.
    int fillPacket(SharedBytes data);
    /// An NV12 picture to write into: a pooled one that nobody holds any more, or a new one.
    PixelBuffer pictureBuffer(int width, int height);

    // The FFmpeg session and what it decodes with (internal).
    struct Codec;

    const double keyframeRetryInterval_;
    const std::int64_t maxBacklog_;
    const std::shared_ptr<const TimeSource> time_;
    const OutputHandler output_;
    const int threads_;

    // Queue state. The codec is declared before the queue: the queue stops first.
    std::unique_ptr<Codec> codec_;
    std::shared_ptr<const VideoFormatDescription> format_;
    std::optional<VideoConfig> config_;
    bool awaitingKeyframe_ = true;
    std::optional<double> requestedAt_;
    std::optional<double> sessionFailedAt_;
    std::vector<PixelBuffer> pool_;

    std::mutex backlogLock_;
    std::int64_t backlog_ = 0;

    std::atomic<bool> released_{false};
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace Tessalink
