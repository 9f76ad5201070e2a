#pragma once
// Appends fixed-width big-endian values, strings and byte blobs to a growing buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "Tessalink/Core/Bytes.hpp"

namespace Tessalink {

/// The binary writer of the message codec. A value: one owner, one thread at a time.
class ByteWriter {
public:
    explicit ByteWriter(std::size_t capacity) { data_.reserve(capacity); }

    /// The bytes written so far.
    const Bytes& data() const& { return data_; }
    /// Hands the bytes over without a copy.
    Bytes data() && { return std::move(data_); }

    void write(std::uint8_t value) { data_.push_back(value); }
    void write(bool value) { data_.push_back(value ? 1 : 0); }
    void write(std::uint16_t value);
    void write(std::uint32_t value);
    void write(std::uint64_t value);
    /// The IEEE 754 bit pattern, unchanged, also for infinities and NaN.
    void write(double value);
    /// A 32-bit count, then the bytes.
    void writeBytes(std::span<const std::uint8_t> bytes);
    /// The UTF-8 bytes, counted as `writeBytes` counts them; no terminator.
    void writeString(std::string_view text);
    /// The bytes, without a count.
    void writeRaw(std::span<const std::uint8_t> bytes);

    // Anything else (int, char, size_t...) is a mistake: the wire width must be explicit.
    template <typename T>
    void write(T) = delete;

private:
    Bytes data_;
};

}  // namespace Tessalink
