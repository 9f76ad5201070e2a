#include "Tessalink/Core/Framing.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/Fatal.hpp"

namespace Tessalink {

void Framing::writeHeader(std::uint8_t* out, std::uint8_t version, std::uint8_t type, std::uint32_t length) {
    out[0] = version;
    out[1] = type;
    out[2] = static_cast<std::uint8_t>(length >> 24);
    out[3] = static_cast<std::uint8_t>(length >> 16);
    out[4] = static_cast<std::uint8_t>(length >> 8);
    out[5] = static_cast<std::uint8_t>(length);
}

Bytes Framing::encode(const Frame& frame, std::uint8_t version) {
    if (frame.payload.size() > maxPayloadSize) {
        fatal(__FILE__, "frame payload over the frame limit");
    }
    Bytes out(static_cast<std::size_t>(headerSize) + frame.payload.size());
    writeHeader(out.data(), version, frame.type, static_cast<std::uint32_t>(frame.payload.size()));
    std::copy(frame.payload.begin(), frame.payload.end(), out.begin() + headerSize);
    return out;
}

namespace {

// Idle blocks kept for the next frames: enough for a few large video frames, bounded so that
// one large clipboard image does not pin its memory.
constexpr std::size_t pooledBlocks = 4;
constexpr std::size_t pooledBytes = 8 << 20;
constexpr std::size_t headerSize = Framing::headerSize;

std::uint32_t payloadLength(const std::uint8_t* header) {
    return (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) | (std::uint32_t{header[4]} << 8) |
           std::uint32_t{header[5]};
}

}  // namespace

FrameDecoder::FrameDecoder() : FrameDecoder(ByteBlockPool::make(pooledBlocks, pooledBytes)) {}

FrameDecoder::FrameDecoder(std::shared_ptr<ByteBlockPool> pool) : pool_(std::move(pool)) {}

std::optional<std::size_t> FrameDecoder::bufferedFrameSize() const {
    if (end_ - start_ < headerSize) {
        return std::nullopt;
    }
    const std::uint8_t* header = block_.data() + start_;
    if (header[0] != protocolVersion || payloadLength(header) > Framing::maxPayloadSize) {
        return std::nullopt;
    }
    return headerSize + payloadLength(header);
}

std::size_t FrameDecoder::room() const {
    const std::size_t usable = block_.capacity() > Framing::payloadTailRoom ? block_.capacity() - Framing::payloadTailRoom : 0;
    return usable > end_ ? usable - end_ : 0;
}

void FrameDecoder::relocate(std::size_t bytes) {
    const std::size_t partial = end_ - start_;
    if (block_ && !block_.isShared() && block_.capacity() >= bytes + Framing::payloadTailRoom) {
        std::memmove(block_.data(), block_.data() + start_, partial);
    } else {
        ByteBlock fresh = pool_->take(std::max(bytes, blockSize) + Framing::payloadTailRoom);
        if (partial > 0) {
            std::memcpy(fresh.data(), block_.data() + start_, partial);
        }
        block_ = std::move(fresh);
    }
    start_ = 0;
    end_ = partial;
}

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t maxBytes) {
    if (maxBytes == 0) {
        return {};
    }
    if (start_ == end_ && block_ && !block_.isShared()) {
        // Everything was taken and nobody reads it any more: write from the front again.
        start_ = 0;
        end_ = 0;
    }
    const std::size_t partial = end_ - start_;
    std::size_t wanted = maxBytes;
    std::size_t needed = partial + std::min(maxBytes, headerSize);
    std::size_t grown = needed;
    if (auto frameSize = bufferedFrameSize()) {
        // Reads stop at the frame's end: a large payload then ends its block, which is shared with
        // nothing else once the frame is taken.
        wanted = std::min(wanted, *frameSize - partial);
        needed = partial + wanted;
        // Six bytes announce up to 16 MiB: the frame's room follows the bytes that really came,
        // never the announcement alone. When this read does not fit, the block grows to room for
        // it or to twice what is here, whichever is more: memory stays within twice what the peer
        // sent (or one read beyond it), and as each copy is at least twice the one before, a large
        // frame arriving in small reads is copied less than twice over in all.
        grown = std::min(*frameSize, std::max(needed, 2 * partial));
    }
    if (block_.capacity() < start_ + needed + Framing::payloadTailRoom) {
        relocate(grown);
    }
    return {block_.data() + end_, std::min(wanted, room())};
}

void FrameDecoder::commit(std::size_t count) {
    if (count > room()) {
        fatal(__FILE__, "committed more than the prepared room");
    }
    end_ += count;
    takeCompleteFrames();
}

void FrameDecoder::takeCompleteFrames() {
    while (true) {
        const auto frameSize = bufferedFrameSize();
        if (!frameSize || *frameSize > end_ - start_) {
            return;
        }
        const std::uint8_t* header = block_.data() + start_;
        ready_.push_back(Frame{header[1], block_.view(start_ + headerSize, *frameSize - headerSize)});
        readyBytes_ += *frameSize;
        start_ += *frameSize;
        if (start_ == end_ && *frameSize > blockSize) {
            // The frame had a block of its own: let its views be the only holders, so the last
            // of them may rework the bytes in place.
            block_ = ByteBlock();
            start_ = 0;
            end_ = 0;
        }
    }
}

void FrameDecoder::append(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // A header completed first lets a large frame go straight into a block of its own.
        std::size_t step = bytes.size();
        if (end_ - start_ < headerSize) {
            step = std::min(step, headerSize - (end_ - start_));
        }
        const auto room = prepare(step);
        std::memcpy(room.data(), bytes.data(), room.size());
        commit(room.size());
        bytes = bytes.subspan(room.size());
    }
}

std::expected<std::optional<Frame>, ProtocolError> FrameDecoder::nextFrame() {
    if (readyHead_ < ready_.size()) {
        Frame frame = std::move(ready_[readyHead_++]);
        readyBytes_ -= headerSize + frame.payload.size();
        if (readyHead_ == ready_.size()) {
            ready_.clear();
            readyHead_ = 0;
        }
        return frame;
    }
    // Only a partial frame is left: a bad header fails as soon as it is here.
    if (end_ - start_ < headerSize) {
        return std::nullopt;
    }
    const std::uint8_t* header = block_.data() + start_;
    if (header[0] != protocolVersion) {
        return std::unexpected(ProtocolError::unsupportedVersion(header[0]));
    }
    if (const std::uint32_t length = payloadLength(header); length > Framing::maxPayloadSize) {
        return std::unexpected(ProtocolError::frameTooLarge(length));
    }
    return std::nullopt;
}

}  // namespace Tessalink
