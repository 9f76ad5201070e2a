/*
 * Builds DER values from the inside out: each function returns a finished element as bytes, which
 * callers pass as a child to an enclosing one. The tagged forms all end in one routine that puts
 * tag and length before the content, so a length is computed only once its content is complete.
 * Nothing checks that children are valid DER.
 */
#include "Tessalink/Security/Der.hpp"

#include <fmt/format.h>

namespace Tessalink::DER {
namespace {

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

Bytes textElement(std::uint8_t tag, const std::string& text) {
    return element(tag, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

Bytes length(std::size_t n) {
    if (n < 128) {
        return Bytes{static_cast<std::uint8_t>(n)};
    }
    Bytes digits;
    // Peels off the low byte first and inserts at the front, giving big-endian order without
    // leading zeros: 300 becomes 01 2C, then 82 01 2C with the count byte.
    for (std::size_t rest = n; rest > 0; rest >>= 8) {
        digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
    }
    digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 + digits.size()));
    return digits;
}

Bytes element(std::uint8_t tag, std::span<const std::uint8_t> content) {
    Bytes out{tag};
    append(out, length(content.size()));
    append(out, content);
    return out;
}

Bytes constructed(std::uint8_t tag, std::initializer_list<std::span<const std::uint8_t>> children) {
    Bytes content;
    for (auto child : children) {
        append(content, child);
    }
    return element(tag, content);
}

Bytes sequence(std::initializer_list<std::span<const std::uint8_t>> children) { return constructed(0x30, children); }

Bytes set(std::initializer_list<std::span<const std::uint8_t>> children) { return constructed(0x31, children); }

Bytes integer(std::span<const std::uint8_t> unsignedBigEndian) {
    auto first = unsignedBigEndian.begin();
    // DER wants the shortest form, and a set top bit would read as negative: 00 00 80 is stripped
    // to 80, then written as 02 02 00 80. Empty or all-zero input ends as the single byte 00.
    while (first != unsignedBigEndian.end() && *first == 0) {
        ++first;
    }
    Bytes content(first, unsignedBigEndian.end());
    if (content.empty() || (content.front() & 0x80) != 0) {
        content.insert(content.begin(), 0x00);
    }
    return element(0x02, content);
}

Bytes time(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    // floor rounds towards the past, also before 1970, so the time within the day is never
    // negative.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto day = floor<days>(seconds);
    const year_month_day ymd{day};
    const hh_mm_ss clock{seconds - day};
    const int year = static_cast<int>(ymd.year());
    const auto rest =
        fmt::format("{:02}{:02}{:02}{:02}{:02}Z", static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (year <= 2049) {
        // UTCTime carries two year digits: 2025 gives "25". Adding 100 before the second remainder
        // keeps a negative year's digits non-negative.
        return textElement(0x17, fmt::format("{:02}", ((year % 100) + 100) % 100) + rest);
    }
    return textElement(0x18, fmt::format("{:04}", year) + rest);
}

// The caller supplies the identifier's already encoded content, not its dotted form.
Bytes objectIdentifier(std::span<const std::uint8_t> content) { return element(0x06, content); }

Bytes utf8String(std::string_view text) {
    return element(0x0C, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes bitString(std::span<const std::uint8_t> content) {
    // The leading byte counts unused bits in the last content byte; whole bytes leave none.
    Bytes withUnusedBits{0x00};
    append(withUnusedBits, content);
    return element(0x03, withUnusedBits);
}

}  // namespace Tessalink::DER
