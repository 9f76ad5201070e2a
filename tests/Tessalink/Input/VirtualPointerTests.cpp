#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Input/VirtualPointer.hpp"

using namespace Tessalink;

namespace {

using Point = VirtualPointer::Point;
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

struct MoveCase {
    const char* name;
    Point from;
    VirtualPointer::Vector by;
    VirtualPointer::Size area;
    bool acceleration;
    Point expected;
};

}  // namespace

TEST(VirtualPointer, StartsInTheMiddle) {
    EXPECT_EQ(VirtualPointer().position(), (Point{0.5, 0.5}));
}

TEST(VirtualPointer, MovesRelativeToTheAreaWithOptionalAcceleration) {
    const std::vector<MoveCase> cases = {
        {"plain", {0.5, 0.5}, {100, 0}, {1000, 800}, false, {0.6, 0.5}},
        {"plain, both axes", {0.5, 0.5}, {-100, 80}, {1000, 800}, false, {0.4, 0.6}},
        {"full width crosses the display", {0, 0.5}, {1000, 0}, {1000, 800}, false, {1, 0.5}},
        {"accelerated length 100 is capped at 3", {0.5, 0.5}, {100, 0}, {1000, 800}, true, {0.8, 0.5}},
        {"accelerated length 50 reaches 3", {0.5, 0.5}, {30, 40}, {1000, 1000}, true, {0.59, 0.62}},
        {"accelerated length 25 doubles", {0.5, 0.5}, {15, 20}, {1000, 1000}, true, {0.53, 0.54}},
        {"accelerated length 10 is 1.4", {0.5, 0.5}, {6, 8}, {1000, 1000}, true, {0.5084, 0.5112}},
        {"no movement", {0.25, 0.75}, {0, 0}, {1000, 800}, true, {0.25, 0.75}},
        {"stops at the right edge", {0.95, 0.5}, {200, 0}, {1000, 800}, false, {1, 0.5}},
        {"stops at the left and top edges", {0.05, 0.1}, {-200, -400}, {1000, 800}, false, {0, 0}},
        {"zero width", {0.3, 0.3}, {100, 100}, {0, 800}, false, {0.3, 0.3}},
        {"negative height", {0.3, 0.3}, {100, 100}, {1000, -800}, false, {0.3, 0.3}},
        // Non-finite inputs must not move the pointer anywhere, least of all to a corner.
        {"NaN width", {0.3, 0.7}, {100, 100}, {notANumber, 800}, false, {0.3, 0.7}},
        {"NaN height", {0.3, 0.7}, {100, 100}, {1000, notANumber}, true, {0.3, 0.7}},
        {"infinite width", {0.3, 0.7}, {100, 100}, {infinity, 800}, false, {0.3, 0.7}},
        {"NaN movement", {0.3, 0.7}, {notANumber, 10}, {1000, 800}, true, {0.3, 0.7}},
        {"infinite movement", {0.3, 0.7}, {10, -infinity}, {1000, 800}, false, {0.3, 0.7}},
    };
    for (const MoveCase& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualPointer pointer(c.from);
        pointer.move(c.by, c.area, c.acceleration);
        EXPECT_DOUBLE_EQ(pointer.position().x, c.expected.x);
        EXPECT_DOUBLE_EQ(pointer.position().y, c.expected.y);
    }
}

TEST(VirtualPointer, NonFiniteStepsDoNotDisturbLaterMovement) {
    VirtualPointer pointer(Point{0.5, 0.5});
    pointer.move({notANumber, notANumber}, {1000, 800}, true);
    pointer.move({100, 100}, {notANumber, notANumber}, true);
    pointer.move({100, 80}, {1000, 800}, false);
    EXPECT_DOUBLE_EQ(pointer.position().x, 0.6);
    EXPECT_DOUBLE_EQ(pointer.position().y, 0.6);
}

TEST(VirtualPointer, SetClampsEachCoordinate) {
    struct Case {
        Point to;
        Point expected;
    };
    for (const Case& c : std::vector<Case>{{{0.2, 0.9}, {0.2, 0.9}},
                                           {{1.5, -0.2}, {1, 0}},
                                           {{0, 1}, {0, 1}},
                                           {{infinity, -infinity}, {1, 0}},
                                           {{notANumber, 0.3}, {0.5, 0.5}},
                                           {{0.3, notANumber}, {0.5, 0.5}}}) {
        SCOPED_TRACE(testing::Message() << c.to.x << ", " << c.to.y);
        VirtualPointer pointer;
        pointer.set(c.to);
        EXPECT_EQ(pointer.position(), c.expected);
    }
}

TEST(VirtualPointer, ClampedNegativeZeroIsPositive) {
    VirtualPointer pointer;
    pointer.set(Point{-0.0, -0.0});
    EXPECT_FALSE(std::signbit(pointer.position().x));
    EXPECT_FALSE(std::signbit(pointer.position().y));
}
