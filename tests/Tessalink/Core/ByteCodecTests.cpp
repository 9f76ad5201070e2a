#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Tessalink/Core/ByteReader.hpp"
#include "Tessalink/Core/ByteWriter.hpp"

#include "tests/support/ByteLiterals.hpp"

using namespace Tessalink;
using Testing::bytes;

TEST(ByteWriter, WritesBigEndianFixedWidths) {
    ByteWriter w(64);
    w.write(std::uint8_t{0xAB});
    w.write(true);
    w.write(false);
    w.write(std::uint16_t{0x0102});
    w.write(std::uint32_t{0x03040506});
    w.write(std::uint64_t{0x0708090A0B0C0D0EULL});
    w.write(1.0);
    EXPECT_EQ(w.data(), bytes({0xAB, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
}

TEST(ByteWriter, StringsAndBlobsCarryAByteCount) {
    ByteWriter w(64);
    w.writeString("é");  // two UTF-8 bytes: the count is in bytes, not characters
    w.writeBytes(bytes({9}));
    w.writeRaw(bytes({7, 7}));
    EXPECT_EQ(w.data(), bytes({0, 0, 0, 2, 0xC3, 0xA9, 0, 0, 0, 1, 9, 7, 7}));
}

TEST(ByteWriter, NaNIsWrittenUnchangedAndRefusedOnRead) {
    const double nan = std::bit_cast<double>(0x7FF8'0000'0000'1234ULL);
    ByteWriter w(8);
    w.write(nan);
    EXPECT_EQ(w.data(), bytes({0x7F, 0xF8, 0, 0, 0, 0, 0x12, 0x34}));
    ByteReader r(w.data());
    EXPECT_EQ(r.readDouble().error(), ProtocolError::invalidValue("non-finite number"));
}

TEST(ByteReader, RoundTripsEveryWidth) {
    ByteWriter w(64);
    w.write(std::uint8_t{200});
    w.write(std::uint16_t{65535});
    w.write(std::uint32_t{4'000'000'000U});
    w.write(std::uint64_t{18'000'000'000'000'000'000ULL});
    w.write(-0.0);
    w.write(std::numeric_limits<double>::max());
    w.write(std::numeric_limits<double>::denorm_min());
    w.writeString("Pelmaris");
    w.writeBytes({});
    ByteReader r(w.data());
    EXPECT_EQ(r.readUInt8().value(), 200);
    EXPECT_EQ(r.readUInt16().value(), 65535);
    EXPECT_EQ(r.readUInt32().value(), 4'000'000'000U);
    EXPECT_EQ(r.readUInt64().value(), 18'000'000'000'000'000'000ULL);
    const double negZero = r.readDouble().value();
    EXPECT_TRUE(std::signbit(negZero));
    EXPECT_EQ(r.readDouble().value(), std::numeric_limits<double>::max());
    EXPECT_EQ(r.readDouble().value(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(r.readString().value(), "Pelmaris");
    EXPECT_EQ(r.readBytes().value(), Bytes{});
    EXPECT_TRUE(r.isAtEnd());
    EXPECT_TRUE(r.expectEnd().has_value());
    // Zero-length reads succeed at the end.
    EXPECT_EQ(r.readRaw(0).value(), Bytes{});
}

TEST(ByteReader, BoolAcceptsOnlyZeroAndOne) {
    const Bytes data = bytes({0, 1, 2});
    ByteReader r(data);
    EXPECT_EQ(r.readBool().value(), false);
    EXPECT_EQ(r.readBool().value(), true);
    EXPECT_EQ(r.readBool().error(), ProtocolError::invalidValue("bool 2"));
}

TEST(ByteReader, NonFiniteDoublesAreRefused) {
    for (auto raw : {bytes({0x7F, 0xF0, 0, 0, 0, 0, 0, 0}), bytes({0x7F, 0xF8, 0, 0, 0, 0, 0, 0}),
                     bytes({0xFF, 0xF0, 0, 0, 0, 0, 0, 0}), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}) {
        ByteReader r(raw);
        EXPECT_EQ(r.readDouble().error(), ProtocolError::invalidValue("non-finite number"));
    }
}

TEST(ByteReader, ShortFixedReadsFailAndKeepTheOffset) {
    const Bytes data = bytes({1, 2, 3});
    ByteReader r(data);
    EXPECT_EQ(r.readUInt32().error(), ProtocolError::truncated());
    EXPECT_EQ(r.offset(), 0);
    EXPECT_EQ(r.readUInt64().error(), ProtocolError::truncated());
    EXPECT_EQ(r.readDouble().error(), ProtocolError::truncated());
    EXPECT_EQ(r.readRaw(4).error(), ProtocolError::truncated());
    EXPECT_EQ(r.readRaw(-1).error(), ProtocolError::truncated());
    EXPECT_EQ(r.offset(), 0);
    EXPECT_EQ(r.readUInt16().value(), 0x0102);
    EXPECT_EQ(r.readUInt16().error(), ProtocolError::truncated());
    EXPECT_EQ(r.expectEnd().error(), ProtocolError::trailingBytes(1));
}

TEST(ByteReader, StringErrorsDistinguishShortFromMalformed) {
    const Bytes malformed = bytes({0, 0, 0, 3, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(ByteReader(malformed).readString().error(), ProtocolError::invalidString());
    const Bytes shortContent = bytes({0, 0, 0, 10, 0x41, 0x41, 0x41, 0x41});
    EXPECT_EQ(ByteReader(shortContent).readString().error(), ProtocolError::truncated());
    const Bytes shortCount = bytes({0, 0, 0});
    EXPECT_EQ(ByteReader(shortCount).readBytes().error(), ProtocolError::truncated());
    // A count near 4 GiB must fail on the bounds check, never allocate.
    const Bytes hugeCount = bytes({0xFF, 0xFF, 0xFF, 0xFF, 1});
    EXPECT_EQ(ByteReader(hugeCount).readBytes().error(), ProtocolError::truncated());
}

TEST(ByteReader, ExpectEndCountsTrailingBytes) {
    const Bytes data = bytes({1, 2, 3});
    EXPECT_EQ(ByteReader(data).expectEnd().error(), ProtocolError::trailingBytes(3));
}

TEST(ProtocolError, TextForm) {
    struct Case {
        ProtocolError error;
        std::string text;
    };
    const Case cases[] = {
        {ProtocolError::unsupportedVersion(6), "unsupportedVersion(6)"},
        {ProtocolError::unknownMessageType(200), "unknownMessageType(200)"},
        {ProtocolError::frameTooLarge(16'777'217), "frameTooLarge(16777217)"},
        {ProtocolError::trailingBytes(3), "trailingBytes(3)"},
        {ProtocolError::invalidValue("bool 2"), "invalidValue(\"bool 2\")"},
        {ProtocolError::truncated(), "truncated"},
        {ProtocolError::invalidString(), "invalidString"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.toString(), c.text);
    }
    EXPECT_NE(ProtocolError::trailingBytes(1), ProtocolError::trailingBytes(2));
    EXPECT_NE(ProtocolError::truncated(), ProtocolError::invalidString());
}
