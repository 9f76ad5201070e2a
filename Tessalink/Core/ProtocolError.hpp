#pragma once
// The one error of the codec and of framing.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "Tessalink/Core/TaggedVariant.hpp"

namespace Tessalink {

struct ProtocolErrorCases {
    /// A frame header's version byte is not the protocol version.
    struct UnsupportedVersion {
        static constexpr std::string_view name = "unsupportedVersion";
        std::uint8_t version;
        std::string details() const { return std::to_string(version); }
        bool operator==(const UnsupportedVersion&) const = default;
    };
    /// The type byte is not one of the message types.
    struct UnknownMessageType {
        static constexpr std::string_view name = "unknownMessageType";
        std::uint8_t type;
        std::string details() const { return std::to_string(type); }
        bool operator==(const UnknownMessageType&) const = default;
    };
    /// A frame header declares more payload than the frame limit.
    struct FrameTooLarge {
        static constexpr std::string_view name = "frameTooLarge";
        std::uint32_t length;
        std::string details() const { return std::to_string(length); }
        bool operator==(const FrameTooLarge&) const = default;
    };
    /// A payload had bytes left after its last field.
    struct TrailingBytes {
        static constexpr std::string_view name = "trailingBytes";
        std::int64_t count;
        std::string details() const { return std::to_string(count); }
        bool operator==(const TrailingBytes&) const = default;
    };
    /// A field's value lies outside its domain.
    struct InvalidValue {
        static constexpr std::string_view name = "invalidValue";
        std::string description;
        std::string details() const { return inQuotes(description); }
        bool operator==(const InvalidValue&) const = default;
    };
    /// A read needed more bytes than remain.
    struct Truncated {
        static constexpr std::string_view name = "truncated";
        bool operator==(const Truncated&) const = default;
    };
    /// A string's bytes are not valid UTF-8.
    struct InvalidString {
        static constexpr std::string_view name = "invalidString";
        bool operator==(const InvalidString&) const = default;
    };

    using Variant = std::variant<UnsupportedVersion, UnknownMessageType, FrameTooLarge, TrailingBytes, InvalidValue,
                                 Truncated, InvalidString>;
};

/// `toString()`: the case name with its payload in parentheses, `invalidValue("bool 2")`,
/// `truncated`.
struct ProtocolError : TaggedVariant<ProtocolErrorCases> {
    using TaggedVariant::TaggedVariant;

    static ProtocolError unsupportedVersion(std::uint8_t v) { return UnsupportedVersion{v}; }
    static ProtocolError unknownMessageType(std::uint8_t t) { return UnknownMessageType{t}; }
    static ProtocolError frameTooLarge(std::uint32_t n) { return FrameTooLarge{n}; }
    static ProtocolError trailingBytes(std::int64_t n) { return TrailingBytes{n}; }
    static ProtocolError invalidValue(std::string d) { return InvalidValue{std::move(d)}; }
    static ProtocolError truncated() { return Truncated{}; }
    static ProtocolError invalidString() { return InvalidString{}; }
};

}  // namespace Tessalink
