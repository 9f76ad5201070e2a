#pragma once
// The frame layer: a version byte, a type byte, a 32-bit big-endian payload length, the payload.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "Tessalink/Core/Bytes.hpp"
#include "Tessalink/Core/ProtocolError.hpp"

namespace Tessalink {

/// One framed message: its type byte and its payload.
struct Frame {
    std::uint8_t type = 0;
    Bytes payload;
    bool operator==(const Frame&) const = default;
};

namespace Framing {

inline constexpr std::int64_t headerSize = 6;
/// A payload of exactly this size is allowed; one byte more is not.
inline constexpr std::uint32_t maxPayloadSize = 16'777'216;

/// The frame's bytes: version, type, length, payload. The payload must not exceed
/// `maxPayloadSize` (callers check; a larger one is a programming error).
Bytes encode(const Frame& frame, std::uint8_t version);

/// Writes the 6-byte header for a payload of `length` bytes at `out`.
void writeHeader(std::uint8_t* out, std::uint8_t version, std::uint8_t type, std::uint32_t length);

}  // namespace Framing

/// Cuts a received byte stream into frames. A value owned by one connection, used on its queue.
/// After a failure every further call fails the same way: the owner ends the connection.
class FrameDecoder {
public:
    FrameDecoder() = default;

    /// Appends received bytes. Never fails.
    void append(std::span<const std::uint8_t> bytes);
    /// The next complete frame, absent while incomplete; `unsupportedVersion` or `frameTooLarge`
    /// as soon as a bad header is buffered. A failure consumes nothing.
    std::expected<std::optional<Frame>, ProtocolError> nextFrame();
    /// Bytes received and not yet returned as frames.
    std::size_t bufferedBytes() const { return buffer_.size() - start_; }

private:
    // Frames are taken from `start_` on; the consumed front is dropped only when it
    // dominates the buffer, so many small frames per chunk cost no quadratic shifting.
    Bytes buffer_;
    std::size_t start_ = 0;
};

}  // namespace Tessalink
