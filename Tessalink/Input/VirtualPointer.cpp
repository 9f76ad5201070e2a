#include "Tessalink/Input/VirtualPointer.hpp"

#include <algorithm>
#include <cmath>

namespace Tessalink {

namespace {

// Written as "not greater than 0" so that -0.0 comes out as +0.0. Callers keep NaN away: it
// would land the pointer in the top-left corner.
double clamped(double value) {
    if (!(value > 0)) {
        return 0;
    }
    if (value > 1) {
        return 1;
    }
    return value;
}

}  // namespace

void VirtualPointer::move(Vector movement, Size screenSize, bool acceleration) {
    // A NaN or infinite size or movement (a view not laid out yet, a gesture recogniser gone
    // astray) has no meaningful target: ignoring the step keeps the pointer where the user left it.
    if (!std::isfinite(screenSize.width) || !std::isfinite(screenSize.height) || screenSize.width <= 0 ||
        screenSize.height <= 0 || !std::isfinite(movement.dx) || !std::isfinite(movement.dy)) {
        return;
    }
    double factor = 1;
    if (acceleration) {
        factor = std::min(1 + std::sqrt(movement.dx * movement.dx + movement.dy * movement.dy) / 25, 3.0);
    }
    position_.x = clamped(position_.x + factor * movement.dx / screenSize.width);
    position_.y = clamped(position_.y + factor * movement.dy / screenSize.height);
}

void VirtualPointer::set(Point point) {
    if (std::isnan(point.x) || std::isnan(point.y)) {
        return;
    }
    position_ = Point{clamped(point.x), clamped(point.y)};
}

}  // namespace Tessalink
