#pragma once
// Text helpers: strict UTF-8, the clean-up of names a peer supplies, grapheme counting.

#include <cstddef>
#include <string>
#include <string_view>

namespace Tessalink {

/// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

/// Replaces every ill-formed sequence with U+FFFD; text we read from the OS passes through this
/// before it is sent.
std::string makeValidUtf8(std::string_view bytes);

/// Controls become spaces, format characters are dropped (U+200D is kept), and the words between
/// white space are joined by single spaces. Input must be valid UTF-8.
std::string sanitizedName(std::string_view text);

/// The first `count` extended grapheme clusters of `text` (valid UTF-8).
std::string prefixGraphemes(std::string_view text, std::size_t count);

/// How many extended grapheme clusters (user-perceived characters) `text` (valid UTF-8) holds.
std::size_t graphemeCount(std::string_view text);

/// `text` as UTF-16 code units; ill-formed UTF-8 sequences become U+FFFD.
std::u16string toUtf16(std::string_view text);

/// A name as the decoder keeps it: sanitized, cut to 64 characters, no trailing space.
std::string cleanedName(std::string_view text);

}  // namespace Tessalink
