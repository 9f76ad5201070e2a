#pragma once
// One capturer linked to one encoder. Every captured frame passes a gate on the capture
// queue: it is skipped while the connection's backlog is too large, or while the encoder
// already holds two frames, and encoded otherwise; each outcome is counted. The last frame is
// kept, so a keyframe (or a frame carrying a latency probe back) can be made on demand even
// when the screen does not change.
//
// A pipeline is immutable once built; a restart of capture builds a new one.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Tessalink/Core/TimeSource.hpp"
#include "Tessalink/Video/PixelBuffer.hpp"
#include "Tessalink/Video/VideoFormat.hpp"
#include "host-app/stream/Capturer.hpp"
#include "host-app/stream/ScreenCapture.hpp"
#include "host-app/stream/StreamEncoder.hpp"

namespace Pelmaris {

class CapturePipeline {
public:
    /// What the gate did with the frames it saw.
    struct Counters {
        /// Frames submitted to the encoder.
        std::int64_t captured = 0;
        /// Frames dropped because the outbound backlog was too large.
        std::int64_t skipped = 0;
        /// Frames dropped because the encoder already had two frames in flight.
        std::int64_t skippedEncoderBusy = 0;
        bool operator==(const Counters&) const = default;
    };

    /// True while the outbound backlog is too large to add a frame. Called on the capture queue.
    using BacklogTest = std::function<bool()>;

    /// A pipeline around `encoder` and a new capturer of `screens`, whose frames go through
    /// `handleFrame` (with `backlogged` as the backlog test) and whose stop by the system goes
    /// to `onStop`. The capturer is idle until its owner starts it. The monotonic clock of `time`
    /// gives the frames' presentation times. Any thread.
    static std::shared_ptr<CapturePipeline> create(std::unique_ptr<StreamEncoder> encoder, ScreenCapture& screens,
                                                   BacklogTest backlogged, Capturer::StopHandler onStop,
                                                   std::shared_ptr<Tessalink::TimeSource> time);

    /// Destroys the capturer first (no frame arrives after that), then the encoder. Not on the
    /// capture queue or the encoder's output handler.
    ~CapturePipeline();
    CapturePipeline(const CapturePipeline&) = delete;
    CapturePipeline& operator=(const CapturePipeline&) = delete;

    /// The encoder. Any thread (its calls say where they may run).
    StreamEncoder& encoder() const { return *encoder_; }
    /// The capturer. Any thread (its calls say where they may run).
    Capturer& capturer() const { return *capturer_; }

    /// Gates one complete frame, keeps it as the last frame and encodes it when the gate lets
    /// it through. Capture queue only.
    void handleFrame(const Tessalink::PixelBuffer& buffer, Tessalink::MediaTime presentationTime);

    /// Encodes the last frame again, past the gate and the counters, with a time just after the
    /// last one; with `keyframe` the encoder makes it a keyframe (asked even when there is no
    /// last frame yet). Capture queue only: submit it through `requestRefresh`.
    void refreshKeyframe(bool keyframe);

    /// Has the capturer run `refreshKeyframe(keyframe)` on the capture queue. Work still queued
    /// when the pipeline is destroyed is dropped. Any thread.
    void requestRefresh(bool keyframe);

    /// The counters, read under their lock. Any thread.
    Counters counters() const;

private:
    struct LastFrame {
        Tessalink::PixelBuffer buffer;
        Tessalink::MediaTime time;
    };

    CapturePipeline(std::unique_ptr<StreamEncoder> encoder, BacklogTest backlogged,
                    std::shared_ptr<Tessalink::TimeSource> time);

    std::unique_ptr<StreamEncoder> encoder_;
    const BacklogTest backlogged_;
    const std::shared_ptr<Tessalink::TimeSource> time_;
    mutable std::mutex countersLock_;
    Counters counters_;
    mutable std::mutex lastLock_;
    std::optional<LastFrame> last_;
    // Declared last: destroyed first, so no frame or queued work reaches a half-destroyed pipeline.
    std::unique_ptr<Capturer> capturer_;
};

}  // namespace Pelmaris
