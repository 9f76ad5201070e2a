/*
 * Checks SavedMacs, the list of remembered hosts keyed by fingerprint, through its public calls.
 * The small builders make hosts from one-byte seeds, and the tests pass those through sorting,
 * connection recording, renaming, removal and reconciling with paired devices, then compare the
 * resulting order or entries. Later tests cover lookups built on the list (impersonation by name,
 * preferred route), then the JSON form in both directions, including which input is refused and
 * how the error names the faulty field. Each test builds its own list, so none depends on another
 * having run.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Tessalink/Client/SavedMacs.hpp"

using namespace Tessalink;

namespace {

// 2026-01-01 in seconds since 2001; "yesterday" and the like are offsets from it.
constexpr double today = 788'918'400;
constexpr double day = 86'400;

// The seed fills all 32 bytes, so different seeds give different hosts and equal seeds the same
// one. Seed 9 is used in these tests as a host that is not in the list.
Fingerprint fp(std::uint8_t seed) { return Fingerprint{Bytes(32, seed)}; }

// The date comes before the custom name here, the reverse of SavedMac's own constructor, because
// most cases need only a date. Both default to absent, which means a host that has not connected
// and has no name of its own. Routes start empty; tests that need some add them through
// recordConnection or build the SavedMac directly.
SavedMac mac(std::uint8_t seed, std::string hostName, std::optional<double> lastConnected = std::nullopt,
             std::optional<std::string> customName = std::nullopt) {
    return SavedMac(fp(seed), std::move(hostName), std::move(customName), {}, lastConnected);
}

// Reads display names in list order without sorting them, so a comparison checks the order
// SavedMacs itself holds. A custom name shows up in place of the host name.
std::vector<std::string> order(const SavedMacs& saved) {
    std::vector<std::string> names;
    for (const auto& m : saved.macs()) {
        names.push_back(m.displayName());
    }
    return names;
}

// The seed must belong to a saved host, since the looked-up pointer is dereferenced straight away.
// The ids come back in stored order, which the tests expect to be most recently used first.
std::vector<std::string> routeIds(const SavedMacs& saved, std::uint8_t seed) {
    std::vector<std::string> ids;
    for (const auto& r : saved[fp(seed)]->routes) {
        ids.push_back(r.id());
    }
    return ids;
}

// Writes and reads back in one step. The error texts are only evaluated when the expectation
// fails, so asking for error() on a good result does not happen.
SavedMacs roundTrip(const SavedMacs& saved) {
    auto text = saved.toJson();
    EXPECT_TRUE(text.has_value()) << text.error().toString();
    auto back = SavedMacs::fromJson(*text);
    EXPECT_TRUE(back.has_value()) << back.error().toString();
    return *back;
}

}  // namespace

namespace Tessalink {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in SavedMac's own namespace
// and not in the anonymous one above. It makes a failed comparison show a name and short
// fingerprint.
void PrintTo(const SavedMac& m, std::ostream* os) { *os << m.displayName() << " (" << m.fingerprint().shortHex() << ")"; }
}  // namespace Tessalink

// The constructor alone must produce the order: dated hosts first, newest to oldest, then undated
// ones by display name. Names compare without regard to case and with digit runs as numbers, so
// "Mac 2" precedes "Mac 10" although '1' sorts before '2' as a character. Ties keep the order
// given, which is why the tied rows are listed in an order that a tie-break by name or spelling
// would change.
TEST(SavedMacs, SortOrder) {
    struct Case {
        const char* label;
        std::vector<SavedMac> given;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"connected before never connected", {mac(1, "B"), mac(2, "Z", today - day)}, {"Z", "B"}},
        {"latest connection first", {mac(1, "Old", today - 2 * day), mac(2, "New", today), mac(3, "Mid", today - day)},
         {"New", "Mid", "Old"}},
        {"never connected by name, numbers by value", {mac(1, "Mac 10"), mac(2, "Mac 2"), mac(3, "alpha")},
         {"alpha", "Mac 2", "Mac 10"}},
        {"custom name takes part instead of host name",
         {mac(1, "Aardvark", std::nullopt, "Zebra"), mac(2, "Middle")}, {"Middle", "Zebra"}},
        {"equal dates keep their order", {mac(1, "Z", today), mac(2, "A", today), mac(3, "M", today)}, {"Z", "A", "M"}},
        {"equal names keep their order", {mac(1, "studio"), mac(2, "Studio"), mac(3, "STUDIO")},
         {"studio", "Studio", "STUDIO"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order(SavedMacs(c.given)), c.expected) << c.label;
    }
}

// One stable sort is not enough: each mutation may sort again, and any of them could swap First
// and Second, which share a date.
TEST(SavedMacs, EqualDatesKeepTheirOrderThroughEverySort) {
    SavedMacs saved({mac(1, "First", today), mac(2, "Second", today), mac(3, "Never")});
    saved.rename(fp(3), "Renamed");      // sorts
    saved.recordConnection(fp(4), "Older", std::nullopt, today - day);  // sorts
    // All four hosts are still paired, so nothing is removed or added. The paired name "x" must
    // not replace the saved names either, as the expected order below shows.
    saved.reconcile(std::vector<PairedDevice>{{fp(1), "x", 0}, {fp(2), "x", 0}, {fp(3), "x", 0}, {fp(4), "x", 0}});
    EXPECT_EQ(order(saved), (std::vector<std::string>{"First", "Second", "Older", "Renamed"}));
}

// Follows one host through a chain of connections, so each expectation builds on the routes left
// by the steps before. A route is identified by its lower-cased address plus port; the spelling
// and time are those of the latest use.
TEST(SavedMacs, RecordingConnectionsKeepsTheRoutesFreshAndBounded) {
    SavedMacs saved;
    saved.recordConnection(fp(1), "Studio", std::pair{std::string("studio.local"), std::uint16_t{51920}}, today);
    // The same address in other letters on the same port replaces the route, new spelling first.
    saved.recordConnection(fp(1), "Studio", std::pair{std::string("STUDIO.local"), std::uint16_t{51920}}, today + 1);
    // ASSERT rather than EXPECT, because the next lines index routes[0] and must not run on an
    // empty list.
    ASSERT_EQ(saved[fp(1)]->routes.size(), 1U);
    EXPECT_EQ(saved[fp(1)]->routes[0], (SavedMac::Route{"STUDIO.local", 51920, today + 1}));
    EXPECT_EQ(saved[fp(1)]->routes[0].id(), "studio.local:51920");
    // Another port is another route.
    saved.recordConnection(fp(1), "Studio", std::pair{std::string("studio.local"), std::uint16_t{51921}}, today + 2);
    EXPECT_EQ(routeIds(saved, 1), (std::vector<std::string>{"studio.local:51921", "studio.local:51920"}));
    // Up to five distinct routes; a sixth drops the least recently used.
    for (int i = 0; i < 4; ++i) {
        saved.recordConnection(fp(1), "Studio", std::pair{"10.0.0." + std::to_string(i), std::uint16_t{51920}},
                               today + 3 + i);
    }
    EXPECT_EQ(routeIds(saved, 1), (std::vector<std::string>{"10.0.0.3:51920", "10.0.0.2:51920", "10.0.0.1:51920",
                                                             "10.0.0.0:51920", "studio.local:51921"}));
    // Using an older route again moves it to the front without dropping anything.
    saved.recordConnection(fp(1), "Studio", std::pair{std::string("10.0.0.0"), std::uint16_t{51920}}, today + 10);
    EXPECT_EQ(routeIds(saved, 1), (std::vector<std::string>{"10.0.0.0:51920", "10.0.0.3:51920", "10.0.0.2:51920",
                                                             "10.0.0.1:51920", "studio.local:51921"}));
    // A connection without an address keeps the routes, renames and re-dates the host.
    saved.recordConnection(fp(1), "Studio Renamed", std::nullopt, today + 20);
    // Still five, so a connection without an address neither adds a route nor counts as a use of
    // an old one.
    EXPECT_EQ(saved[fp(1)]->routes.size(), 5U);
    EXPECT_EQ(saved[fp(1)]->hostName, "Studio Renamed");
    EXPECT_EQ(saved[fp(1)]->lastConnected, today + 20);
    // An unknown host without an address gets an entry with no routes.
    saved.recordConnection(fp(2), "Den", std::nullopt, today + 30);
    EXPECT_EQ(*saved[fp(2)], SavedMac(fp(2), "Den", std::nullopt, {}, today + 30));
    // Den was dated today + 30 and Studio Renamed today + 20, so recording a connection also puts
    // the newest host first.
    EXPECT_EQ(order(saved), (std::vector<std::string>{"Den", "Studio Renamed"}));
}

// The whole call is ignored, not just the date: the known host keeps its old name and gains no
// route, and the unknown host is not added. Otherwise a single bad time would enter the list and
// make toJson refuse all of it, which the last check guards against.
TEST(SavedMacs, ANonFiniteTimeIsNotRecorded) {
    SavedMacs saved({mac(1, "Studio", today)});
    const auto before = saved;
    saved.recordConnection(fp(1), "Other", std::pair{std::string("a"), std::uint16_t{1}},
                           std::numeric_limits<double>::quiet_NaN());
    saved.recordConnection(fp(2), "New", std::nullopt, std::numeric_limits<double>::infinity());
    EXPECT_EQ(saved, before);
    EXPECT_TRUE(saved.toJson().has_value());
}

// Surrounding whitespace is cut and inner spaces stay. A name of whitespace alone becomes no
// custom name, the same as passing nullopt, so the host name shows again. Each change also
// re-sorts: "Big Mac" goes before "Den", but once cleared the host is "Studio" and goes after it.
TEST(SavedMacs, RenameTrimsAndClears) {
    SavedMacs saved({mac(1, "Studio"), mac(2, "Den")});
    saved.rename(fp(1), "  Big Mac \n");
    EXPECT_EQ(saved[fp(1)]->customName, "Big Mac");
    EXPECT_EQ(order(saved), (std::vector<std::string>{"Big Mac", "Den"}));
    saved.rename(fp(1), " \t\n ");
    EXPECT_EQ(saved[fp(1)]->customName, std::nullopt);
    saved.rename(fp(1), "Zed");
    saved.rename(fp(1), std::nullopt);
    EXPECT_EQ(saved[fp(1)]->customName, std::nullopt);
    EXPECT_EQ(order(saved), (std::vector<std::string>{"Den", "Studio"}));

    const auto before = saved;
    // Renaming a host that is not in the list must not create an entry for it.
    saved.rename(fp(9), "Ghost");
    EXPECT_EQ(saved, before);
}

// The list is read from JSON because the constructor would sort it, and a sorted list could not
// show whether remove sorts again.
TEST(SavedMacs, RemoveKeepsTheOthersInPlace) {
    // Deliberately out of sort order (as read from storage): removal must not re-sort.
    auto saved = *SavedMacs::fromJson(R"({"macs":[)"
                                 R"({"fingerprint":{"bytes":"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM="},"hostName":"Z","routes":[]},)"
                                 R"({"fingerprint":{"bytes":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},"hostName":"A","routes":[]},)"
                                 R"({"fingerprint":{"bytes":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="},"hostName":"M","routes":[]}]})");
    EXPECT_EQ(order(saved), (std::vector<std::string>{"Z", "A", "M"}));
    // Removing an unknown fingerprint leaves the list as it was.
    saved.remove(fp(9));
    EXPECT_EQ(order(saved), (std::vector<std::string>{"Z", "A", "M"}));
    saved.remove(fp(1));
    EXPECT_EQ(order(saved), (std::vector<std::string>{"Z", "M"}));
}

// After reconcile the list holds exactly the paired devices. The return value names the hosts that
// were dropped, in the order they had in the list, and does not mention the added ones.
TEST(SavedMacs, ReconcileFollowsTheTrustStore) {
    // Builds a fresh list for each block, since reconcile changes it. Host 1 gets a route and a
    // custom name so that losing either would be noticed.
    auto full = [] {
        SavedMacs saved({mac(1, "One", today), mac(2, "Two", today - day), mac(3, "Three")});
        saved.recordConnection(fp(1), "One", std::pair{std::string("10.0.0.1"), std::uint16_t{51920}}, today);
        saved.rename(fp(1), "Mine");
        return saved;
    };
    {
        auto saved = full();
        // No paired devices means every saved host goes, not that there is nothing to do.
        EXPECT_EQ(saved.reconcile({}), (std::vector<Fingerprint>{fp(1), fp(2), fp(3)}));
        EXPECT_TRUE(saved.macs().empty());
    }
    {
        // A known device keeps everything (its paired name does not overwrite), a new one is
        // added once even when listed twice, and the unpaired one goes.
        auto saved = full();
        // A copy, not a pointer into the list, so the comparison below is against the state before
        // reconcile.
        const auto one = *saved[fp(1)];
        const std::vector<PairedDevice> paired{{fp(4), "Four", 1}, {fp(1), "Paired Name", 1}, {fp(4), "Four again", 2},
                                               {fp(3), "Three", 1}};
        EXPECT_EQ(saved.reconcile(paired), std::vector<Fingerprint>{fp(2)});
        EXPECT_EQ(*saved[fp(1)], one);
        EXPECT_EQ(*saved[fp(4)], SavedMac(fp(4), "Four"));
        // Mine leads because it alone still has a date; Four and Three have none and follow by
        // name. The new host is therefore sorted in, not appended.
        EXPECT_EQ(order(saved), (std::vector<std::string>{"Mine", "Four", "Three"}));
    }
}

// A name matching a saved host's host name or display name is reported unless the hint equals that
// host's short hex. A missing hint counts as a mismatch. The whole name and the whole hint must
// match: "Studio Mac" does not match "Studio", and an extra X at the end of a hint makes it a
// different one.
TEST(SavedMacs, ImpersonationByName) {
    SavedMacs saved({mac(1, "Studio", today, "Big Mac"), mac(2, "Den")});
    const auto studioHint = fp(1).shortHex();
    struct Case {
        const char* name;
        std::optional<std::string> hint;
        std::optional<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"Studio", studioHint, std::nullopt},  // the real host
        {"Studio", std::nullopt, 1},           // no hint at all
        {"Studio", "ffffffffffffffff", 1},     // another host's hint
        {"Studio", "0101010101010101X", 1},
        {"studio", "FFFF", 1},                 // name compared ignoring case
        {"BIG MAC", std::nullopt, 1},          // the display name counts too
        {"Big Mac", studioHint, std::nullopt},
        {"Studio Mac", std::nullopt, std::nullopt},
        {"den", "aaaa", 2},
    };
    for (const auto& c : cases) {
        // The view borrows from c.hint, which outlives the call. An absent hint stays absent
        // instead of becoming an empty string.
        std::optional<std::string_view> hint;
        if (c.hint) {
            hint = *c.hint;
        }
        const auto found = saved.impersonated(c.name, hint);
        // Both sides are reduced to an optional fingerprint, so one comparison covers "nobody" as
        // well as "the wrong host".
        EXPECT_EQ(found ? std::optional(found->fingerprint()) : std::nullopt,
                  c.expected ? std::optional(fp(*c.expected)) : std::nullopt)
            << c.name << " / " << c.hint.value_or("(no hint)");
    }
    // The hint is compared exactly: the saved host's hint in upper case is another hint.
    SavedMacs lettered({SavedMac(Fingerprint{Bytes(32, 0xab)}, "Studio")});
    // Byte 0xab is used because its hex digits are letters. The seeds above give digits only,
    // which upper-casing would leave unchanged.
    std::string letteredUpper = Fingerprint{Bytes(32, 0xab)}.shortHex();
    for (auto& ch : letteredUpper) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_TRUE(lettered.impersonated("Studio", letteredUpper).has_value());
    EXPECT_FALSE(lettered.impersonated("Studio", Fingerprint{Bytes(32, 0xab)}.shortHex()).has_value());
}

// The flag wins over everything saved: when true the answer is Nearby, even for an unknown host.
// When false it is the most recently used address, here port 51921 from today + 1, and nullopt if
// the host has no routes or is not in the list.
TEST(SavedMacs, PreferredRoute) {
    SavedMacs saved({mac(2, "No Routes", today)});
    saved.recordConnection(fp(1), "Studio", std::pair{std::string("10.0.0.1"), std::uint16_t{51920}}, today);
    saved.recordConnection(fp(1), "Studio", std::pair{std::string("studio.ts.net"), std::uint16_t{51921}}, today + 1);
    const SavedMacRoute nearby{SavedMacRoute::Nearby{}};
    EXPECT_EQ(saved.preferredRoute(fp(1), true), nearby);
    EXPECT_EQ(saved.preferredRoute(fp(9), true), nearby);
    EXPECT_EQ(saved.preferredRoute(fp(1), false), (SavedMacRoute{SavedMacRoute::Address{"studio.ts.net", 51921}}));
    EXPECT_EQ(saved.preferredRoute(fp(2), false), std::nullopt);
    EXPECT_EQ(saved.preferredRoute(fp(9), false), std::nullopt);
}

// Only a host and port endpoint yields an address that can be saved; a service endpoint yields
// nullopt. Host names keep the letters as typed.
TEST(SavedMacs, TypedAddressOfEndpoints) {
    using Result = std::optional<std::pair<std::string, std::uint16_t>>;
    EXPECT_EQ(SavedMac::Route::typedAddress(Endpoint::hostPort("Studio.local", 51920)),
              (Result{{"Studio.local", 51920}}));
    EXPECT_EQ(SavedMac::Route::typedAddress(Endpoint::hostPort("192.168.1.20", 1)), (Result{{"192.168.1.20", 1}}));
    // Addresses in their usual spelling, so one address makes one route.
    EXPECT_EQ(SavedMac::Route::typedAddress(Endpoint::hostPort("FE80:0::0:1", 2)), (Result{{"fe80::1", 2}}));
    EXPECT_EQ(SavedMac::Route::typedAddress(Endpoint::service("Studio", "_pelmaris._tcp", "local")), std::nullopt);
}

// Pins the text byte for byte: key order, no whitespace, and absent optional fields left out
// instead of written as null. The times 1.5 and 2.25 are exact in binary, so their decimal form
// leaves no room for rounding.
TEST(SavedMacs, StoredFormIsExact) {
    SavedMacs saved({SavedMac(fp(1), "Studio \"Mac\"", "Mine", {{"10.0.0.1", 51920, 1.5}}, 2.25), mac(2, "Den")});
    const std::string a = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    const std::string b = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
    EXPECT_EQ(*saved.toJson(),
              R"({"macs":[{"fingerprint":{"bytes":")" + a +
                  R"("},"hostName":"Studio \"Mac\"","customName":"Mine","routes":[{"address":"10.0.0.1","port":51920,"lastUsed":1.5}],"lastConnected":2.25},)"
                  R"({"fingerprint":{"bytes":")" + b + R"("},"hostName":"Den","routes":[]}]})");
    // An empty list still writes the macs key, which reading requires.
    EXPECT_EQ(*SavedMacs().toJson(), R"({"macs":[]})");
}

// Compares whole lists, so any field lost or rounded on the way shows. The values sit at the
// edges: ports 0 and 65535, a negative time, very small and very large doubles, empty strings, an
// empty fingerprint, non-ASCII text, and a date of 0.0, which must not turn into "never
// connected".
TEST(SavedMacs, RoundTripsEveryField) {
    const SavedMac full(fp(1), "Studio", "Big Mac",
                        {{"studio.local", 51920, today}, {"fe80::1", 1, today - 0.125}, {"10.0.0.1", 65535, -1e9}},
                        today + 0.5);
    const SavedMacs cases[] = {
        SavedMacs(),
        SavedMacs({full}),
        SavedMacs({mac(2, "Never"), mac(3, "Zero time", 0.0), full, SavedMac(Fingerprint{Bytes{}}, "", "")}),
        SavedMacs({SavedMac(fp(4), "Ünïcödé ☕ 🖥", "名前", {{"Ünïcödé.local", 0, 1e-300}}, 1e300)}),
    };
    for (const auto& saved : cases) {
        EXPECT_EQ(roundTrip(saved), saved) << *saved.toJson();
    }
}

// Keys may come in any order, whole numbers are accepted as times, and a null customName reads as
// absent.
TEST(SavedMacs, ReadingTakesTheListAsStoredAndIgnoresUnknownKeys) {
    const auto text = R"({"version":3,"macs":[)"
                      R"({"lastConnected":5,"routes":[{"port":1,"lastUsed":2,"address":"a","via":"x"}],"hostName":"Z","fingerprint":{"bytes":"AAE=","extra":1},"customName":null,"tag":[]},)"
                      R"({"fingerprint":{"bytes":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},"hostName":"A","routes":[],"lastConnected":9},)"
                      R"({"fingerprint":{"bytes":"AAE="},"hostName":"Duplicate","routes":[]}]})";
    auto saved = SavedMacs::fromJson(text);
    ASSERT_TRUE(saved.has_value()) << saved.error().toString();
    // Not re-sorted, duplicates kept, short fingerprints accepted; the first duplicate answers.
    EXPECT_EQ(order(*saved), (std::vector<std::string>{"Z", "A", "Duplicate"}));
    const Fingerprint shortOne{Bytes{0, 1}};
    // Lookup gives nullptr for a host it does not find, so this has to stop the test before the
    // dereference below.
    ASSERT_NE((*saved)[shortOne], nullptr);
    EXPECT_EQ(*(*saved)[shortOne],
              (SavedMac(Fingerprint{Bytes{0, 1}}, "Z", std::nullopt, {{"a", 1, 2}}, 5)));
}

// One bad entry refuses the whole text instead of yielding a shorter list. Each row is meant to
// break one thing only, so a check that goes missing shows up under its own label.
TEST(SavedMacs, BadStoredTextIsRefusedWhole) {
    // A short fingerprint is accepted when reading, as the test above shows, so the rows that use
    // this one fail for their own fault.
    const std::string fpA = R"("fingerprint":{"bytes":"AAE="})";
    const std::pair<const char*, std::string> cases[] = {
        {"not json", "{\"macs\": ["},
        {"empty", ""},
        {"not an object", "[]"},
        {"no macs", "{}"},
        {"macs not a list", R"({"macs":{}})"},
        {"entry not an object", R"({"macs":[1]})"},
        {"no fingerprint", R"({"macs":[{"hostName":"A","routes":[]}]})"},
        {"fingerprint not base64", R"({"macs":[{"fingerprint":{"bytes":"!!"},"hostName":"A","routes":[]}]})"},
        {"fingerprint bytes missing", R"({"macs":[{"fingerprint":{},"hostName":"A","routes":[]}]})"},
        {"fingerprint a string", R"({"macs":[{"fingerprint":"AAE=","hostName":"A","routes":[]}]})"},
        {"no hostName", R"({"macs":[{)" + fpA + R"(,"routes":[]}]})"},
        {"hostName a number", R"({"macs":[{)" + fpA + R"(,"hostName":1,"routes":[]}]})"},
        {"no routes", R"({"macs":[{)" + fpA + R"(,"hostName":"A"}]})"},
        {"customName a number", R"({"macs":[{)" + fpA + R"(,"hostName":"A","customName":1,"routes":[]}]})"},
        {"lastConnected a string", R"({"macs":[{)" + fpA + R"(,"hostName":"A","routes":[],"lastConnected":"today"}]})"},
        {"lastConnected overflows", R"({"macs":[{)" + fpA + R"(,"hostName":"A","routes":[],"lastConnected":1e999}]})"},
        {"route without port", R"({"macs":[{)" + fpA + R"(,"hostName":"A","routes":[{"address":"a","lastUsed":1}]}]})"},
        {"port too large", R"({"macs":[{)" + fpA + R"(,"hostName":"A","routes":[{"address":"a","port":65536,"lastUsed":1}]}]})"},
        {"port negative", R"({"macs":[{)" + fpA + R"(,"hostName":"A","routes":[{"address":"a","port":-1,"lastUsed":1}]}]})"},
        {"port fractional", R"({"macs":[{)" + fpA + R"(,"hostName":"A","routes":[{"address":"a","port":80.5,"lastUsed":1}]}]})"},
        {"lastUsed missing", R"({"macs":[{)" + fpA + R"(,"hostName":"A","routes":[{"address":"a","port":1}]}]})"},
        {"address null", R"({"macs":[{)" + fpA + R"(,"hostName":"A","routes":[{"address":null,"port":1,"lastUsed":1}]}]})"},
        {"invalid UTF-8", std::string(R"({"macs":[{)") + fpA + ",\"hostName\":\"\xff\",\"routes\":[]}]}"},
        {"trailing garbage", R"({"macs":[]} x)"},
    };
    for (const auto& [label, text] : cases) {
        auto read = SavedMacs::fromJson(text);
        // ASSERT, because error() may only be read once the result is known to hold one.
        ASSERT_FALSE(read.has_value()) << label;
        EXPECT_TRUE(std::holds_alternative<SavedMacsError::Undecodable>(read.error().value)) << label;
        EXPECT_FALSE(read.error().toString().empty()) << label;
    }
    // The description says where the fault lies.
    EXPECT_EQ(SavedMacs::fromJson(R"({"macs":[{)" + fpA + R"(,"hostName":"A","routes":[{"address":"a","port":70000,"lastUsed":1}]}]})")
                  .error()
                  .toString(),
              R"(undecodable("macs[0].routes[0].port is not a port number"))");
}

// The constructor takes non-finite times as they are, and toJson is where they are refused, with
// the path of the field in the error.
TEST(SavedMacs, RefusesToWriteWhatWouldNotReadBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SavedMacs badRoute({SavedMac(fp(1), "A", std::nullopt, {{"a", 1, nan}}, today)});
    EXPECT_EQ(badRoute.toJson().error().toString(), R"(unencodable("macs[0].routes[0].lastUsed is not finite"))");
    // The bad host is given second but reported as macs[0]: infinity sorts as the latest date,
    // ahead of today, and the path counts positions in the sorted list.
    SavedMacs badDate({mac(2, "B", today), SavedMac(fp(1), "A", std::nullopt, {}, std::numeric_limits<double>::infinity())});
    EXPECT_EQ(badDate.toJson().error().toString(), R"(unencodable("macs[0].lastConnected is not finite"))");
    // A NaN handed in still sorts somewhere definite instead of breaking the order.
    SavedMacs mixed({mac(1, "Nan", nan), mac(2, "Today", today), mac(3, "Never")});
    // NaN compares false with everything, so using it directly in a date comparison would give the
    // sort an inconsistent order. Here it ranks below real dates but above hosts with no date.
    EXPECT_EQ(order(mixed), (std::vector<std::string>{"Today", "Nan", "Never"}));
}
