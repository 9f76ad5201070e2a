/*
 * Turns a protocol error into log text. Both methods key on the case held in `value`: `name()`
 * picks the case's name by its position in the variant, and `toString()` appends the payload, if
 * the case has one, to that name.
 */
#include "Tessalink/Core/ProtocolError.hpp"

#include <fmt/format.h>

namespace Tessalink {

std::string_view ProtocolError::name() const {
    // The order must match the alternatives of `ProtocolErrorCases::Variant`, since the index
    // picks the entry: `TrailingBytes` is alternative 3, so it reads "trailingBytes".
    static constexpr std::string_view names[] = {"unsupportedVersion", "unknownMessageType",
                                                 "frameTooLarge",      "trailingBytes",
                                                 "invalidValue",       "truncated",
                                                 "invalidString"};
    return names[value.index()];
}

std::string ProtocolError::toString() const {
    struct Visitor {
        std::string_view name;
        // fmt prints a `std::uint8_t` as a number, not a character: version 2 gives
        // `unsupportedVersion(2)`.
        std::string operator()(const UnsupportedVersion& c) const { return fmt::format("{}({})", name, c.version); }
        std::string operator()(const UnknownMessageType& c) const { return fmt::format("{}({})", name, c.type); }
        std::string operator()(const FrameTooLarge& c) const { return fmt::format("{}({})", name, c.length); }
        std::string operator()(const TrailingBytes& c) const { return fmt::format("{}({})", name, c.count); }
        std::string operator()(const InvalidValue& c) const { return fmt::format("{}(\"{}\")", name, c.description); }
        std::string operator()(const Truncated&) const { return std::string(name); }
        std::string operator()(const InvalidString&) const { return std::string(name); }
    };
    return std::visit(Visitor{name()}, value);
}

}  // namespace Tessalink
