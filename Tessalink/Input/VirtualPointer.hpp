#pragma once
// The client's pointer on the host display, moved by relative finger movement.

namespace Tessalink {

/// A pointer position normalised to the host display: 0 to 1 on each axis, (0, 0) the top-left
/// corner, the form of `PointerEvent`. A plain value; the owner serialises its calls.
class VirtualPointer {
public:
    struct Point {
        double x = 0;
        double y = 0;
        bool operator==(const Point&) const = default;
    };
    /// A finger movement in screen points.
    struct Vector {
        double dx = 0;
        double dy = 0;
    };
    /// The area the finger moves on, in screen points.
    struct Size {
        double width = 0;
        double height = 0;
    };

    /// Starts in the middle of the display.
    VirtualPointer() = default;
    /// Starts at `position`, clamped as by `set`.
    explicit VirtualPointer(Point position) { set(position); }

    /// Moves by `movement` on an area of `screenSize`: moving by the area's full width without
    /// acceleration crosses the whole display. With acceleration a step moves up to three times
    /// as far (from 50 points in one step). An empty or non-finite area, or a non-finite
    /// movement, leaves the pointer where it is.
    void move(Vector movement, Size screenSize, bool acceleration);
    /// Places the pointer at `point`, each coordinate clamped to [0, 1]; a point with a NaN
    /// coordinate is ignored.
    void set(Point point);

    Point position() const { return position_; }
    bool operator==(const VirtualPointer&) const = default;

private:
    Point position_{0.5, 0.5};
};

}  // namespace Tessalink
