#pragma once
// Plain geometry for the graph's drawing plans: points, sizes, rectangles (y grows downwards),
// colours as plans name them, and paths made of lines and cubic Bézier segments. No toolkit types, so the
// plans can be computed and compared in tests and painted by any renderer.

#include <optional>
#include <vector>

#include "Tulvo/components/core/Appearance.hpp"

namespace tulvo::graph::core {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const noexcept { return x; }
    double maxX() const noexcept { return x + width; }
    double minY() const noexcept { return y; }
    double maxY() const noexcept { return y + height; }
    double midX() const noexcept { return x + width / 2; }
    double midY() const noexcept { return y + height / 2; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The colour with another alpha.
constexpr components::core::Rgb withAlpha(components::core::Rgb colour, double alpha) noexcept {
    colour.alpha = alpha;
    return colour;
}

// A colour as a plan names it: a fixed colour, or one of the appearance's colours that only the
// renderer can resolve, each at an opacity.
struct Colour {
    enum class Role {
        fixed,             // `rgb` as it stands
        primary,           // the primary foreground (text) colour
        secondaryInk,      // the app's secondary ink
        accent,            // the accent (focus) colour
        separator,         // the separator colour
        windowBackground,  // the window's background
        material,          // a translucent background over content
    };
    Role role = Role::fixed;
    components::core::Rgb rgb = {};
    double opacity = 1;

    static Colour fixed(components::core::Rgb colour) noexcept { return {Role::fixed, colour, 1}; }
    static Colour of(Role role, double opacity = 1) noexcept { return {role, {}, opacity}; }
    friend bool operator==(const Colour&, const Colour&) = default;
};

// A path of one or more subpaths. Every subpath starts with a move; a cubic segment carries its
// two control points.
class Path {
  public:
    enum class Kind { move, line, cubic, close };
    struct Element {
        Kind kind = Kind::move;
        Point to = {};
        Point control1 = {};
        Point control2 = {};
        friend bool operator==(const Element&, const Element&) = default;
    };

    void moveTo(Point to);
    // A line or cubic segment without a current point starts a subpath at `to`.
    void lineTo(Point to);
    void cubicTo(Point control1, Point control2, Point to);
    void close();

    bool empty() const noexcept { return elements_.empty(); }
    const std::vector<Element>& elements() const noexcept { return elements_; }
    // The end point of the last element; none for an empty path.
    std::optional<Point> currentPoint() const;
    // The smallest rectangle holding every point of the path, control points included; none for an
    // empty path.
    std::optional<Rect> boundingBox() const;
    Path translated(double dx, double dy) const;

    friend bool operator==(const Path&, const Path&) = default;

  private:
    std::vector<Element> elements_;
};

}  // namespace tulvo::graph::core
