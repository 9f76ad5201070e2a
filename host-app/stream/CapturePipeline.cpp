#include "host-app/stream/CapturePipeline.hpp"

#include <algorithm>
#include <cstdint>

#include "Tessalink/Core/Fatal.hpp"
#include "Tessalink/Video/FrameGate.hpp"

namespace Pelmaris {

namespace {

void increment(std::int64_t& counter) {
    if (__builtin_add_overflow(counter, 1, &counter)) {
        Tessalink::fatal(__FILE__, "capture counter overflow");
    }
}

constexpr std::int32_t nanosecondTimescale = 1'000'000'000;

// A media time in nanoseconds; times before zero or past the 64-bit range are clamped.
std::int64_t nanoseconds(Tessalink::MediaTime time) {
    if (!time.isNumeric() || time.value <= 0) {
        return 0;
    }
    const std::int64_t seconds = time.value / time.timescale;
    // The remainder is below the timescale (< 2^31), so its product stays in range.
    const std::int64_t fraction = time.value % time.timescale * nanosecondTimescale / time.timescale;
    std::int64_t ns = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{nanosecondTimescale}, &ns) ||
        __builtin_add_overflow(ns, fraction, &ns)) {
        return INT64_MAX;
    }
    return ns;
}

}  // namespace

CapturePipeline::CapturePipeline(std::unique_ptr<StreamEncoder> encoder, BacklogTest backlogged,
                                 std::shared_ptr<Tessalink::TimeSource> time)
    : encoder_(std::move(encoder)), backlogged_(std::move(backlogged)), time_(std::move(time)) {}

std::shared_ptr<CapturePipeline> CapturePipeline::create(std::unique_ptr<StreamEncoder> encoder, ScreenCapture& screens,
                                                         BacklogTest backlogged, Capturer::StopHandler onStop,
                                                         std::shared_ptr<Tessalink::TimeSource> time) {
    std::shared_ptr<CapturePipeline> pipeline(
        new CapturePipeline(std::move(encoder), std::move(backlogged), std::move(time)));
    // The capturer is owned by the pipeline and destroyed first, so its frames may point at it.
    CapturePipeline* self = pipeline.get();
    pipeline->capturer_ = screens.makeCapturer(
        [self](const Tessalink::PixelBuffer& buffer, Tessalink::MediaTime time) { self->handleFrame(buffer, time); },
        std::move(onStop));
    return pipeline;
}

CapturePipeline::~CapturePipeline() {
    capturer_.reset();
    encoder_.reset();
}

void CapturePipeline::handleFrame(const Tessalink::PixelBuffer& buffer, Tessalink::MediaTime presentationTime) {
    {
        std::lock_guard guard(lastLock_);
        last_.emplace(LastFrame{buffer, presentationTime});
    }
    const bool backlogged = backlogged_();
    const std::int64_t inFlight = encoder_->framesInFlight();
    const auto skip = Tessalink::FrameGate::skip(backlogged, inFlight, Tessalink::FrameGate::maxFramesInFlight);
    {
        std::lock_guard guard(countersLock_);
        if (!skip) {
            increment(counters_.captured);
        } else if (*skip == Tessalink::FrameGate::Skip::networkBacklog) {
            increment(counters_.skipped);
        } else {
            increment(counters_.skippedEncoderBusy);
        }
    }
    if (!skip) {
        encoder_->encode(buffer, presentationTime);
    }
}

void CapturePipeline::refreshKeyframe(bool keyframe) {
    if (keyframe) {
        encoder_->requestKeyframe();
    }
    std::optional<LastFrame> last;
    {
        std::lock_guard guard(lastLock_);
        last = last_;
    }
    if (!last) {
        return;
    }
    // Strictly after the last frame's time, so two refreshes in one microsecond stay apart.
    const std::int64_t now = time_->monotonicNow().time_since_epoch().count();
    const std::int64_t next = std::max(now, nanoseconds(last->time) + 1'000);
    const auto time = Tessalink::MediaTime::make(next, nanosecondTimescale);
    {
        std::lock_guard guard(lastLock_);
        last_.emplace(LastFrame{last->buffer, time});
    }
    encoder_->encode(last->buffer, time);
}

void CapturePipeline::requestRefresh(bool keyframe) {
    capturer_->perform([this, keyframe] { refreshKeyframe(keyframe); });
}

CapturePipeline::Counters CapturePipeline::counters() const {
    std::lock_guard guard(countersLock_);
    return counters_;
}

}  // namespace Pelmaris
