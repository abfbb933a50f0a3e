#pragma once
// The numeric core of the throughput graph: the two traffic series, the monotone curve through
// one series' samples, the y-axis top with its hysteresis, and the per-view cache of curves.
//
// Curves are monotone piecewise-cubic Hermite interpolants with Fritsch–Carlson tangents: between
// two samples a curve never leaves the range of their two values, so a quiet link is never drawn
// with negative rates or bumps that were not measured. Main thread only.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/graph/core/GraphGeometry.hpp"

namespace tulvo::graph::core {

enum class TrafficSeries { download, upload };
inline constexpr std::array<TrafficSeries, 2> allTrafficSeries{TrafficSeries::download,
                                                               TrafficSeries::upload};

// "Download" or "Upload", localised.
std::string title(TrafficSeries series);
// The series' line colour in a colour scheme.
components::core::Rgb color(TrafficSeries series, components::core::ColorScheme scheme);
// The sample field a series shows, rx for download and tx for upload, bounded as every rate the
// graph shows (clampedRate: finite, 0 to 1e18).
double rate(const backend::RateSample& sample, TrafficSeries series) noexcept;

// The slope at each sample of the monotone curve through (times[k], values[k]). `values` must hold
// at least as many elements as `times`.
std::vector<double> monotoneTangents(std::span<const double> times, std::span<const double> values);

// One sample of a curve: its time and its value.
struct CurvePoint {
    double time = 0;
    double value = 0;
    friend bool operator==(const CurvePoint&, const CurvePoint&) = default;
};

// The curve of one series: times in seconds since `reference`, strictly increasing, and the rates
// (bytes per second) at those times. The empty curve is a valid curve that answers every
// question: value 0, no segment, no peak, no nearest time, an empty path.
class ThroughputCurve {
  public:
    // The empty curve, referenced to the distant past.
    ThroughputCurve();
    ThroughputCurve(std::vector<double> times, std::vector<double> values, Date reference);

    const std::vector<double>& times() const noexcept { return times_; }
    const std::vector<double>& values() const noexcept { return values_; }
    const std::vector<double>& tangents() const noexcept { return tangents_; }
    Date reference() const noexcept { return reference_; }
    bool empty() const noexcept { return times_.empty(); }

    // The index of the last sample whose time is not after x; none before the first sample and
    // for a not-a-number x.
    std::optional<std::size_t> segment(double x) const;
    // The curve's rate at x: the first value before the first sample, flat at the last value
    // after the last one.
    double value(double x) const;
    // The highest sample with a ≤ time ≤ b, the earliest of equal ones.
    std::optional<CurvePoint> peak(double a, double b) const;
    // The time of the sample nearest to x; halfway goes to the earlier sample.
    std::optional<double> nearestTime(double x) const;
    // The curve between t0 and t1 drawn through the mapping functions, one cubic Bézier segment per
    // sample interval. It starts at the last sample at or before t0 (or the first sample) and is
    // continued flat at the last value up to t1.
    Path path(double t0, double t1, const std::function<double(double)>& x,
              const std::function<double(double)>& y) const;

    // The reference date as seconds since 1 January 2001, 00:00 UTC.
    double referenceSeconds() const noexcept;

    friend bool operator==(const ThroughputCurve&, const ThroughputCurve&) = default;

  private:
    std::vector<double> times_;
    std::vector<double> values_;
    std::vector<double> tangents_;
    Date reference_;
};

struct CurvePair {
    ThroughputCurve download;
    ThroughputCurve upload;
    const ThroughputCurve& operator[](TrafficSeries series) const noexcept {
        return series == TrafficSeries::download ? download : upload;
    }
    friend bool operator==(const CurvePair&, const CurvePair&) = default;
};

// Both curves of a list of samples (oldest first): the reference is the first sample's date (or
// `now` without samples), and a sample not later than the previously kept one is left out of both
// curves, so they share one time base and the first kept sample sits at x = 0.
CurvePair buildCurves(std::span<const backend::RateSample> samples, Date now);

// The rate at the top of the y axis: a round number of binary units that grows at once when
// traffic rises and shrinks only after the wanted top has stayed lower for more than five seconds.
class GraphScale {
  public:
    static constexpr double initialTop = 1024;

    double top() const noexcept { return top_; }
    const std::optional<Date>& lowSince() const noexcept { return lowSince_; }

    // The round axis top for a rate: at least 12 % above it in units of 1024, 1024², … A rate
    // that is not a number gives 1024²; any other is bounded first (clampedRate).
    static double niceTop(double rate);
    // Updates the scale for the highest visible rate at `now` (the newest sample's date) and
    // returns the new top.
    double update(double highestRate, Date now);

  private:
    double top_ = initialTop;
    std::optional<Date> lowSince_;
};

// The curves of one graph view, rebuilt only when the samples change.
class CurveCache {
  public:
    // `clock` gives the reference of the curves of an empty list.
    explicit CurveCache(std::function<Date()> clock = [] { return std::chrono::system_clock::now(); });

    const CurvePair& curves(const std::vector<backend::RateSample>& samples);

    // How often the curves were built.
    std::size_t builds() const noexcept { return builds_; }

  private:
    struct Key {
        std::size_t count = 0;
        std::optional<Date> first;
        std::optional<Date> last;
        friend bool operator==(const Key&, const Key&) = default;
    };

    std::function<Date()> clock_;
    std::optional<Key> key_;
    // The samples the cached curves were built from: the count and end dates alone would keep
    // stale curves for a list that changed in the middle.
    std::vector<backend::RateSample> builtFrom_;
    CurvePair cached_;
    std::size_t builds_ = 0;
};

}  // namespace tulvo::graph::core
