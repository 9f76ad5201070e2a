#pragma once
// The text comparisons that lists shown to the user are ordered and matched by.
//
// Every function takes valid UTF-8 (ill-formed bytes compare as U+FFFD) and may be called from
// any thread; each thread keeps its own ICU collators.

#include <string>
#include <string_view>

namespace Tessalink {

/// The order of a file browser in the user's locale: case-insensitive, accents significant,
/// digit runs compared by their value ("Mac 2" before "Mac 10"). Negative, zero or positive.
int localizedStandardCompare(std::string_view a, std::string_view b);

/// Equality under the user's locale, ignoring letter case ("Studio" matches "STUDIO").
bool localizedCaseInsensitiveEquals(std::string_view a, std::string_view b);

/// Equality under Unicode case folding, without any locale.
bool caseInsensitiveEquals(std::string_view a, std::string_view b);

/// `text` in lower case, by Unicode's rules without a locale.
std::string lowercased(std::string_view text);

/// `text` without white space and line breaks at either end.
std::string trimmedWhitespace(std::string_view text);

}  // namespace Tessalink
