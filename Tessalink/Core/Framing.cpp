#include "Tessalink/Core/Framing.hpp"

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

void FrameDecoder::append(std::span<const std::uint8_t> bytes) {
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Frame>, ProtocolError> FrameDecoder::nextFrame() {
    const std::size_t available = buffer_.size() - start_;
    if (available < static_cast<std::size_t>(Framing::headerSize)) {
        return std::nullopt;
    }
    const std::uint8_t* header = buffer_.data() + start_;
    if (header[0] != protocolVersion) {
        return std::unexpected(ProtocolError::unsupportedVersion(header[0]));
    }
    const std::uint32_t length = (std::uint32_t{header[2]} << 24) | (std::uint32_t{header[3]} << 16) |
                                 (std::uint32_t{header[4]} << 8) | std::uint32_t{header[5]};
    if (length > Framing::maxPayloadSize) {
        return std::unexpected(ProtocolError::frameTooLarge(length));
    }
    if (available - Framing::headerSize < length) {
        return std::nullopt;
    }
    const auto payloadStart = buffer_.begin() + static_cast<std::ptrdiff_t>(start_ + Framing::headerSize);
    Frame frame{header[1], Bytes(payloadStart, payloadStart + length)};
    start_ += Framing::headerSize + length;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    return frame;
}

}  // namespace Tessalink
