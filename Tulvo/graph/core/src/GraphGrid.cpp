#include "Tulvo/graph/core/GraphGrid.hpp"

#include <algorithm>

#include "GraphLocale.hpp"
#include "Tulvo/backend/Formatters.hpp"
#include "Tulvo/graph/core/GraphTexts.hpp"

namespace tulvo::graph::core {

std::vector<int> timeLabelQuarters(const Rect& plotRect, bool paused) {
    // A paused graph ends in a clock time, which needs more room than "now".
    const double needed = paused ? 32 : 24;
    const double widthInLabels = plotRect.width / plotRect.minY();
    if (widthInLabels > needed) return {1, 2, 3};
    return {2};
}

GridPlan planGrid(const GraphGrid& grid) {
    const Rect& plot = grid.plotRect;
    GridPlan plan;

    plan.lines.push_back({{plot.minX(), plot.maxY() - plot.height * 0.5},
                          {plot.maxX(), plot.maxY() - plot.height * 0.5},
                          true});
    plan.lines.push_back(
        {{plot.minX(), plot.maxY() - plot.height}, {plot.maxX(), plot.maxY() - plot.height}, true});
    plan.lines.push_back({{plot.minX(), plot.maxY() + 0.5}, {plot.maxX(), plot.maxY() + 0.5}, false});

    // Each rate label stands on its grid line, in the band that the plot's top inset leaves.
    for (double fraction : {0.5, 1.0}) {
        plan.labels.push_back(
            {backend::formatRate(backend::clampedByteCount(grid.top * fraction)),
             {plot.minX() + 2, plot.maxY() - plot.height * fraction - plot.minY(), plot.width, plot.minY()},
             GridLabel::Alignment::bottomLeading,
             true});
    }

    // Time labels, each centred under the point k quarters of the window before the right edge.
    const double bandTop = plot.maxY() + 4;
    const double bandHeight = std::max(0.0, plot.minY() - 4);
    for (int k : timeLabelQuarters(plot, grid.pausedAt.has_value())) {
        const double quarter = k * 0.25;
        plan.labels.push_back({axisDurationLabel(grid.span * quarter),
                               {plot.maxX() - plot.width * quarter - plot.width * 0.125, bandTop,
                                plot.width * 0.25, bandHeight},
                               GridLabel::Alignment::topCentre,
                               true});
    }

    std::string rightEnd;
    if (grid.pausedAt) {
        rightEnd = timeOfDayText(*grid.pausedAt);
    } else {
        //: The right end of the throughput graph's time axis while it is live.
        rightEnd = detail::tr("now");
    }
    plan.labels.push_back({std::move(rightEnd),
                           {plot.maxX() - plot.width * 0.125, bandTop, plot.width * 0.125, bandHeight},
                           GridLabel::Alignment::topTrailing,
                           false});
    return plan;
}

}  // namespace tulvo::graph::core
