/*
 * Places children in rows from left to right in a single pass, measuring each once and wrapping
 * when the next would overrun the width. Positions and sizes are in the order of the children.
 */
#include "Tulvo/components/core/FlowArrangement.hpp"

#include <algorithm>
#include <cmath>

namespace tulvo::components::core {

FlowArrangement arrange(const std::vector<FlowMeasure>& children, double maxWidth, double spacing) {
    FlowArrangement result;
    const bool bounded = std::isfinite(maxWidth);
    const std::optional<double> proposal = bounded ? std::optional<double>(maxWidth) : std::nullopt;
    double x = 0;
    double y = 0;
    double rowHeight = 0;
    double widest = 0;
    result.positions.reserve(children.size());
    result.sizes.reserve(children.size());
    for (const FlowMeasure& measure : children) {
        const FlowSize size = measure(proposal);
        // At width 100 and spacing 8, widths 40 and 50 end at 98; a third of 30 would start at 106
        // and wraps. The x > 0 test keeps an overwide first child from leaving an empty row.
        if (x > 0 && x + size.width > maxWidth) {
            y += rowHeight + spacing;
            x = 0;
            rowHeight = 0;
        }
        result.positions.push_back({x, y});
        result.sizes.push_back(size);
        rowHeight = std::max(rowHeight, size.height);
        x += size.width + spacing;
        widest = std::max(widest, x - spacing);
    }
    result.total = {bounded ? maxWidth : widest, y + rowHeight};
    return result;
}

}  // namespace tulvo::components::core
