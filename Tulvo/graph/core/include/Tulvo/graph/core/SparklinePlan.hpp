#pragma once
// The small, non-interactive throughput graph: the last 60 seconds of download and upload rates
// as two smooth lines over a faint baseline, with a light gradient under the download line. It
// builds its own curves on every change, without the graph's cache.

#include <optional>
#include <span>
#include <vector>

#include "Tulvo/graph/core/GraphGeometry.hpp"
#include "Tulvo/graph/core/ThroughputCurve.hpp"

namespace tulvo::graph::core {

struct SparklinePlan {
    // Always: 1 point wide in the primary colour at opacity 0.08.
    Point baselineFrom;
    Point baselineTo;
    static constexpr double baselineOpacity = 0.08;

    // Drawn only when the download path is not empty.
    bool showsLines = false;
    std::optional<Path> fill;  // closed; a gradient from `fillTop` at the top to `fillBottom`
    components::core::Rgb fillTop;
    components::core::Rgb fillBottom;
    Path upload;  // width 1, butt caps, round joins, dashed 3 on, 2 off
    components::core::Rgb uploadColour;
    Path download;  // width 1.25, butt caps, round joins, solid
    components::core::Rgb downloadColour;

    double top = 0;  // the rate drawn (h − 2) / 1.1 … above the zero line is the highest shown

    friend bool operator==(const SparklinePlan&, const SparklinePlan&) = default;
};

// The samples the sparkline shows: from the last one dated before 60 seconds ahead of the newest
// (so that the line enters from the left edge) to the newest; all of them when none is that old.
std::span<const backend::RateSample> sparklineWindow(std::span<const backend::RateSample> samples);

// `prominence` is increased inside a selected, highlighted row. `now` stands in for the newest
// sample's date when there are none.
SparklinePlan planSparkline(std::span<const backend::RateSample> samples, Size size,
                            const components::core::Appearance& appearance,
                            components::core::BackgroundProminence prominence, Date now);

}  // namespace tulvo::graph::core
