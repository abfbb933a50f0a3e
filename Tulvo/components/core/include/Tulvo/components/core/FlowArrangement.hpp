#pragma once
// The arithmetic of the app's wrapping layout: children left to right, a new row whenever the
// next child would run past the available width. Plain value code without Qt; FlowLayout
// (Tulvo/components/FlowLayout.hpp) applies it to widgets.

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace tulvo::components::core {

struct FlowSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const FlowSize&, const FlowSize&) = default;
};

struct FlowPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const FlowPoint&, const FlowPoint&) = default;
};

struct FlowArrangement {
    std::vector<FlowPoint> positions;  // top-left corner of each child, in order
    std::vector<FlowSize> sizes;       // each child's measured size
    FlowSize total;
};

// A child's size when offered a width (none: as wide as it likes).
using FlowMeasure = std::function<FlowSize(std::optional<double> proposedWidth)>;

// Arranges the children within `maxWidth` (infinite: no limit) with `spacing` between
// neighbours and between rows. Every child is offered the whole width; a child that does not fit
// after others on a row starts the next row, and a child wider than the limit stays alone on its
// row. The total is as wide as the limit when it is finite, else as wide as the widest row.
FlowArrangement arrange(const std::vector<FlowMeasure>& children, double maxWidth, double spacing);

}  // namespace tulvo::components::core
