#pragma once
// The one error of video work: encoding, decoding, movie writing and the sample conversions.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace Tessalink {

struct VideoError {
    /// A media library call failed; `step` names it, `code` is the library's status (0 when the
    /// call reported success but returned nothing).
    struct Status {
        std::string step;
        std::int32_t code;
        bool operator==(const Status&) const = default;
    };
    /// A format whose media subtype (a four-character code) is neither 'avc1' nor 'hvc1'.
    struct UnsupportedCodec {
        std::uint32_t subtype;
        bool operator==(const UnsupportedCodec&) const = default;
    };
    /// A configuration without enough parameter sets for its codec, or with an empty one.
    struct InvalidParameterSets {
        bool operator==(const InvalidParameterSets&) const = default;
    };
    /// A frame payload that is empty or not a clean run of length-prefixed NAL units.
    struct MalformedFrame {
        bool operator==(const MalformedFrame&) const = default;
    };

    using Case = std::variant<Status, UnsupportedCodec, InvalidParameterSets, MalformedFrame>;
    Case value;

    static VideoError status(std::string step, std::int32_t code) { return {Status{std::move(step), code}}; }
    static VideoError unsupportedCodec(std::uint32_t subtype) { return {UnsupportedCodec{subtype}}; }
    static VideoError invalidParameterSets() { return {InvalidParameterSets{}}; }
    static VideoError malformedFrame() { return {MalformedFrame{}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    /// The case name: "status", "malformedFrame", ...
    std::string_view name() const;
    /// The case name with its payload: `status("create block buffer", -1)`, `unsupportedCodec(1836069494)`.
    std::string toString() const;

    bool operator==(const VideoError&) const = default;
};

}  // namespace Tessalink
