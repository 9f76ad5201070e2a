#include <gtest/gtest.h>

#include "Tessalink/Client/TextComparison.hpp"

using namespace Tessalink;

TEST(TextComparison, FileBrowserOrder) {
    // Each pair in ascending order; the C locale of a test run must not turn this into byte order.
    const std::pair<const char*, const char*> ascending[] = {
        {"Mac 2", "Mac 10"},        // digit runs by value
        {"Mac 9", "mac 10"},        // ... whatever the case
        {"alpha", "Mac"},           // case-insensitive: a before M
        {"Mac 2", "Mac 2 Studio"},  // a prefix first
        {"file007", "file8"},       // leading zeros do not inflate a number
        {"resume", "résumé"},       // accents still count
    };
    for (const auto& [a, b] : ascending) {
        EXPECT_LT(localizedStandardCompare(a, b), 0) << a << " < " << b;
        EXPECT_GT(localizedStandardCompare(b, a), 0) << b << " > " << a;
    }
    EXPECT_EQ(localizedStandardCompare("Studio", "STUDIO"), 0);
}

TEST(TextComparison, CaseInsensitiveEqualityAndTrimming) {
    EXPECT_TRUE(localizedCaseInsensitiveEquals("Studio Mac", "STUDIO mac"));
    EXPECT_FALSE(localizedCaseInsensitiveEquals("Studio", "Studió"));
    EXPECT_FALSE(localizedCaseInsensitiveEquals("Mac 2", "Mac 02"));  // no numeric folding here
    EXPECT_TRUE(caseInsensitiveEquals("STUDIO.local", "studio.LOCAL"));
    EXPECT_TRUE(caseInsensitiveEquals("ÉCOLE", "école"));
    EXPECT_FALSE(caseInsensitiveEquals("fe80::1", "fe80::2"));

    EXPECT_EQ(trimmedWhitespace("  Den \t\n"), "Den");
    EXPECT_EQ(trimmedWhitespace("\u00a0\u2003Den Mac\u3000"), "Den Mac");  // NBSP, em space, ideographic space
    EXPECT_EQ(trimmedWhitespace(" \n\r\t "), "");
    EXPECT_EQ(trimmedWhitespace("a  b"), "a  b");  // inner space stays
}
