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

#include "Tessalink/Core/Clock.hpp"
#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Video/FFmpeg.hpp"
#include "Tessalink/Video/PixelBuffer.hpp"
#include "Tessalink/Video/VideoFormat.hpp"

namespace Tessalink {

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

    /// `keyframeRetryInterval` (seconds): how long to wait before asking again for a keyframe
    /// and before retrying a decoder that failed to open. Non-keyframes are decoded while at
    /// most `maxBacklog` frames wait. `threads`: decoding threads; 0 takes one per core for
    /// pictures of 1280x720 and more and one below. Any thread.
    VideoDecoder(double keyframeRetryInterval, std::int64_t maxBacklog, Clock clock, OutputHandler output,
                 int threads = 0);
    /// Work not yet started is dropped. Not on the output handler.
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

    /// Waits until everything posted before it has run.
    void syncForTest() {
        queue_->sync([] {});
    }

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

    const double keyframeRetryInterval_;
    const std::int64_t maxBacklog_;
    const Clock clock_;
    const OutputHandler output_;
    const int threads_;

    // Queue state. The session is declared before the queue: the queue stops first. The
    // session reports its errors into the tally, so the tally outlives it.
    FFmpeg::ErrorTally errors_;
    FFmpeg::CodecContextPtr session_;
    std::shared_ptr<const VideoFormatDescription> format_;
    std::optional<VideoConfig> config_;
    bool awaitingKeyframe_ = true;
    std::optional<double> requestedAt_;
    std::optional<double> sessionFailedAt_;
    FFmpeg::PacketPtr packet_;
    FFmpeg::FramePtr picture_;
    FFmpeg::Converter converter_;
    std::vector<PixelBuffer> pool_;

    std::mutex backlogLock_;
    std::int64_t backlog_ = 0;

    std::atomic<bool> released_{false};
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace Tessalink
