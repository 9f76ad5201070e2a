#pragma once
// The frame layer: a version byte, a type byte, a 32-bit big-endian payload length, the payload.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "Tessalink/Core/Bytes.hpp"
#include "Tessalink/Core/ProtocolError.hpp"
#include "Tessalink/Core/SharedBytes.hpp"

namespace Tessalink {

/// One framed message: its type byte and its payload (a view of the received bytes).
struct Frame {
    std::uint8_t type = 0;
    SharedBytes payload;
    bool operator==(const Frame&) const = default;
};

namespace Framing {

inline constexpr std::int64_t headerSize = 6;
/// A payload of exactly this size is allowed; one byte more is not.
inline constexpr std::uint32_t maxPayloadSize = 16'777'216;
/// Storage kept after every received payload, so that a consumer which reads past the end in
/// blocks (the video decoder) can take the payload as it lies once it is its last holder.
inline constexpr std::size_t payloadTailRoom = 64;

/// The frame's bytes: version, type, length, payload. The payload must not exceed
/// `maxPayloadSize` (callers check; a larger one is a programming error).
Bytes encode(const Frame& frame, std::uint8_t version);

/// Writes the 6-byte header for a payload of `length` bytes at `out`.
void writeHeader(std::uint8_t* out, std::uint8_t version, std::uint8_t type, std::uint32_t length);

}  // namespace Framing

/// Cuts a received byte stream into frames. A value owned by one connection, used on its queue.
/// After a failure every further call fails the same way: the owner ends the connection.
///
/// Received bytes are written straight into the decoder's storage (`prepare`, then `commit`),
/// and each frame's payload is a view of that storage. A frame too large for the current block
/// gets a block of its own, and reads stop at its end, so that storage is shared with nothing
/// else once the frame has been taken. That block grows with the bytes that arrive (to room for
/// the next read, or twice what has come), never to the size a header announces before its
/// bytes are here; growing copies what has come so far.
class FrameDecoder {
public:
    /// The usual block, enough for many small frames per read.
    static constexpr std::size_t blockSize = 65'536;

    FrameDecoder();
    /// A decoder whose blocks come from, and go back to, `pool`, which other decoders may share:
    /// one that makes many short-lived decoders keeps their blocks instead of freeing each.
    explicit FrameDecoder(std::shared_ptr<ByteBlockPool> pool);

    /// Room for the next received bytes, at most `maxBytes` and never empty (for `maxBytes` >
    /// 0): the caller writes what it received at the front, then calls `commit`. Never fails.
    std::span<std::uint8_t> prepare(std::size_t maxBytes);
    /// Takes the first `count` bytes written into the last `prepare`d room as received.
    void commit(std::size_t count);
    /// Appends received bytes (a copy). Never fails.
    void append(std::span<const std::uint8_t> bytes);
    /// The next complete frame, absent while incomplete; `unsupportedVersion` or `frameTooLarge`
    /// as soon as a bad header is buffered. A failure consumes nothing.
    std::expected<std::optional<Frame>, ProtocolError> nextFrame();
    /// Bytes received and not yet returned as frames.
    std::size_t bufferedBytes() const { return readyBytes_ + (end_ - start_); }

private:
    /// The whole size (header and payload) of the frame at `start_`, when its header is here
    /// and sound.
    std::optional<std::size_t> bufferedFrameSize() const;
    /// Moves the complete frames out of the block, so only a partial frame is ever relocated.
    void takeCompleteFrames();
    /// Moves the partial frame to the front of a block with room for `bytes` (and the tail).
    void relocate(std::size_t bytes);
    /// Bytes of the block that reads may still fill.
    std::size_t room() const;

    // Complete frames not yet returned, from `readyHead_` on.
    std::vector<Frame> ready_;
    std::size_t readyHead_ = 0;
    std::size_t readyBytes_ = 0;
    // The partial frame lies from `start_` to `end_`, where the next received byte goes. Views
    // of taken frames keep their part of a block alive; the block is written again only once no
    // view of it is left.
    std::shared_ptr<ByteBlockPool> pool_;
    ByteBlock block_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace Tessalink
