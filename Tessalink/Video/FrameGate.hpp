#pragma once
// The rule by which a captured frame is skipped instead of encoded.

#include <cstdint>
#include <optional>

namespace Tessalink::FrameGate {

/// Frames the encoder may hold at once before the next captured one is skipped.
inline constexpr std::int64_t maxFramesInFlight = 2;

/// Why a frame was skipped.
enum class Skip : std::uint8_t { networkBacklog, encoderBusy };

/// The reason to skip a frame, absent when it should be encoded. A network backlog wins over a
/// busy encoder: a frame encoded into a full pipe only adds to the delay. Any thread.
constexpr std::optional<Skip> skip(bool networkBacklogged, std::int64_t framesInFlight, std::int64_t limit) {
    if (networkBacklogged) {
        return Skip::networkBacklog;
    }
    if (framesInFlight < limit) {
        return std::nullopt;
    }
    return Skip::encoderBusy;
}

}  // namespace Tessalink::FrameGate
