#pragma once
// One capture of one display: complete frames of the display, scaled into the requested size,
// arrive on the capturer's own serial queue ("com.quarrywren.Pelmaris.capture") while it runs.
// Frames come only when something on the display changed, plus one right after the start, at
// most 60 per second. A capturer is started once and stopped once; a restart builds a new one.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "Tessalink/Video/PixelBuffer.hpp"
#include "Tessalink/Video/VideoFormat.hpp"
#include "host-app/stream/CaptureError.hpp"

namespace Pelmaris {

class Capturer {
public:
    /// Receives every complete frame (NV12, BT.709 video range) with its presentation time on
    /// the host clock, on the capture queue, one at a time. The buffer belongs to a small pool:
    /// keep a copy of the `PixelBuffer` as long as its pixels are needed, and no longer, or the
    /// capturer runs out of buffers and skips frames.
    using FrameHandler = std::function<void(const Tessalink::PixelBuffer& buffer, Tessalink::MediaTime presentationTime)>;
    /// Receives the reason, in words, when the system ends a running capture (the display went
    /// away, the connection to the display server was lost). Called on the capture queue.
    using StopHandler = std::function<void(std::string description)>;
    /// Receives the outcome of `start`, on the capture queue.
    using StartHandler = std::function<void(std::expected<void, CaptureError> result)>;

    /// Stops a running capture and waits for the capture queue to finish its work. Never on the
    /// capture queue itself.
    virtual ~Capturer() = default;

    /// Runs `work` later on the capture queue, after the frames and work already queued there.
    /// Returns at once. Any thread.
    virtual void perform(std::function<void()> work) = 0;

    /// Begins capturing `display` into frames of `width` x `height` pixels (the display keeps its
    /// aspect ratio inside them), with the pointer drawn in when `showsCursor`. Fails with
    /// `noDisplay` when the display cannot be captured. Returns at once; `done` follows. Any
    /// thread; one start per capturer.
    virtual void start(std::uint32_t display, std::int64_t width, std::int64_t height, bool showsCursor,
                       StartHandler done) = 0;

    /// Ends the capture; no frame is delivered after `done` runs (on the capture queue). A
    /// capturer that never started, or has stopped already, just calls `done`. Any thread.
    virtual void stop(std::function<void()> done) = 0;
};

}  // namespace Pelmaris
