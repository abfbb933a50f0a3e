#pragma once
// The drawing surface of the live throughput graph, as a plan: the download and upload curves,
// a gradient fill under each, a leading dot on each curve and a ring at the download peak.
//
// One build lays the curves out a little past the right edge (up to the newest sample) and leaves
// the motion until the next sample to one scroll of the whole plot by `scrollDx` over
// `scrollDuration` seconds, during which each leading dot rides along its curve. Nothing is
// rebuilt between samples: a model with the same key at the same size keeps the last build.

#include <optional>
#include <span>
#include <vector>

#include "Tulvo/graph/core/GraphGeometry.hpp"
#include "Tulvo/graph/core/ThroughputCurve.hpp"

namespace tulvo::graph::core {

// What the graph view hands the layers. Times are seconds in the curves' time base, rates bytes
// per second. The graph guarantees span > 0, top > 0 and end ≤ target.
struct LayerModel {
    ThroughputCurve download;
    ThroughputCurve upload;
    double end = 0;      // the time at the right edge when the model is applied
    double target = 0;   // the newest point's time; the plot scrolls until it stands at the right edge
    double span = 60;    // the visible window
    double top = 1024;   // the rate at the plot's top edge
    Rect plotRect;       // the plot area in the view's coordinates
    bool dark = false;   // dark-appearance colours
    bool plain = false;  // no gradient fills
    bool bold = false;   // thick lines
    bool showsLeadingEdge = false;  // leading dots, riding along
    // Identifies the drawn content; compared element by element with the last build's.
    std::vector<double> key;

    const ThroughputCurve& curve(TrafficSeries series) const noexcept {
        return series == TrafficSeries::download ? download : upload;
    }
};

struct SeriesLayerPlan {
    TrafficSeries series = TrafficSeries::download;
    components::core::Rgb colour;

    Path line;  // in the scrolled content's coordinates
    double lineWidth = 1.5;
    std::vector<double> dashPattern;  // empty: solid; round caps and joins either way

    bool fillVisible = false;
    Rect fillFrame;                        // in the scrolled content's coordinates
    components::core::Rgb gradientTop;     // at the frame's top edge
    components::core::Rgb gradientBottom;  // at its bottom edge
    Path fillMask;                         // in the fill frame's own coordinates

    bool dotVisible = false;
    bool dotIsSquare = false;  // upload: a square; download: a circle
    double dotSize = 6;
    Point dotPosition;  // its centre at rest, in the view's coordinates (not scrolled)
    // The dot's y at 13 evenly spaced moments of the scroll; empty when it does not ride.
    std::vector<double> ride;

    friend bool operator==(const SeriesLayerPlan&, const SeriesLayerPlan&) = default;
};

struct LayerPlan {
    Size bounds;
    // Drawn from bottom to top: download fill, upload fill, upload line, download line, the peak
    // ring (all scrolled and clipped to the bounds), then the upload dot and the download dot.
    SeriesLayerPlan download;
    SeriesLayerPlan upload;
    std::optional<Rect> peakRing;  // the ellipse's rectangle, scrolled with the curves
    components::core::Rgb peakRingColour;
    double peakRingWidth = 1.5;
    double scrollDx = 0;        // how far the content moves left in all
    double scrollDuration = 0;  // in seconds; 0: no scroll and no rides

    const SeriesLayerPlan& operator[](TrafficSeries series) const noexcept {
        return series == TrafficSeries::download ? download : upload;
    }
    // The horizontal offset of the scrolled content and a dot's y at `progress` (0 … 1) of the
    // scroll; at 1 the content rests at −scrollDx and the dots at their positions.
    double scrollOffset(double progress) const noexcept;
    static double dotY(const SeriesLayerPlan& series, double progress) noexcept;

    friend bool operator==(const LayerPlan&, const LayerPlan&) = default;
};

// The plan of one build of the model at the view's size.
LayerPlan planLayers(const LayerModel& model, Size bounds);

// The layers' state: the last model and the key and size of the last build.
class ThroughputLayers {
  public:
    // Stores the model and updates: the plan of a new build, or none when the key and size are
    // those of the last build (running motion goes on) or there is nothing to draw yet.
    std::optional<LayerPlan> setModel(LayerModel model, Size bounds);
    // A new size with the last model.
    std::optional<LayerPlan> layout(Size bounds);

    const std::optional<LayerModel>& model() const noexcept { return model_; }

  private:
    std::optional<LayerPlan> updateLayers(Size bounds);

    std::optional<LayerModel> model_;
    std::vector<double> builtKey_;
    Size builtSize_;
};

// The expected time between two samples, in seconds: the last interval, kept within 0.5 … 3;
// 1 with fewer than two samples.
double sampleInterval(std::span<const backend::RateSample> samples);

}  // namespace tulvo::graph::core
