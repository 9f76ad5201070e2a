/*
 * Checks which network profile a route gets from its endpoint and its cellular flag, and the
 * address parsing beneath that choice. A table of labelled cases drives one parameterised test,
 * with expected values written out by hand. Plain tests then cover the bitrate ceilings, the
 * stored names of the profiles, and what counts as an address at all.
 */
#include <gtest/gtest.h>

#include "Tessalink/Client/IPAddress.hpp"
#include "Tessalink/Client/NetworkProfile.hpp"
#include "tests/support/ParamName.hpp"

using namespace Tessalink;

namespace {

// An address as a connected socket reports its peer.
Endpoint addressEndpoint(const char* text) {
    EXPECT_TRUE(IPAddress::parse(text).has_value()) << text << " did not parse";
    return Endpoint::hostPort(text, 51920);
}

// A name as the user typed it or a route remembered it.
Endpoint nameEndpoint(const char* text) { return Endpoint::hostPort(text, 51920); }

// One row of the table. The label is both the printed form of the case and the source of its test
// name, so it should say what makes the row different.
struct ClassifyCase {
    const char* label;
    // Empty stands for a route with no known endpoint, which is local unless it runs over
    // cellular.
    std::optional<Endpoint> endpoint;
    bool usesCellular;
    NetworkProfile expected;
};

// Prints the label in place of the raw bytes of the struct.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.label; }

class Classify : public testing::TestWithParam<ClassifyCase> {};

}  // namespace

TEST_P(Classify, JudgesTheRoute) {
    const auto& c = GetParam();
    // Compared by name so that a failure reads as words.
    EXPECT_EQ(name(classify(c.endpoint, c.usesCellular)), name(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    testing::Values(
        // IPv4 private, loopback and link-local ranges, with the edges of 172.16/12.
        ClassifyCase{"lan 192.168.1.20", addressEndpoint("192.168.1.20"), false, NetworkProfile::local},
        ClassifyCase{"lan over cellular", addressEndpoint("192.168.1.20"), true, NetworkProfile::remote},
        ClassifyCase{"10/8", addressEndpoint("10.255.0.1"), false, NetworkProfile::local},
        ClassifyCase{"loopback", addressEndpoint("127.0.0.1"), false, NetworkProfile::local},
        ClassifyCase{"link-local", addressEndpoint("169.254.3.4"), false, NetworkProfile::local},
        ClassifyCase{"169.253 is public", addressEndpoint("169.253.3.4"), false, NetworkProfile::remote},
        ClassifyCase{"172.16.0.0", addressEndpoint("172.16.0.0"), false, NetworkProfile::local},
        ClassifyCase{"172.31.255.255", addressEndpoint("172.31.255.255"), false, NetworkProfile::local},
        ClassifyCase{"172.15.255.255", addressEndpoint("172.15.255.255"), false, NetworkProfile::remote},
        ClassifyCase{"172.32.0.1", addressEndpoint("172.32.0.1"), false, NetworkProfile::remote},
        ClassifyCase{"192.169.0.1", addressEndpoint("192.169.0.1"), false, NetworkProfile::remote},
        ClassifyCase{"overlay CGNAT 100.101.102.103", addressEndpoint("100.101.102.103"), false,
                     NetworkProfile::remote},
        ClassifyCase{"8.8.8.8", addressEndpoint("8.8.8.8"), false, NetworkProfile::remote},
        // IPv6.
        ClassifyCase{"IPv6 loopback ::1", addressEndpoint("::1"), false, NetworkProfile::local},
        ClassifyCase{"fe80::1", addressEndpoint("fe80::1"), false, NetworkProfile::local},
        ClassifyCase{"febf::1 still link-local", addressEndpoint("febf::1"), false, NetworkProfile::local},
        ClassifyCase{"fec0::1 not link-local", addressEndpoint("fec0::1"), false, NetworkProfile::remote},
        ClassifyCase{"fd12:3456::1", addressEndpoint("fd12:3456::1"), false, NetworkProfile::local},
        ClassifyCase{"fc00::1", addressEndpoint("fc00::1"), false, NetworkProfile::local},
        ClassifyCase{"overlay fd7a:115c:a1e0::1", addressEndpoint("fd7a:115c:a1e0::1"), false,
                     NetworkProfile::remote},
        ClassifyCase{"fd7a:115c:a1e1::1 outside overlay", addressEndpoint("fd7a:115c:a1e1::1"), false,
                     NetworkProfile::local},
        ClassifyCase{"2001:db8::1", addressEndpoint("2001:db8::1"), false, NetworkProfile::remote},
        ClassifyCase{"mapped ::ffff:10.0.0.5", addressEndpoint("::ffff:10.0.0.5"), false, NetworkProfile::remote},
        ClassifyCase{":: unspecified", addressEndpoint("::"), false, NetworkProfile::remote},
        // Names: an address written as a name counts as that address.
        ClassifyCase{"name 10.0.0.5", nameEndpoint("10.0.0.5"), false, NetworkProfile::local},
        ClassifyCase{"name 8.8.8.8", nameEndpoint("8.8.8.8"), false, NetworkProfile::remote},
        ClassifyCase{"name fd7a:115c:a1e0::9", nameEndpoint("fd7a:115c:a1e0::9"), false, NetworkProfile::remote},
        ClassifyCase{"name ::1", nameEndpoint("::1"), false, NetworkProfile::local},
        ClassifyCase{"overlay name", nameEndpoint("studio.tail1234.ts.net"), false, NetworkProfile::remote},
        ClassifyCase{"overlay name mixed case", nameEndpoint("Studio.Tail1234.TS.Net"), false, NetworkProfile::remote},
        ClassifyCase{"overlay name root dot", nameEndpoint("studio.tail1234.ts.net."), false, NetworkProfile::remote},
        ClassifyCase{"overlay name two dots", nameEndpoint("studio.tail1234.ts.net.."), false, NetworkProfile::local},
        ClassifyCase{"suffix without its dot", nameEndpoint("studiots.net"), false, NetworkProfile::local},
        ClassifyCase{"plain name", nameEndpoint("studio"), false, NetworkProfile::local},
        ClassifyCase{"mdns name", nameEndpoint("studio.local"), false, NetworkProfile::local},
        ClassifyCase{"almost an address", nameEndpoint("10.0.0.256"), false, NetworkProfile::local},
        // Endpoints that are not a host and port, and none at all.
        ClassifyCase{"dns-sd service", Endpoint::service("Studio", "_pelmaris._tcp", "local."), false,
                     NetworkProfile::local},
        ClassifyCase{"dns-sd service over cellular", Endpoint::service("Studio", "_pelmaris._tcp", "local."), true,
                     NetworkProfile::remote},
        ClassifyCase{"no endpoint", std::nullopt, false, NetworkProfile::local},
        ClassifyCase{"no endpoint over cellular", std::nullopt, true, NetworkProfile::remote}),
    Testing::NamedByLabel());

TEST(NetworkProfile, CeilingsAndStoredForms) {
    EXPECT_EQ(maxBitrate(NetworkProfile::local), 20'000'000U);
    EXPECT_EQ(maxBitrate(NetworkProfile::remote), 6'000'000U);
    // The order is part of the check: local comes first.
    EXPECT_EQ(allNetworkProfiles, (std::array{NetworkProfile::local, NetworkProfile::remote}));
    EXPECT_EQ(networkProfileFromRaw("local"), NetworkProfile::local);
    EXPECT_EQ(networkProfileFromRaw("remote"), NetworkProfile::remote);
    // Stored names match exactly, including case. Unknown or empty text gives no profile instead
    // of a default, so the caller has to choose one.
    EXPECT_EQ(networkProfileFromRaw("Remote"), std::nullopt);
    EXPECT_EQ(networkProfileFromRaw(""), std::nullopt);
}

TEST(IPAddress, ParsesAddressesOnly) {
    EXPECT_EQ(IPAddress::parse("192.168.1.20")->text(), "192.168.1.20");
    EXPECT_EQ(IPAddress::parse("192.168.1.20")->family, IPAddress::Family::v4);
    // text() returns the canonical form, not what was typed: letters become lower case and the run
    // of zero groups shrinks to "::".
    EXPECT_EQ(IPAddress::parse("FE80:0:0::1")->text(), "fe80::1");
    EXPECT_EQ(IPAddress::parse("FE80:0:0::1")->family, IPAddress::Family::v6);
    // There is no trimming and no completion. Three-part IPv4, an octet above 255, a leading
    // space, a zone suffix and URL-style brackets all fail, so a caller must strip such extras
    // first.
    for (const char* notAnAddress : {"studio.local", "", "10.0.0", "10.0.0.256", " 10.0.0.5", "fe80::1%eth0", "[::1]"}) {
        EXPECT_EQ(IPAddress::parse(notAnAddress), std::nullopt) << notAnAddress;
    }
    // The explicit length of 10 covers the 8 characters of the address, a NUL and an x. A parser
    // that stopped at the NUL, as C string functions do, would accept this as 10.0.0.5.
    EXPECT_EQ(IPAddress::parse(std::string_view("10.0.0.5\0x", 10)), std::nullopt);
}
