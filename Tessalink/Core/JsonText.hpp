#pragma once
// Reading JSON that comes from outside (stored lists, settings files) without exceptions.
//
// Text from a file or a peer is often not what it should be, and a throw is the C++ runtime's
// slow path: the stack is unwound frame by frame, and under AddressSanitizer every throw also
// sweeps the fake stacks it keeps. A reader that threw on each bad input spent most of its time
// there. These functions give the same values and the same error texts as nlohmann's throwing
// calls, as values.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace Tessalink {

/// Why a text is not JSON.
struct JsonSyntaxError {
    /// The reader's own description, as its exception would carry it, for example
    /// "[json.exception.parse_error.101] parse error at line 1, column 1: ...".
    std::string description;
    /// The text is JSON apart from a number too large for a double ("1e400").
    bool numberOutOfRange = false;
};

/// The value `text` holds, read exactly as `nlohmann::ordered_json::parse(text)` reads it (the
/// whole text, no comments; a NUL byte ends the input), or why it holds none. Never throws.
/// Any thread.
std::expected<nlohmann::ordered_json, JsonSyntaxError> parseJsonText(std::string_view text);

/// The member `key` of `object`, or, when `object` is not an object or has no such member, the
/// text of the error `object.at(key)` would throw. Never throws. Any thread.
std::expected<const nlohmann::ordered_json*, std::string> jsonMember(const nlohmann::ordered_json& object,
                                                                   const std::string& key);

}  // namespace Tessalink
