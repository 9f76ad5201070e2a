/*
 * Checks how a service name and its TXT strings become a DiscoveredHost, and how such hosts are
 * judged, looked up and compared. Two small builders feed the cases: one goes through the TXT
 * record and fromService, the other fills the fields directly, so a parsed host can be compared
 * with a hand-made one. No network is involved, and the expected values are literals.
 */
#include <unordered_set>

#include <gtest/gtest.h>

#include "Tessalink/Client/DiscoveredHost.hpp"

using namespace Tessalink;

namespace {

Endpoint::Service service(const std::string& name) { return {name, "_pelmaris._tcp", "local"}; }

// The record is a local that is gone once this returns, so the host handed back has to own its
// text rather than point into the record.
DiscoveredHost withTxt(const std::string& name, std::vector<std::string> txt) {
    const auto record = TxtRecord::fromStrings(txt);
    return DiscoveredHost::fromService(service(name), &record);
}

// The same name fills the display name and the service endpoint, with no parsing or cleaning on
// the way.
DiscoveredHost host(const std::string& name, std::optional<std::string> hint, std::optional<std::uint8_t> version) {
    return {name, Endpoint{service(name)}, std::move(hint), version};
}

}  // namespace

TEST(DiscoveredHost, ReadsTheProtocolVersionOnlyFromAPlainDecimal) {
    // One leading sign and any number of leading zeros are accepted, but no spaces, letters or
    // hex. The limit is on the value, not the length: 23 digits ending in 7 give 7, while 256 is
    // one past what a uint8_t holds and gives nothing.
    const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
        {"7", 7},     {"+7", 7},          {"007", 7},           {"255", 255},         {"0", 0},
        {"-0", 0},    {"256", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"7a", std::nullopt},
        {" 7", std::nullopt}, {"7 ", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
        {"+-7", std::nullopt}, {"0x7", std::nullopt}, {"99999999999999999999999", std::nullopt},
        {"00000000000000000000007", 7},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parseProtocolVersion(text), expected) << '"' << text << '"';
        // The same text goes in again as a TXT value, so the record path must agree with the
        // parser. The empty case becomes "pv=", a key that is present but has no version.
        EXPECT_EQ(withTxt("Studio", {std::string("pv=") + text}).protocolVersion, expected) << text;
    }
}

TEST(DiscoveredHost, ReadsTheTxtRecordKeysCaseInsensitively) {
    const auto upper = withTxt("Studio", {"FP=0123456789abcdef", "Pv=7"});
    EXPECT_EQ(upper.fingerprintHint, "0123456789abcdef");
    EXPECT_EQ(upper.protocolVersion, 7);
    // The first occurrence of a key counts; a key without "=" has an empty value.
    const auto repeated = withTxt("Studio", {"fp=first", "FP=second", "pv", "pv=7"});
    EXPECT_EQ(repeated.fingerprintHint, "first");
    // The bare "pv" comes first and counts as empty, which is no number, so the later "pv=7" is
    // not used as a fallback.
    EXPECT_EQ(repeated.protocolVersion, std::nullopt);
    // A value may itself hold "=".
    EXPECT_EQ(withTxt("Studio", {"fp=a=b"}).fingerprintHint, "a=b");

    const auto bare = withTxt("Studio", {"other=1"});
    EXPECT_EQ(bare.fingerprintHint, std::nullopt);
    EXPECT_EQ(bare.protocolVersion, std::nullopt);
    const auto noRecord = DiscoveredHost::fromService(service("Studio"), nullptr);
    EXPECT_EQ(noRecord, host("Studio", std::nullopt, std::nullopt));
    EXPECT_EQ(noRecord.endpoint, Endpoint::service("Studio", "_pelmaris._tcp", "local"));
    // Bytes that are not UTF-8 never reach a text field unrepaired.
    EXPECT_EQ(withTxt("Studio", {"fp=ab\xff"}).fingerprintHint, "ab\xef\xbf\xbd");
}

TEST(DiscoveredHost, CleansTheNameBeforeCuttingIt) {
    const std::string seventy(70, 'x');
    EXPECT_EQ(DiscoveredHost::fromService(service(seventy), nullptr).name, std::string(64, 'x'));
    // Control characters become spaces and runs of spaces collapse before the cut, so the
    // 64 characters kept are real ones.
    const std::string messy = "\x01\x02 Studio\t\tMac " + std::string(60, 'y');
    // "Studio Mac " takes 11 characters, leaving 64 - 11 = 53 of the 60 letters. Cutting the raw
    // text first would spend 15 characters on the prefix and keep only 49.
    EXPECT_EQ(DiscoveredHost::fromService(service(messy), nullptr).name, "Studio Mac " + std::string(53, 'y'));
    // Characters, not bytes: 70 two-byte letters keep 64 letters.
    std::string accents;
    for (int i = 0; i < 70; ++i) {
        accents += "é";
    }
    std::string kept;
    for (int i = 0; i < 64; ++i) {
        kept += "é";
    }
    // Each letter is two bytes in UTF-8, so the kept name is 128 bytes long. A cut at 64 bytes
    // would leave 32 letters.
    EXPECT_EQ(DiscoveredHost::fromService(service(accents), nullptr).name, kept);
    // A lead byte with nothing after it is replaced by U+FFFD, which is the three bytes EF BF BD.
    EXPECT_EQ(DiscoveredHost::fromService(service("Bad \xc3"), nullptr).name, "Bad \xef\xbf\xbd");
}

TEST(DiscoveredHost, CompatibilityFollowsTheProtocolVersion) {
    const std::pair<std::optional<std::uint8_t>, DiscoveredHost::Compatibility> cases[] = {
        {std::nullopt, DiscoveredHost::Compatibility::hostNeedsUpdate},
        {0, DiscoveredHost::Compatibility::hostNeedsUpdate},
        {6, DiscoveredHost::Compatibility::hostNeedsUpdate},
        {7, DiscoveredHost::Compatibility::compatible},
        {8, DiscoveredHost::Compatibility::clientNeedsUpdate},
        {255, DiscoveredHost::Compatibility::clientNeedsUpdate},
    };
    for (const auto& [version, expected] : cases) {
        // Comparing the names makes a failure print readable words instead of raw enum values.
        EXPECT_EQ(name(host("Studio", "hint", version).compatibility()), name(expected))
            << (version ? std::to_string(*version) : "absent");
    }
}

TEST(DiscoveredHost, FindsAHostByItsHintPreferringTheCurrentVersion) {
    const std::vector<DiscoveredHost> hosts = {
        host("A", "aaaa", 6), host("B", std::nullopt, 7), host("C", "aaaa", 7),
        host("D", "bbbb", 6), host("E", "bbbb", 8), host("F", "AAAA", 7),
    };
    EXPECT_EQ(hostWithFingerprintHint(hosts, "aaaa")->name, "C");  // 6 listed first, 7 wins
    EXPECT_EQ(hostWithFingerprintHint(hosts, "bbbb")->name, "D");  // neither 7: the first
    EXPECT_EQ(hostWithFingerprintHint(hosts, "AAAA")->name, "F");  // compared exactly
    EXPECT_EQ(hostWithFingerprintHint(hosts, "cccc"), std::nullopt);
    EXPECT_EQ(hostWithFingerprintHint(hosts, ""), std::nullopt);  // no hint never matches
    EXPECT_EQ(hostWithFingerprintHint(std::vector<DiscoveredHost>{}, "aaaa"), std::nullopt);
}

TEST(DiscoveredHost, EqualityAndHashCoverEveryField) {
    const auto base = host("Studio", "aaaa", 7);
    // Index 0 stays as the base; each of the others differs from it in exactly one field.
    auto variants = std::vector<DiscoveredHost>{base, base, base, base, base};
    variants[1].name = "Other";
    variants[2].endpoint = Endpoint::service("Studio", "_pelmaris._tcp", "example.org");
    variants[3].fingerprintHint.reset();
    variants[4].protocolVersion.reset();
    std::unordered_set<DiscoveredHost> set(variants.begin(), variants.end());
    // A field left out of both equality and hash would make its variant a duplicate of the base,
    // and the set would hold 4.
    EXPECT_EQ(set.size(), 5U);
    // A separately built equal host must be found, which needs equal values to hash alike.
    EXPECT_EQ(set.count(host("Studio", "aaaa", 7)), 1U);
    EXPECT_EQ(base.id(), "Studio");
}
