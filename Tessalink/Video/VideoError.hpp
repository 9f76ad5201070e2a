#pragma once
// The one error of video work: encoding, decoding, movie writing and the sample conversions.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "Tessalink/Core/TaggedVariant.hpp"

namespace Tessalink {

struct VideoErrorCases {
    /// A media library call failed; `step` names it, `code` is the library's status (0 when the
    /// call reported success but returned nothing).
    struct Status {
        static constexpr std::string_view name = "status";
        std::string step;
        std::int32_t code;
        std::string details() const { return inQuotes(step) + ", " + std::to_string(code); }
        bool operator==(const Status&) const = default;
    };
    /// A format whose media subtype (a four-character code) is neither 'avc1' nor 'hvc1'.
    struct UnsupportedCodec {
        static constexpr std::string_view name = "unsupportedCodec";
        std::uint32_t subtype;
        std::string details() const { return std::to_string(subtype); }
        bool operator==(const UnsupportedCodec&) const = default;
    };
    /// A configuration without enough parameter sets for its codec, or with an empty one.
    struct InvalidParameterSets {
        static constexpr std::string_view name = "invalidParameterSets";
        bool operator==(const InvalidParameterSets&) const = default;
    };
    /// A frame payload that is empty or not a clean run of length-prefixed NAL units.
    struct MalformedFrame {
        static constexpr std::string_view name = "malformedFrame";
        bool operator==(const MalformedFrame&) const = default;
    };

    using Variant = std::variant<Status, UnsupportedCodec, InvalidParameterSets, MalformedFrame>;
};

/// `toString()`: the case name with its payload, `status("create block buffer", -1)`,
/// `unsupportedCodec(1836069494)`.
struct VideoError : TaggedVariant<VideoErrorCases> {
    using TaggedVariant::TaggedVariant;

    static VideoError status(std::string step, std::int32_t code) { return Status{std::move(step), code}; }
    static VideoError unsupportedCodec(std::uint32_t subtype) { return UnsupportedCodec{subtype}; }
    static VideoError invalidParameterSets() { return InvalidParameterSets{}; }
    static VideoError malformedFrame() { return MalformedFrame{}; }
};

}  // namespace Tessalink
