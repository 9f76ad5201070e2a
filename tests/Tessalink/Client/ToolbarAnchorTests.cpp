#include <limits>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "Tessalink/Client/ToolbarAnchor.hpp"
#include "tests/support/ParamName.hpp"

using namespace Tessalink;

namespace {

struct NearestCase {
    ToolbarPoint point;
    ToolbarSize size;
    ToolbarAnchor expected;
};

void PrintTo(const NearestCase& c, std::ostream* os) {
    *os << "(" << c.point.x << ", " << c.point.y << ") in " << c.size.width << " x " << c.size.height << " -> "
        << name(c.expected);
}

class NearestAnchor : public testing::TestWithParam<NearestCase> {};

// "at_500_0_in_1000_x_800": the point and the area, which together identify a case.
std::string caseName(const testing::TestParamInfo<NearestCase>& info) {
    const auto& c = info.param;
    return Testing::testNameFrom(
        fmt::format("at {} {} in {} x {}", c.point.x, c.point.y, c.size.width, c.size.height));
}

}  // namespace

TEST_P(NearestAnchor, PicksTheClosestAnchorOrTheEarlierOnATie) {
    const auto& c = GetParam();
    EXPECT_EQ(name(nearestToolbarAnchor(c.point, c.size)), name(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NearestAnchor,
    testing::Values(
        // Empty, negative and unusable areas settle at the bottom whatever the point.
        NearestCase{{0, 0}, {0, 800}, ToolbarAnchor::bottom},
        NearestCase{{0, 0}, {1000, 0}, ToolbarAnchor::bottom},
        NearestCase{{10, 10}, {-1000, 800}, ToolbarAnchor::bottom},
        NearestCase{{10, 10}, {1000, -1}, ToolbarAnchor::bottom},
        NearestCase{{10, 10}, {std::numeric_limits<double>::quiet_NaN(), 800}, ToolbarAnchor::bottom},
        // Points on the edges and near the corners.
        NearestCase{{500, 0}, {1000, 800}, ToolbarAnchor::top},
        NearestCase{{0, 400}, {1000, 800}, ToolbarAnchor::leading},
        NearestCase{{1000, 400}, {1000, 800}, ToolbarAnchor::trailing},
        NearestCase{{990, 790}, {1000, 800}, ToolbarAnchor::bottomTrailing},
        NearestCase{{10, 790}, {1000, 800}, ToolbarAnchor::bottomLeading},
        NearestCase{{990, 10}, {1000, 800}, ToolbarAnchor::topTrailing},
        NearestCase{{500, 780}, {1000, 800}, ToolbarAnchor::bottom},
        // The centre is as far from top as from bottom: the earlier one wins.
        NearestCase{{500, 400}, {1000, 800}, ToolbarAnchor::top},
        // In a square all four edge midpoints tie: top is first of them.
        NearestCase{{300, 300}, {600, 600}, ToolbarAnchor::top},
        // Distances are in points: in a wide, flat area this point is 412 pt from the top
        // midpoint and 600 pt from the leading one; in unit coordinates leading would win.
        NearestCase{{600, 100}, {2000, 200}, ToolbarAnchor::top},
        // Outside the area.
        NearestCase{{-50, -50}, {1000, 800}, ToolbarAnchor::topLeading},
        NearestCase{{2000, 5000}, {1000, 800}, ToolbarAnchor::bottomTrailing}),
    caseName);

TEST(ToolbarAnchor, ADragProjectsItsReleaseVelocity) {
    const ToolbarSize area{1000, 800};
    // (500, 400) + 0.35 s at (0, 1000) pt/s reaches (500, 750).
    EXPECT_EQ(targetToolbarAnchor({500, 400}, {0, 0}, {0, 1000}, area), ToolbarAnchor::bottom);
    // (500, 400) + 0.35 s at (-1000, 0) pt/s reaches (150, 400).
    EXPECT_EQ(targetToolbarAnchor({500, 400}, {0, 0}, {-1000, 0}, area), ToolbarAnchor::leading);
    // The translation counts as well: dragged to the right edge and released still.
    EXPECT_EQ(targetToolbarAnchor({500, 400}, {480, 0}, {0, 0}, area), ToolbarAnchor::trailing);
    // A fling can carry the toolbar across: dragged left, thrown right.
    EXPECT_EQ(targetToolbarAnchor({500, 400}, {-400, 0}, {3000, 0}, area), ToolbarAnchor::trailing);
}

TEST(ToolbarAnchor, TableOfPositionsAndRawNames) {
    struct Row {
        ToolbarAnchor anchor;
        const char* raw;
        ToolbarPoint unit;
        bool vertical;
    };
    const Row rows[] = {
        {ToolbarAnchor::topLeading, "topLeading", {0, 0}, false},
        {ToolbarAnchor::top, "top", {0.5, 0}, false},
        {ToolbarAnchor::topTrailing, "topTrailing", {1, 0}, false},
        {ToolbarAnchor::leading, "leading", {0, 0.5}, true},
        {ToolbarAnchor::trailing, "trailing", {1, 0.5}, true},
        {ToolbarAnchor::bottomLeading, "bottomLeading", {0, 1}, false},
        {ToolbarAnchor::bottom, "bottom", {0.5, 1}, false},
        {ToolbarAnchor::bottomTrailing, "bottomTrailing", {1, 1}, false},
    };
    ASSERT_EQ(std::size(rows), allToolbarAnchors.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(allToolbarAnchors[i], row.anchor);
        EXPECT_EQ(name(row.anchor), row.raw);
        EXPECT_EQ(toolbarAnchorFromRaw(row.raw), row.anchor);
        EXPECT_EQ(unitPoint(row.anchor), row.unit);
        EXPECT_EQ(isVertical(row.anchor), row.vertical);
    }
    for (const char* text : {"Top", "TOP", "top ", "", "centre", "bottomtrailing"}) {
        EXPECT_EQ(toolbarAnchorFromRaw(text), std::nullopt) << text;
    }
}
