#pragma once
// The eight resting places of the client's floating toolbar.
//
// Geometry is in points with the origin at the top leading corner and y growing downwards.
// Everything here is a pure function of its arguments; any thread may call it.

#include <array>
#include <optional>
#include <string_view>

namespace Tessalink {

enum class ToolbarAnchor {
    topLeading,
    top,
    topTrailing,
    leading,
    trailing,
    bottomLeading,
    bottom,
    bottomTrailing,
};

/// A point or a vector in the toolbar's coordinate space.
struct ToolbarPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ToolbarPoint&) const = default;
};

/// A size (width and height) or a velocity (points per second along each axis).
struct ToolbarSize {
    double width = 0;
    double height = 0;
    bool operator==(const ToolbarSize&) const = default;
};

/// Every anchor, in the order ties are broken in.
inline constexpr std::array<ToolbarAnchor, 8> allToolbarAnchors{
    ToolbarAnchor::topLeading, ToolbarAnchor::top,           ToolbarAnchor::topTrailing,
    ToolbarAnchor::leading,    ToolbarAnchor::trailing,      ToolbarAnchor::bottomLeading,
    ToolbarAnchor::bottom,     ToolbarAnchor::bottomTrailing,
};

/// How far ahead a release velocity is projected, in seconds.
inline constexpr double toolbarProjectionSeconds = 0.35;

/// The anchor's position in unit coordinates (0 to 1 on each axis).
ToolbarPoint unitPoint(ToolbarAnchor anchor);

/// True for the two anchors on the side edges, where the toolbar stands upright.
bool isVertical(ToolbarAnchor anchor);

/// The case name, which is also the stored form.
std::string_view name(ToolbarAnchor anchor);

/// The anchor whose case name is exactly `text` (letter case included), or absent.
std::optional<ToolbarAnchor> toolbarAnchorFromRaw(std::string_view text);

/// The anchor nearest to `point` in an area of `size`; `bottom` for an empty or negative area.
/// On a tie the anchor listed first wins.
ToolbarAnchor nearestToolbarAnchor(ToolbarPoint point, ToolbarSize size);

/// Where a drag should settle: the anchor nearest to the point the drag would reach
/// `toolbarProjectionSeconds` after release at `velocity`.
ToolbarAnchor targetToolbarAnchor(ToolbarPoint start, ToolbarSize translation, ToolbarSize velocity,
                                  ToolbarSize size);

}  // namespace Tessalink
