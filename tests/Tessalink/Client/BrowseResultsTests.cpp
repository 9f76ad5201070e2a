#include <gtest/gtest.h>

#include "Tessalink/Client/BrowseResults.hpp"

using namespace Tessalink;

namespace {

Endpoint::Service service(const std::string& name) { return {name, "_pelmaris._tcp", "local"}; }

DiscoveredHost host(const std::string& name, std::optional<std::string> hint, std::optional<std::uint8_t> version) {
    return {name, Endpoint{service(name)}, std::move(hint), version};
}

std::vector<std::string> names(const std::vector<DiscoveredHost>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) {
        out.push_back(h.name);
    }
    return out;
}

}  // namespace

TEST(BrowseResults, ListsAServiceOnceWhateverItWasSeenOn) {
    BrowseResults results;
    const auto studio = service("Studio");
    const auto txt = TxtRecord::fromStrings(std::vector<std::string>{"fp=aaaa", "pv=7"});
    // Seen on two interfaces, each over IPv4 and IPv6.
    const BrowseResults::Instance seen[] = {{2, 0}, {2, 1}, {3, 0}, {3, 1}};
    for (auto instance : seen) {
        EXPECT_TRUE(results.add(studio, instance));
    }
    EXPECT_FALSE(results.add(studio, {2, 0}));
    EXPECT_TRUE(results.hosts().empty()) << "listed before any instance was resolved";
    results.resolved(studio, {3, 1}, txt);
    for (auto instance : seen) {
        results.resolved(studio, instance, txt);
    }
    ASSERT_EQ(results.hosts().size(), 1U);
    EXPECT_EQ(results.hosts()[0], host("Studio", "aaaa", 7));
    // It stays while any instance remains.
    results.remove(studio, {2, 0});
    results.remove(studio, {2, 1});
    results.remove(studio, {3, 0});
    EXPECT_EQ(results.hosts().size(), 1U);
    results.remove(studio, {3, 1});
    EXPECT_TRUE(results.hosts().empty());
    // Removing what was never there is harmless.
    results.remove(studio, {3, 1});
    results.resolved(studio, {3, 1}, txt);
    EXPECT_TRUE(results.hosts().empty());
}

TEST(BrowseResults, KeepsTheNewestRecordAndSurvivesAFailedResolution) {
    BrowseResults results;
    const auto studio = service("Studio");
    results.add(studio, {2, 0});
    results.add(studio, {2, 1});
    results.resolved(studio, {2, 0}, std::nullopt);
    EXPECT_EQ(results.hosts()[0], host("Studio", std::nullopt, std::nullopt));  // listed without a record
    results.resolved(studio, {2, 1}, TxtRecord::fromStrings(std::vector<std::string>{"fp=aaaa", "pv=6"}));
    EXPECT_EQ(results.hosts()[0], host("Studio", "aaaa", 6));
    results.resolved(studio, {2, 0}, std::nullopt);  // a later failure does not hide the record
    EXPECT_EQ(results.hosts()[0], host("Studio", "aaaa", 6));
    // The host updated its record (a new version after an update).
    results.resolved(studio, {2, 1}, TxtRecord::fromStrings(std::vector<std::string>{"fp=aaaa", "pv=7"}));
    EXPECT_EQ(results.hosts()[0], host("Studio", "aaaa", 7));
}

TEST(BrowseResults, SortsInFileBrowserOrderAndKeepsEqualNamesTogether) {
    BrowseResults results;
    // Two raw names that clean to the same text, seen apart from each other.
    for (const char* raw : {"Mac 10", "Studio\tMac", "mac 2", "alpha", "Studio  Mac", "Beta"}) {
        results.add(service(raw), {1, 0});
        results.resolved(service(raw), {1, 0}, std::nullopt);
    }
    const auto hosts = results.hosts();
    EXPECT_EQ(names(hosts), (std::vector<std::string>{"alpha", "Beta", "mac 2", "Mac 10", "Studio Mac", "Studio Mac"}));
    // Equal names stay in the order they were first seen.
    EXPECT_EQ(hosts[4].endpoint, Endpoint::service("Studio\tMac", "_pelmaris._tcp", "local"));
    EXPECT_EQ(hosts[5].endpoint, Endpoint::service("Studio  Mac", "_pelmaris._tcp", "local"));
    results.clear();
    EXPECT_TRUE(results.hosts().empty());
}
