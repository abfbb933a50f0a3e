/*
 * Turns rate samples into the geometry and colours of a small two-line graph. planSparkline trims
 * the samples with sparklineWindow, builds both curves from what is left, and maps time and rate
 * to coordinates through one scale shared by both lines. A plan without lines still carries that
 * scale and the baseline.
 */
#include "Tulvo/graph/core/SparklinePlan.hpp"

#include <algorithm>

namespace tulvo::graph::core {

namespace {
constexpr double windowSeconds = 60;
constexpr components::core::Rgb white{1, 1, 1, 1};
}  // namespace

std::span<const backend::RateSample> sparklineWindow(std::span<const backend::RateSample> samples) {
    if (samples.empty()) return samples;
    const Date start = samples.back().date - std::chrono::duration_cast<Date::duration>(
                                                 std::chrono::duration<double>(windowSeconds));
    // Walks back only as far as the last minute reaches.
    for (std::size_t i = samples.size(); i-- > 0;) {
        // The sample just before the minute is kept as well, so the line comes in across the left
        // edge. With samples at 0, 30, 70 and 100 s the start is 40 s and the span begins at 30 s.
        if (samples[i].date < start) return samples.subspan(i);
    }
    return samples;
}

SparklinePlan planSparkline(std::span<const backend::RateSample> samples, Size size,
                            const components::core::Appearance& appearance,
                            components::core::BackgroundProminence prominence, Date now) {
    const double w = size.width, h = size.height;
    const auto window = sparklineWindow(samples);
    const CurvePair curves = buildCurves(window, now);

    const double tNow = curves.download.empty() ? 0 : curves.download.times().back();
    const double from = tNow - windowSeconds;
    const auto peakOf = [&](const ThroughputCurve& curve) {
        const auto peak = curve.peak(from, tNow);
        return peak ? peak->value : 0.0;
    };
    // The floor keeps slight traffic from filling the height, and the factor leaves headroom: a
    // peak of 2000 gives 2200, an idle minute 1126.4.
    const double top = 1.1 * std::max(1024.0, std::max(peakOf(curves.download), peakOf(curves.upload)));
    const auto x = [&](double t) { return w - w * (tNow - t) / windowSeconds; };
    // Rate 0 lands at h - 1 and top at 1, so a height of 20 draws between 19 and 1.
    const auto y = [&](double v) { return (h - 1) - (h - 2) * v / top; };

    SparklinePlan plan;
    plan.top = top;
    plan.baselineFrom = {0, h - 0.5};
    plan.baselineTo = {w, h - 0.5};

    Path download;
    if (curves.download.times().size() >= 2) download = curves.download.path(from, tNow, x, y);
    if (download.empty()) return plan;

    plan.showsLines = true;
    plan.download = download;
    plan.upload = curves.upload.path(from, tNow, x, y);
    const bool prominent = prominence == components::core::BackgroundProminence::increased;
    plan.downloadColour = prominent ? white : color(TrafficSeries::download, appearance.colorScheme);
    plan.uploadColour = prominent ? white : color(TrafficSeries::upload, appearance.colorScheme);

    if (!prominent && !appearance.reduceTransparency && !appearance.hasIncreasedContrast()) {
        Path fill = download;
        fill.lineTo({w, h});
        // Closes under the curve's own left end, which lies right of 0 while less than a minute is
        // covered. The early return above guarantees a non-empty path here.
        fill.lineTo({download.boundingBox()->minX(), h});
        fill.close();
        plan.fill = std::move(fill);
        plan.fillTop = withAlpha(plan.downloadColour, 0.1);
        plan.fillBottom = withAlpha(plan.downloadColour, 0);
    }
    return plan;
}

}  // namespace tulvo::graph::core
