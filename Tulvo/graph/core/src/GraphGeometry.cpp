/*
 * Records a path as a list of move, line, cubic and close elements, and works out its current
 * point, bounds and shifted copies from that list. Each element keeps its end point in `to`,
 * closes included, so the last element alone tells where drawing continues.
 */
#include "Tulvo/graph/core/GraphGeometry.hpp"

#include <algorithm>

namespace tulvo::graph::core {

void Path::moveTo(Point to) {
    elements_.push_back({Kind::move, to, {}, {}});
}

void Path::lineTo(Point to) {
    if (elements_.empty()) {
        moveTo(to);
        return;
    }
    elements_.push_back({Kind::line, to, {}, {}});
}

void Path::cubicTo(Point control1, Point control2, Point to) {
    // A curve needs a starting point, so on an empty path its first control point becomes one.
    if (elements_.empty()) moveTo(control1);
    elements_.push_back({Kind::cubic, to, control1, control2});
}

void Path::close() {
    if (elements_.empty()) return;
    // A closed subpath ends where it started.
    Point start = elements_.front().to;
    // The search runs backwards to the latest move, so that a second subpath closes to its own
    // start and not to the first one's.
    for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
        if (it->kind == Kind::move) {
            start = it->to;
            break;
        }
    }
    elements_.push_back({Kind::close, start, {}, {}});
}

std::optional<Point> Path::currentPoint() const {
    if (elements_.empty()) return std::nullopt;
    return elements_.back().to;
}

// The box takes in control points, so it surely holds the curve but can be larger: from (0,0) to
// (10,0) with both controls at height 8 it is 8 high, though the curve reaches only 6.
std::optional<Rect> Path::boundingBox() const {
    if (elements_.empty()) return std::nullopt;
    double minX = elements_.front().to.x, maxX = minX;
    double minY = elements_.front().to.y, maxY = minY;
    auto include = [&](Point p) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    };
    for (const auto& e : elements_) {
        include(e.to);
        if (e.kind == Kind::cubic) {
            include(e.control1);
            include(e.control2);
        }
    }
    return Rect{minX, minY, maxX - minX, maxY - minY};
}

Path Path::translated(double dx, double dy) const {
    Path out = *this;
    for (auto& e : out.elements_) {
        e.to = {e.to.x + dx, e.to.y + dy};
        if (e.kind != Kind::cubic) continue;
        e.control1 = {e.control1.x + dx, e.control1.y + dy};
        e.control2 = {e.control2.x + dx, e.control2.y + dy};
    }
    return out;
}

}  // namespace tulvo::graph::core
