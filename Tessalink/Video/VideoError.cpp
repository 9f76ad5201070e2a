/*
 * Turns the active alternative of a video error into text: the bare case name, or the name
 * followed by its payload.
 */
#include "Tessalink/Video/VideoError.hpp"

#include <fmt/format.h>

namespace Tessalink {

std::string_view VideoError::name() const {
    // Indexed by the variant's alternative number, so the order must match
    // `VideoErrorCases::Variant`: a `MalformedFrame` has index 3 and reads the last entry.
    static constexpr std::string_view names[] = {"status", "unsupportedCodec", "invalidParameterSets",
                                                 "malformedFrame"};
    return names[value.index()];
}

std::string VideoError::toString() const {
    if (const auto* s = std::get_if<Status>(&value)) {
        return fmt::format("status(\"{}\", {})", s->step, s->code);
    }
    if (const auto* c = std::get_if<UnsupportedCodec>(&value)) {
        return fmt::format("unsupportedCodec({})", c->subtype);
    }
    return std::string(name());
}

}  // namespace Tessalink
