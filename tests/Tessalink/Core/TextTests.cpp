#include <gtest/gtest.h>

#include "Tessalink/Core/Text.hpp"

using namespace Tessalink;

TEST(Utf8, StrictValidation) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9", true},                 // é
        {"\xF0\x9F\x98\x80", true},         // U+1F600
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
        {"\xC0\xAF", false},                // overlong '/'
        {"\xE0\x80\xAF", false},            // overlong, three bytes
        {"\xF0\x80\x80\xAF", false},        // overlong, four bytes
        {"\xED\xA0\x80", false},            // surrogate D800
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\x80", false},                    // lone continuation
        {"\xC3", false},                    // cut short
        {"\xE2\x82", false},                // cut short
        {"a\xFF", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, MakeValidReplacesOnlyBadSequences) {
    EXPECT_EQ(makeValidUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
    const std::string mended = makeValidUtf8("a\xFF" "b");
    EXPECT_TRUE(isValidUtf8(mended));
    EXPECT_EQ(mended, "a\xEF\xBF\xBD" "b");
}

TEST(SanitizedName, Table) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\tAbc\u200B\n\niPad ", "Abc iPad"},
        {"  leading and   inner  ", "leading and inner"},
        {"no\u00A0break", "no break"},                 // NBSP is White_Space
        {"line\u2028sep", "line sep"},                 // line separator
        {"ideo\u3000space", "ideo space"},
        {"\u200B\u2060\t\n", ""},                      // only format and white space
        {"", ""},
        {"a\x01" "b", "a b"},                          // C0 control becomes a space
        {"a\x7F\x7F" "b", "a b"},
        {"\U0001F468\u200D\U0001F469", "\U0001F468\u200D\U0001F469"},  // joiner kept
        {"e\u0301 x", "e\u0301 x"},                    // combining mark stays on its letter
        {"soft\u00ADhyphen", "softhyphen"},            // Cf dropped
        {"right\u200Fmark", "rightmark"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizedName(c.in), c.out) << testing::PrintToString(c.in);
    }
}

TEST(SanitizedName, AWhiteSpaceClusterWithAMarkSplitsWords) {
    // A space followed by a combining mark is one cluster that begins with White_Space.
    EXPECT_EQ(sanitizedName("a \u0301b"), "a b");
}

TEST(PrefixGraphemes, CountsClustersNotBytes) {
    EXPECT_EQ(prefixGraphemes("abcdef", 3), "abc");
    EXPECT_EQ(prefixGraphemes("ab", 3), "ab");
    EXPECT_EQ(prefixGraphemes("e\u0301e\u0301e\u0301", 2), "e\u0301e\u0301");
    EXPECT_EQ(prefixGraphemes("\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 1), "\U0001F1EB\U0001F1F7");
}

TEST(GraphemeCount, CountsWhatAReaderSeesAsOneCharacter) {
    EXPECT_EQ(graphemeCount(""), 0u);
    EXPECT_EQ(graphemeCount("abc"), 3u);
    EXPECT_EQ(graphemeCount("e\u0301e\u0301"), 2u);                                  // letters with combining accents
    EXPECT_EQ(graphemeCount("\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA"), 2u);       // two flags
    EXPECT_EQ(graphemeCount("\U0001F469\u200D\U0001F4BB"), 1u);                      // a ZWJ sequence
    EXPECT_EQ(graphemeCount("\r\n"), 1u);
}

TEST(ToUtf16, GivesSurrogatePairsAndReplacesIllFormedBytes) {
    EXPECT_EQ(toUtf16("a\u00E9\u4E2D"), u"a\u00E9\u4E2D");
    EXPECT_EQ(toUtf16("\U0001F600"), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(toUtf16(std::string_view("a\xFF" "b", 3)), u"a\uFFFDb");
    EXPECT_EQ(toUtf16(""), u"");
}
