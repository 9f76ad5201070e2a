/*
 * Compares the DER writer's output with expected bytes, from bare lengths up to nested elements.
 * Small helpers build the expected bytes and dates. The primitives are checked first, and the
 * constructed elements are then assembled from integers and strings made by the same writer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Tessalink/Security/Der.hpp"

namespace Tessalink {
namespace {

using namespace std::chrono;

// Takes ints so that hex literals and characters mix in one list; each is cut to its low eight
// bits.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Bytes withText(Bytes head, const std::string& text) {
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

TEST(DerTests, LengthUsesShortFormBelow128AndMinimalLongFormAbove) {
    const std::pair<std::size_t, Bytes> cases[] = {
        {0, bytes({0x00})},
        {127, bytes({0x7F})},
        {128, bytes({0x81, 0x80})},
        {255, bytes({0x81, 0xFF})},
        {256, bytes({0x82, 0x01, 0x00})},
        {65'536, bytes({0x83, 0x01, 0x00, 0x00})},
    };
    // Above 127 the first byte is 0x80 plus the number of length bytes: 65536 is 01 00 00, three
    // bytes, hence 83. The pairs 127/128 and 255/256 sit on both sides of each step.
    for (const auto& [n, expected] : cases) {
        EXPECT_EQ(DER::length(n), expected) << n;
    }
}

TEST(DerTests, IntegerDropsLeadingZerosAndKeepsItPositive) {
    const std::pair<Bytes, Bytes> cases[] = {
        {bytes({}), bytes({0x02, 0x01, 0x00})},
        {bytes({0x00, 0x00}), bytes({0x02, 0x01, 0x00})},
        {bytes({0x00, 0x80}), bytes({0x02, 0x02, 0x00, 0x80})},
        {bytes({0x7F}), bytes({0x02, 0x01, 0x7F})},
        {bytes({0xFF, 0x01}), bytes({0x02, 0x03, 0x00, 0xFF, 0x01})},
        {bytes({0x00, 0x01, 0x02}), bytes({0x02, 0x02, 0x01, 0x02})},
    };
    // A zero byte stays only where the next byte has its top bit set, as the number would
    // otherwise read as negative: 00 80 keeps it, FF 01 gains one, 00 01 02 loses it. Empty input
    // is written as zero.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(DER::integer(input), expected);
    }
}

TEST(DerTests, TimeSwitchesToGeneralizedTimeIn2050) {
    // The two instants are one second apart. Tag 17 holds a two-digit year in 13 characters (0D);
    // tag 18 holds four digits in 15 (0F).
    EXPECT_EQ(DER::time(at(2049, 12, 31, 23, 59, 59)), withText(bytes({0x17, 0x0D}), "491231235959Z"));
    EXPECT_EQ(DER::time(at(2050, 1, 1, 0, 0, 0)), withText(bytes({0x18, 0x0F}), "20500101000000Z"));
    EXPECT_EQ(DER::time(at(2000, 2, 29, 1, 2, 3)), withText(bytes({0x17, 0x0D}), "000229010203Z"));
}

TEST(DerTests, TimeDropsFractionsOfASecond) {
    const auto date = at(2026, 3, 1, 10, 20, 30) + milliseconds(900);
    // 30.9 seconds is written as 30: cut off, not rounded up to 31.
    EXPECT_EQ(DER::time(date), withText(bytes({0x17, 0x0D}), "260301102030Z"));
}

TEST(DerTests, ConstructedElementsWrapTheirChildrenInOrder) {
    const Bytes a = DER::integer(bytes({0x01}));
    const Bytes b = DER::utf8String("hi");
    // The length 07 is the three bytes of a plus the four of b.
    EXPECT_EQ(DER::sequence({a, b}), bytes({0x30, 0x07, 0x02, 0x01, 0x01, 0x0C, 0x02, 'h', 'i'}));
    EXPECT_EQ(DER::set({a}), bytes({0x31, 0x03, 0x02, 0x01, 0x01}));
    EXPECT_EQ(DER::constructed(0xA0, {a}), bytes({0xA0, 0x03, 0x02, 0x01, 0x01}));
    // The 00 before AB is the count of unused bits, and it is included in the length of 2.
    EXPECT_EQ(DER::bitString(bytes({0xAB})), bytes({0x03, 0x02, 0x00, 0xAB}));
    EXPECT_EQ(DER::objectIdentifier(bytes({0x55, 0x04, 0x03})), bytes({0x06, 0x03, 0x55, 0x04, 0x03}));
    // A long child makes the parent use the long length form.
    const Bytes big = DER::utf8String(std::string(200, 'x'));
    const Bytes wrapped = DER::sequence({big});
    // 200 characters need the header 0C 81 C8, so the child is 203 bytes, which is CB in the
    // parent's length.
    EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + 3), bytes({0x30, 0x81, 0xCB}));
}

}  // namespace
}  // namespace Tessalink
