#include "Tessalink/Core/ByteReader.hpp"

#include <bit>
#include <cstring>

#include "Tessalink/Core/Text.hpp"

namespace Tessalink {

template <typename T>
std::expected<T, ProtocolError> ByteReader::readBigEndian() {
    if (remaining() < static_cast<std::int64_t>(sizeof(T))) {
        return std::unexpected(ProtocolError::truncated());
    }
    T value;
    std::memcpy(&value, data_.data() + offset_, sizeof(T));
    offset_ += sizeof(T);
    if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
        value = std::byteswap(value);
    }
    return value;
}

std::expected<std::uint8_t, ProtocolError> ByteReader::readUInt8() { return readBigEndian<std::uint8_t>(); }
std::expected<std::uint16_t, ProtocolError> ByteReader::readUInt16() { return readBigEndian<std::uint16_t>(); }
std::expected<std::uint32_t, ProtocolError> ByteReader::readUInt32() { return readBigEndian<std::uint32_t>(); }
std::expected<std::uint64_t, ProtocolError> ByteReader::readUInt64() { return readBigEndian<std::uint64_t>(); }

std::expected<bool, ProtocolError> ByteReader::readBool() {
    auto byte = readUInt8();
    if (!byte) {
        return std::unexpected(byte.error());
    }
    if (*byte > 1) {
        return std::unexpected(ProtocolError::invalidValue("bool " + std::to_string(*byte)));
    }
    return *byte == 1;
}

std::expected<double, ProtocolError> ByteReader::readDouble() {
    auto bits = readUInt64();
    if (!bits) {
        return std::unexpected(bits.error());
    }
    constexpr std::uint64_t exponentMask = 0x7FF0'0000'0000'0000ULL;
    if ((*bits & exponentMask) == exponentMask) {
        return std::unexpected(ProtocolError::invalidValue("non-finite number"));
    }
    return std::bit_cast<double>(*bits);
}

std::expected<std::span<const std::uint8_t>, ProtocolError> ByteReader::readRawView(std::int64_t count) {
    if (count < 0 || count > remaining()) {
        return std::unexpected(ProtocolError::truncated());
    }
    auto view = data_.subspan(static_cast<std::size_t>(offset_), static_cast<std::size_t>(count));
    offset_ += count;
    return view;
}

std::expected<Bytes, ProtocolError> ByteReader::readRaw(std::int64_t count) {
    auto view = readRawView(count);
    if (!view) {
        return std::unexpected(view.error());
    }
    return Bytes(view->begin(), view->end());
}

std::expected<Bytes, ProtocolError> ByteReader::readBytes() {
    auto count = readUInt32();
    if (!count) {
        return std::unexpected(count.error());
    }
    return readRaw(*count);
}

std::expected<std::string, ProtocolError> ByteReader::readString() {
    auto count = readUInt32();
    if (!count) {
        return std::unexpected(count.error());
    }
    auto view = readRawView(*count);
    if (!view) {
        return std::unexpected(view.error());
    }
    std::string_view text(reinterpret_cast<const char*>(view->data()), view->size());
    if (!isValidUtf8(text)) {
        return std::unexpected(ProtocolError::invalidString());
    }
    return std::string(text);
}

std::expected<void, ProtocolError> ByteReader::expectEnd() const {
    if (remaining() != 0) {
        return std::unexpected(ProtocolError::trailingBytes(remaining()));
    }
    return {};
}

}  // namespace Tessalink
