#pragma once
// Reads back what ByteWriter wrote, with a bounds check on every read.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "Tessalink/Core/Bytes.hpp"
#include "Tessalink/Core/ProtocolError.hpp"

namespace Tessalink {

/// A reader over bytes it does not own; the bytes must outlive it. A value: one thread at a time.
/// A read that fails for lack of bytes never reads outside the data.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

    std::span<const std::uint8_t> data() const { return data_; }
    std::int64_t offset() const { return offset_; }
    std::int64_t remaining() const { return static_cast<std::int64_t>(data_.size()) - offset_; }
    bool isAtEnd() const { return remaining() == 0; }

    std::expected<std::uint8_t, ProtocolError> readUInt8();
    /// 0 is false, 1 is true, anything else is `invalidValue("bool N")`.
    std::expected<bool, ProtocolError> readBool();
    std::expected<std::uint16_t, ProtocolError> readUInt16();
    std::expected<std::uint32_t, ProtocolError> readUInt32();
    std::expected<std::uint64_t, ProtocolError> readUInt64();
    /// Infinities and NaN are `invalidValue("non-finite number")`.
    std::expected<double, ProtocolError> readDouble();
    /// A copy of the next `count` bytes; a negative count is `truncated`.
    std::expected<Bytes, ProtocolError> readRaw(std::int64_t count);
    /// A view of the next `count` bytes, for callers that copy once themselves.
    std::expected<std::span<const std::uint8_t>, ProtocolError> readRawView(std::int64_t count);
    /// A 32-bit count, then that many bytes.
    std::expected<Bytes, ProtocolError> readBytes();
    /// A 32-bit count, then that many bytes of strict UTF-8.
    std::expected<std::string, ProtocolError> readString();
    /// Succeeds when nothing remains, else `trailingBytes(remaining)`.
    std::expected<void, ProtocolError> expectEnd() const;

private:
    template <typename T>
    std::expected<T, ProtocolError> readBigEndian();

    std::span<const std::uint8_t> data_;
    std::int64_t offset_ = 0;
};

}  // namespace Tessalink
