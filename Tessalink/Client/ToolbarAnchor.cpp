#include "Tessalink/Client/ToolbarAnchor.hpp"

namespace Tessalink {

ToolbarPoint unitPoint(ToolbarAnchor anchor) {
    switch (anchor) {
        case ToolbarAnchor::topLeading: return {0, 0};
        case ToolbarAnchor::top: return {0.5, 0};
        case ToolbarAnchor::topTrailing: return {1, 0};
        case ToolbarAnchor::leading: return {0, 0.5};
        case ToolbarAnchor::trailing: return {1, 0.5};
        case ToolbarAnchor::bottomLeading: return {0, 1};
        case ToolbarAnchor::bottom: return {0.5, 1};
        case ToolbarAnchor::bottomTrailing: return {1, 1};
    }
    return {0.5, 1};
}

bool isVertical(ToolbarAnchor anchor) {
    return anchor == ToolbarAnchor::leading || anchor == ToolbarAnchor::trailing;
}

std::string_view name(ToolbarAnchor anchor) {
    switch (anchor) {
        case ToolbarAnchor::topLeading: return "topLeading";
        case ToolbarAnchor::top: return "top";
        case ToolbarAnchor::topTrailing: return "topTrailing";
        case ToolbarAnchor::leading: return "leading";
        case ToolbarAnchor::trailing: return "trailing";
        case ToolbarAnchor::bottomLeading: return "bottomLeading";
        case ToolbarAnchor::bottom: return "bottom";
        case ToolbarAnchor::bottomTrailing: return "bottomTrailing";
    }
    return "bottom";
}

std::optional<ToolbarAnchor> toolbarAnchorFromRaw(std::string_view text) {
    for (auto anchor : allToolbarAnchors) {
        if (name(anchor) == text) {
            return anchor;
        }
    }
    return std::nullopt;
}

namespace {

// The distance is measured in points, not unit coordinates, so a wide area does not favour
// the side anchors. The arithmetic follows the unit-coordinate form on purpose: rewriting it
// as (x - ux * width) rounds differently and can move a tie.
double squaredDistance(ToolbarPoint point, ToolbarSize size, ToolbarAnchor anchor) {
    const auto u = unitPoint(anchor);
    const double dx = (point.x / size.width - u.x) * size.width;
    const double dy = (point.y / size.height - u.y) * size.height;
    return dx * dx + dy * dy;
}

}  // namespace

ToolbarAnchor nearestToolbarAnchor(ToolbarPoint point, ToolbarSize size) {
    // Written as "not greater" so a NaN size also lands here.
    if (!(size.width > 0) || !(size.height > 0)) {
        return ToolbarAnchor::bottom;
    }
    ToolbarAnchor best = ToolbarAnchor::topLeading;
    for (auto candidate : allToolbarAnchors) {
        if (squaredDistance(point, size, candidate) < squaredDistance(point, size, best)) {
            best = candidate;
        }
    }
    return best;
}

ToolbarAnchor targetToolbarAnchor(ToolbarPoint start, ToolbarSize translation, ToolbarSize velocity,
                                  ToolbarSize size) {
    const ToolbarPoint projected{
        start.x + translation.width + velocity.width * toolbarProjectionSeconds,
        start.y + translation.height + velocity.height * toolbarProjectionSeconds,
    };
    return nearestToolbarAnchor(projected, size);
}

}  // namespace Tessalink
