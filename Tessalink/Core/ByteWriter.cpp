#include "Tessalink/Core/ByteWriter.hpp"

#include <bit>
#include <cstring>

#include "Tessalink/Core/Fatal.hpp"

namespace Tessalink {
namespace {

template <typename T>
void appendBigEndian(Bytes& out, T value) {
    if constexpr (std::endian::native == std::endian::little) {
        value = std::byteswap(value);
    }
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.insert(out.end(), raw, raw + sizeof(T));
}

}  // namespace

void ByteWriter::write(std::uint16_t value) { appendBigEndian(data_, value); }
void ByteWriter::write(std::uint32_t value) { appendBigEndian(data_, value); }
void ByteWriter::write(std::uint64_t value) { appendBigEndian(data_, value); }
void ByteWriter::write(double value) { appendBigEndian(data_, std::bit_cast<std::uint64_t>(value)); }

void ByteWriter::writeBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > UINT32_MAX) {
        fatal(__FILE__, "blob longer than a 32-bit count");
    }
    write(static_cast<std::uint32_t>(bytes.size()));
    writeRaw(bytes);
}

void ByteWriter::writeString(std::string_view text) {
    writeBytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void ByteWriter::writeRaw(std::span<const std::uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

}  // namespace Tessalink
