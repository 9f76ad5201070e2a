#pragma once
// The one error of the codec and of framing.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace Tessalink {

struct ProtocolError {
    /// A frame header's version byte is not the protocol version.
    struct UnsupportedVersion {
        std::uint8_t version;
        bool operator==(const UnsupportedVersion&) const = default;
    };
    /// The type byte is not one of the message types.
    struct UnknownMessageType {
        std::uint8_t type;
        bool operator==(const UnknownMessageType&) const = default;
    };
    /// A frame header declares more payload than the frame limit.
    struct FrameTooLarge {
        std::uint32_t length;
        bool operator==(const FrameTooLarge&) const = default;
    };
    /// A payload had bytes left after its last field.
    struct TrailingBytes {
        std::int64_t count;
        bool operator==(const TrailingBytes&) const = default;
    };
    /// A field's value lies outside its domain.
    struct InvalidValue {
        std::string description;
        bool operator==(const InvalidValue&) const = default;
    };
    /// A read needed more bytes than remain.
    struct Truncated {
        bool operator==(const Truncated&) const = default;
    };
    /// A string's bytes are not valid UTF-8.
    struct InvalidString {
        bool operator==(const InvalidString&) const = default;
    };

    using Case = std::variant<UnsupportedVersion, UnknownMessageType, FrameTooLarge, TrailingBytes,
                              InvalidValue, Truncated, InvalidString>;
    Case value;

    static ProtocolError unsupportedVersion(std::uint8_t v) { return {UnsupportedVersion{v}}; }
    static ProtocolError unknownMessageType(std::uint8_t t) { return {UnknownMessageType{t}}; }
    static ProtocolError frameTooLarge(std::uint32_t n) { return {FrameTooLarge{n}}; }
    static ProtocolError trailingBytes(std::int64_t n) { return {TrailingBytes{n}}; }
    static ProtocolError invalidValue(std::string d) { return {InvalidValue{std::move(d)}}; }
    static ProtocolError truncated() { return {Truncated{}}; }
    static ProtocolError invalidString() { return {InvalidString{}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    /// The case name: "unsupportedVersion", "truncated", ...
    std::string_view name() const;
    /// The case name with its payload in parentheses: `invalidValue("bool 2")`, `truncated`.
    std::string toString() const;

    bool operator==(const ProtocolError&) const = default;
};

}  // namespace Tessalink
