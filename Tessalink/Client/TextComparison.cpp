#include "Tessalink/Client/TextComparison.hpp"

#include <memory>
#include <string_view>

#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Tessalink/Core/Fatal.hpp"

namespace Tessalink {
namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Secondary strength: letter case is ignored, accents are not. Collators are not safe to share
// between threads, so each thread builds its own (once: loading the rules is not cheap).
std::unique_ptr<icu::Collator> makeCollator(bool numeric) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    // Under the C locale ICU picks en_US_POSIX, whose collation is byte order with capitals
    // first: no user wants names listed that way, so such a process gets the root order.
    if (std::string_view(locale.getVariant()) == "POSIX") {
        locale = icu::Locale::getRoot();
    }
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        fatal(__FILE__, "ICU collator unavailable");
    }
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, numeric ? UCOL_ON : UCOL_OFF, status);
    if (U_FAILURE(status)) {
        fatal(__FILE__, "ICU collator refused its attributes");
    }
    return collator;
}

icu::Collator& fileBrowserCollator() {
    thread_local auto collator = makeCollator(true);
    return *collator;
}

icu::Collator& caseInsensitiveCollator() {
    thread_local auto collator = makeCollator(false);
    return *collator;
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    const auto result = fileBrowserCollator().compare(unicode(a), unicode(b), status);
    return U_FAILURE(status) ? unicode(a).compare(unicode(b)) : static_cast<int>(result);
}

bool localizedCaseInsensitiveEquals(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    const auto result = caseInsensitiveCollator().compare(unicode(a), unicode(b), status);
    return U_SUCCESS(status) ? result == UCOL_EQUAL : caseInsensitiveEquals(a, b);
}

bool caseInsensitiveEquals(std::string_view a, std::string_view b) {
    return unicode(a).caseCompare(unicode(b), U_FOLD_CASE_DEFAULT) == 0;
}

std::string lowercased(std::string_view text) {
    std::string out;
    unicode(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string trimmedWhitespace(std::string_view text) {
    const auto u = unicode(text);
    int32_t start = 0;
    int32_t end = u.length();
    while (start < end && u_isUWhiteSpace(u.char32At(start))) {
        start = u.moveIndex32(start, 1);
    }
    while (end > start) {
        const int32_t previous = u.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(u.char32At(previous))) {
            break;
        }
        end = previous;
    }
    std::string out;
    u.tempSubStringBetween(start, end).toUTF8String(out);
    return out;
}

}  // namespace Tessalink
