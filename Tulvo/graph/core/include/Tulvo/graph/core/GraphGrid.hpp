#pragma once
// The static furniture behind the throughput graph's curves: two dashed grid lines, a baseline,
// two rate labels on the left, up to three time labels under the plot and, at the right end,
// "now" or the time at which the graph was paused.

#include <optional>
#include <string>
#include <vector>

#include "Tulvo/graph/core/GraphGeometry.hpp"
#include "TulvoKit/Date.hpp"

namespace tulvo::graph::core {

// What the grid is drawn from; a grid equal to the last one needs no redraw.
struct GraphGrid {
    Rect plotRect;                 // the plot area, y growing downwards
    double top = 0;                // bytes per second at the plot's top edge
    double span = 0;               // the visible window in seconds
    std::optional<Date> pausedAt;  // the newest sample's date while paused

    friend bool operator==(const GraphGrid&, const GraphGrid&) = default;
};

// A label at its ideal size, aligned within `frame`; it may reach past the frame on the sides
// that its alignment leaves open. All labels use the small caption font in the secondary ink.
struct GridLabel {
    enum class Alignment { bottomLeading, topCentre, topTrailing };
    std::string text;
    Rect frame;
    Alignment alignment = Alignment::bottomLeading;
    bool monospacedDigits = true;
    friend bool operator==(const GridLabel&, const GridLabel&) = default;
};

// A line 1 point wide in the primary colour at opacity 0.08, dashed (2 on, 4 off) or solid.
struct GridLine {
    Point from;
    Point to;
    bool dashed = false;
    friend bool operator==(const GridLine&, const GridLine&) = default;
};

struct GridPlan {
    static constexpr double lineOpacity = 0.08;
    std::vector<GridLine> lines;    // the two grid lines, then the baseline
    std::vector<GridLabel> labels;  // rate labels, time labels, then the right-end label
    friend bool operator==(const GridPlan&, const GridPlan&) = default;
};

// The quarters of the window (counted from the right edge) that get a time label: all three
// when the plot is wide enough for them in label heights (plotRect.minY), else the middle one.
std::vector<int> timeLabelQuarters(const Rect& plotRect, bool paused);

GridPlan planGrid(const GraphGrid& grid);

}  // namespace tulvo::graph::core
