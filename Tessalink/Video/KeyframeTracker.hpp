#pragma once
// Which submitted frame must be forced to be a keyframe, and whether a forced one came out.
// A plain value; the encoder keeps it under its lock.

#include <cstdint>
#include <optional>

namespace Tessalink {

struct KeyframeTracker {
    /// The next submitted frame must be forced. True at first: every stream starts on one.
    bool pending = true;
    /// Timestamp of the last forced frame, until a keyframe at or after it has come out.
    std::optional<std::uint64_t> awaitingSince;

    /// Asks for the next submitted frame to be a keyframe.
    void request() { pending = true; }
    /// A frame with timestamp `pts` is being submitted; true when it must be forced.
    bool submit(std::uint64_t pts);
    /// The encoder refused the frame at submission; `forced` is what `submit` said for it.
    void submitFailed(bool forced);
    /// The encoder failed on a frame: whatever it was, force the next one.
    void failed() { pending = true; }
    /// The frame `pts` came out dropped; true when that lost a requested keyframe and the
    /// next frame is forced because of it.
    bool dropped(std::uint64_t pts);
    /// The frame `pts` came out.
    void emitted(std::uint64_t pts, bool isKeyframe);

    bool operator==(const KeyframeTracker&) const = default;
};

}  // namespace Tessalink
