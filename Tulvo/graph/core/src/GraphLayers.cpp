/*
 * Turns a layer model into a drawing plan: line, fill and leading dot of both series, the ring at
 * the download peak, and the scroll. Lines are laid out past the right edge up to the target time,
 * and shifting them left by the scroll offset then brings the target to that edge.
 * ThroughputLayers keeps the last model and plans again only when its key or the bounds change.
 */
#include "Tulvo/graph/core/GraphLayers.hpp"

#include <algorithm>
#include <cmath>

namespace tulvo::graph::core {

double LayerPlan::scrollOffset(double progress) const noexcept {
    if (scrollDuration <= 0) return 0;
    return -scrollDx * std::clamp(progress, 0.0, 1.0);
}

// Blends linearly between neighbouring ride heights. With 13 heights, progress 0.54 gives position
// 6.48, which is 48% of the way from height 6 to height 7. Without a ride the dot stays at its
// resting height.
double LayerPlan::dotY(const SeriesLayerPlan& series, double progress) noexcept {
    if (series.ride.size() < 2) return series.dotPosition.y;
    const double position = std::clamp(progress, 0.0, 1.0) * static_cast<double>(series.ride.size() - 1);
    const auto index = static_cast<std::size_t>(std::floor(position));
    // At progress 1 there is no next height to blend with.
    if (index + 1 >= series.ride.size()) return series.ride.back();
    const double s = position - static_cast<double>(index);
    return series.ride[index] + (series.ride[index + 1] - series.ride[index]) * s;
}

LayerPlan planLayers(const LayerModel& model, Size bounds) {
    const Rect& plot = model.plotRect;
    // `end` falls on the right edge and later times beyond it: with a width of 600, a span of 60
    // and a target one second after `end`, the target lies 10 points outside, which is also `dx`.
    // Span and top are divisors here and must not be zero.
    const auto x = [&](double t) { return plot.maxX() - plot.width * (model.end - t) / model.span; };
    // Rates above the axis top are cut off at 4% of the plot's height above it.
    const auto y = [&](double v) { return plot.maxY() - plot.height * std::min(v / model.top, 1.04); };
    const double dx = plot.width * (model.target - model.end) / model.span;
    const double duration = model.target - model.end;
    const components::core::ColorScheme scheme =
        model.dark ? components::core::ColorScheme::dark : components::core::ColorScheme::light;

    LayerPlan plan;
    plan.bounds = bounds;
    for (TrafficSeries series : allTrafficSeries) {
        const ThroughputCurve& curve = model.curve(series);
        SeriesLayerPlan& out = series == TrafficSeries::download ? plan.download : plan.upload;
        out.series = series;
        out.colour = color(series, scheme);

        // The path reaches past the right edge by dx, up to the newest sample.
        out.line = curve.path(model.end - model.span, model.target, x, y);
        out.lineWidth = model.bold ? 2.5 : 1.5;
        if (series == TrafficSeries::upload) out.dashPattern = {5, 4};

        out.fillVisible = !model.plain;
        const auto box = out.line.boundingBox();
        const double pathTop = box ? box->minY() : plot.maxY();
        // The gradient is never less than 24 points high.
        const double fillTop = std::min(plot.maxY() - 24, pathTop);
        out.fillFrame = {plot.minX(), fillTop, plot.width + dx + 2, plot.maxY() - fillTop};
        out.gradientTop = withAlpha(out.colour, 0.1);
        out.gradientBottom = withAlpha(out.colour, 0);
        // The mask is the line closed down to the plot's bottom edge, then moved into the fill
        // frame's own coordinates, so that the gradient shows only under the curve.
        Path mask = out.line;
        if (box) {
            mask.lineTo({x(model.target), plot.maxY()});
            mask.lineTo({box->minX(), plot.maxY()});
            mask.close();
        }
        out.fillMask = mask.translated(-out.fillFrame.minX(), -out.fillFrame.minY());

        out.dotIsSquare = series == TrafficSeries::upload;
        out.dotVisible = model.showsLeadingEdge && !curve.empty();
        out.dotPosition = {plot.maxX() - 4, y(curve.value(model.target))};
        if (model.showsLeadingEdge && duration > 0 && !curve.empty()) {
            out.ride.reserve(13);
            // Thirteen heights at even steps from `end` to the target; the last equals the dot's
            // resting height, so the dot does not jump when the ride finishes.
            for (int k = 0; k <= 12; ++k) out.ride.push_back(y(curve.value(model.end + k * duration / 12)));
        }
    }

    const auto peak = model.download.peak(model.end - model.span, model.target);
    if (peak && peak->value > 0) {
        plan.peakRing = Rect{x(peak->time) - 3.5, y(peak->value) - 3.5, 7, 7};
    }
    plan.peakRingColour = color(TrafficSeries::download, scheme);

    if (duration > 0) {
        plan.scrollDx = dx;
        plan.scrollDuration = duration;
    }
    return plan;
}

std::optional<LayerPlan> ThroughputLayers::setModel(LayerModel model, Size bounds) {
    model_ = std::move(model);
    return updateLayers(bounds);
}

std::optional<LayerPlan> ThroughputLayers::layout(Size bounds) {
    return updateLayers(bounds);
}

// No result means that the caller has nothing new to apply. A model that arrives before the bounds
// have a width is kept, and a later layout call plans it. Since only key and bounds are compared,
// a change in the model's other fields under the same key has no effect.
std::optional<LayerPlan> ThroughputLayers::updateLayers(Size bounds) {
    if (!model_ || !(bounds.width > 0)) return std::nullopt;
    if (model_->key == builtKey_ && bounds == builtSize_) return std::nullopt;
    builtKey_ = model_->key;
    builtSize_ = bounds;
    return planLayers(*model_, bounds);
}

// The time between the two newest samples, held between 0.5 and 3 seconds: a gap of 10 counts as
// 3, two equal dates as 0.5. With fewer than two samples it is 1.
double sampleInterval(std::span<const backend::RateSample> samples) {
    if (samples.size() < 2) return 1;
    const double last =
        std::chrono::duration<double>(samples.back().date - samples[samples.size() - 2].date).count();
    return std::min(std::max(last, 0.5), 3.0);
}

}  // namespace tulvo::graph::core
