#include "Tessalink/Core/Text.hpp"

#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Tessalink/Core/Fatal.hpp"

namespace Tessalink {
namespace {

// A character break iterator per thread: creating one loads ICU data and is not cheap.
icu::BreakIterator& characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) {
            fatal(__FILE__, "ICU character break iterator unavailable");
        }
        return it;
    }();
    return *iterator;
}

// Cluster boundaries (UTF-16 offsets) of `text`, including 0 and its length.
std::vector<int32_t> clusterBoundaries(const icu::UnicodeString& text) {
    auto& breaks = characterBreaks();
    breaks.setText(text);
    std::vector<int32_t> bounds;
    for (int32_t pos = breaks.first(); pos != icu::BreakIterator::DONE; pos = breaks.next()) {
        bounds.push_back(pos);
    }
    return bounds;
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;  // continuation byte first, C0/C1 overlong leads, or F5..FF
        }
        if (n - i < len) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string makeValidUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            c = 0xFFFD;
        }
        char buffer[4];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, c);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string sanitizedName(std::string_view text) {
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));

    // Step 1: controls become spaces, format characters go (the zero-width joiner stays,
    // or emoji sequences would fall apart).
    icu::UnicodeString cleaned;
    for (int32_t i = 0; i < source.length();) {
        const UChar32 c = source.char32At(i);
        i += U16_LENGTH(c);
        const auto category = u_charType(c);
        if (category == U_CONTROL_CHAR) {
            cleaned.append(static_cast<UChar32>(0x20));
        } else if (category == U_FORMAT_CHAR && c != 0x200D) {
            continue;
        } else {
            cleaned.append(c);
        }
    }

    // Step 2: split at clusters that begin with a White_Space scalar; join with single spaces.
    icu::UnicodeString result;
    const auto bounds = clusterBoundaries(cleaned);
    int32_t wordStart = 0;
    auto flushWord = [&](int32_t end) {
        if (end > wordStart) {
            if (!result.isEmpty()) {
                result.append(static_cast<UChar32>(0x20));
            }
            result.append(cleaned, wordStart, end - wordStart);
        }
    };
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        const int32_t start = bounds[k];
        if (u_hasBinaryProperty(cleaned.char32At(start), UCHAR_WHITE_SPACE)) {
            flushWord(start);
            wordStart = bounds[k + 1];
        }
    }
    flushWord(cleaned.length());
    return toUtf8(result);
}

std::string prefixGraphemes(std::string_view text, std::size_t count) {
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Every cluster holds at least one UTF-16 unit: a text of no more units than `count` has no
    // more clusters, and most names are that short, so their clusters need not be found.
    if (static_cast<std::size_t>(source.length()) <= count) {
        return std::string(text);
    }
    const auto bounds = clusterBoundaries(source);
    if (bounds.size() <= count + 1) {
        return std::string(text);
    }
    return toUtf8(icu::UnicodeString(source, 0, bounds[count]));
}

std::size_t graphemeCount(std::string_view text) {
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return clusterBoundaries(source).size() - 1;
}

std::u16string toUtf16(std::string_view text) {
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return std::u16string(source.getBuffer(), source.getBuffer() + source.length());
}

std::string cleanedName(std::string_view text) {
    std::string name = prefixGraphemes(sanitizedName(text), 64);
    // The cut may land just after a word's separating space; a name never ends in white space
    // (and so cleaning a cleaned name changes nothing).
    if (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    return name;
}

}  // namespace Tessalink
