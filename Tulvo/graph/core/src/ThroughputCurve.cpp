/*
 * Turns rate samples into smooth curves over time and chooses the axis top they are drawn against.
 * buildCurves filters the samples into two curves with equal times and one reference date, and
 * each curve derives its tangents once, on construction. value and path then describe the same
 * cubic pieces, with segment as the common lookup. GraphScale and CurveCache carry state between
 * calls: one delays shrinking the axis, the other reuses curves until the samples change.
 */
#include "Tulvo/graph/core/ThroughputCurve.hpp"

#include <QCoreApplication>
#include <cmath>
#include <utility>

#include "GraphLocale.hpp"
#include "Tulvo/backend/Formatters.hpp"

namespace tulvo::graph::core {

std::string title(TrafficSeries series) {
    switch (series) {
        case TrafficSeries::download:
            //: Name of the received-traffic series of the throughput graph.
            return detail::tr("Download");
        case TrafficSeries::upload:
            //: Name of the sent-traffic series of the throughput graph.
            return detail::tr("Upload");
    }
    return {};
}

components::core::Rgb color(TrafficSeries series, components::core::ColorScheme scheme) {
    const bool dark = scheme == components::core::ColorScheme::dark;
    switch (series) {
        case TrafficSeries::download:
            return dark ? components::core::Rgb{0.36, 0.71, 1.00, 1}
                        : components::core::Rgb{0.07, 0.36, 0.74, 1};
        case TrafficSeries::upload:
            return dark ? components::core::Rgb{1.00, 0.65, 0.28, 1}
                        : components::core::Rgb{0.68, 0.30, 0.03, 1};
    }
    return {};
}

double rate(const backend::RateSample& sample, TrafficSeries series) noexcept {
    return backend::clampedRate(series == TrafficSeries::download ? sample.rx : sample.tx);
}

// Gives one slope per sample, in value per second. Times must be strictly increasing, because an
// equal pair would divide by zero; buildCurves drops such samples beforehand.
std::vector<double> monotoneTangents(std::span<const double> times, std::span<const double> values) {
    const std::size_t n = times.size();
    if (n == 0) return {};
    if (n == 1) return {0.0};

    std::vector<double> d(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) d[k] = (values[k + 1] - values[k]) / (times[k + 1] - times[k]);

    std::vector<double> m(n);
    m[0] = d[0];
    m[n - 1] = d[n - 2];
    for (std::size_t k = 1; k + 1 < n; ++k) {
        // Zero at a turn (or next to a flat stretch) keeps the curve from overshooting there.
        m[k] = d[k - 1] * d[k] <= 0 ? 0.0 : (d[k - 1] + d[k]) * 0.5;
    }

    // Fritsch–Carlson: tangents outside the circle of radius 3 (in units of the secant) are pulled
    // back onto it, which keeps each segment monotone.
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // A flat segment stays flat only if both its slopes are zero. Skipping it also avoids
        // dividing by zero below.
        if (d[k] == 0) {
            m[k] = 0;
            m[k + 1] = 0;
            continue;
        }
        const double a = m[k] / d[k];
        const double b = m[k + 1] / d[k];
        const double s = a * a + b * b;
        // Secants 1 and 9 start with tangents 1, 5 and 9. In the first segment s is 26, so its two
        // shrink to about 0.59 and 2.94. The next segment continues from the reduced value, and
        // shrinking a shared tangent cannot push the previous segment back out of the circle.
        if (s > 9) {
            const double tau = 3 / std::sqrt(s);
            m[k] = d[k] * (a * tau);
            m[k + 1] = b * tau * d[k];
        }
    }
    return m;
}

ThroughputCurve::ThroughputCurve() : reference_(Date::min()) {}

ThroughputCurve::ThroughputCurve(std::vector<double> times, std::vector<double> values, Date reference)
    : times_(std::move(times)), values_(std::move(values)), reference_(reference) {
    // Reads the members, since the parameters have already been moved from.
    tangents_ = monotoneTangents(times_, values_);
}

// Finds the last sample at or before x. Beyond the end this is the last index, which starts no
// segment, so callers check i + 1 before using it.
std::optional<std::size_t> ThroughputCurve::segment(double x) const {
    const std::size_t n = times_.size();
    // The negated comparison also turns away NaN, which would fail a plain x < times_[0] test.
    if (n == 0 || !(x >= times_[0])) return std::nullopt;
    if (n == 1) return 0;
    std::size_t lo = 0, hi = n - 1;
    while (lo < hi) {
        // Rounds up so that lo = mid makes progress: with lo 2 and hi 3, rounding down would give
        // 2 again and loop for ever.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (x >= times_[mid]) {
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return lo;
}

double ThroughputCurve::value(double x) const {
    const auto index = segment(x);
    if (!index) return values_.empty() ? 0.0 : values_.front();
    const std::size_t i = *index;
    // From the last sample onwards the curve holds its value, matching the flat line that path
    // adds.
    if (i + 1 >= times_.size()) return values_[i];
    const double h = times_[i + 1] - times_[i];
    const double s = (x - times_[i]) / h;
    const double s2 = s * s, s3 = s2 * s;
    const double h00 = 1 - 3 * s2 + 2 * s3;
    const double h10 = s - 2 * s2 + s3;
    const double h01 = 3 * s2 - 2 * s3;
    const double h11 = s3 - s2;
    // s runs from 0 to 1 across the segment while tangents are per second, hence the factor h on
    // both.
    return h00 * values_[i] + h10 * h * tangents_[i] + h01 * values_[i + 1] + h11 * h * tangents_[i + 1];
}

// Looks at samples only, which suffices between two of them because the curve is monotone there.
// Equal values yield the earliest.
std::optional<CurvePoint> ThroughputCurve::peak(double a, double b) const {
    std::optional<CurvePoint> best;
    for (std::size_t i = segment(a).value_or(0); i < times_.size() && times_[i] <= b; ++i) {
        // segment may start the walk one sample before a.
        if (times_[i] < a) continue;
        const double v = values_[i];
        // Starting from -1 lets a rate of 0 count as a peak, so an idle range differs from one
        // without samples.
        if (best ? v > best->value : v > -1) best = CurvePoint{times_[i], v};
    }
    return best;
}

std::optional<double> ThroughputCurve::nearestTime(double x) const {
    const auto index = segment(x);
    if (!index) {
        if (times_.empty()) return std::nullopt;
        return times_.front();
    }
    const std::size_t i = *index;
    // A tie goes to the earlier sample: between 10 and 12, an x of 11 gives 10.
    if (i + 1 < times_.size() && x - times_[i] > times_[i + 1] - x) return times_[i + 1];
    return times_[i];
}

// Draws whole segments, so the result can reach beyond t0 and t1. Control points pass through x
// and y too, so the shape matches value only under linear mappings.
Path ThroughputCurve::path(double t0, double t1, const std::function<double(double)>& x,
                           const std::function<double(double)>& y) const {
    Path out;
    const std::size_t n = times_.size();
    if (n == 0) return out;
    std::size_t i = segment(t0).value_or(0);
    out.moveTo({x(times_[i]), y(values_[i])});
    while (i + 1 < n && times_[i] < t1) {
        const double h = times_[i + 1] - times_[i];
        // The Hermite piece between two samples written as a Bézier segment.
        out.cubicTo({x(times_[i] + h / 3), y(values_[i] + tangents_[i] * h / 3)},
                    {x(times_[i + 1] - h / 3), y(values_[i + 1] - tangents_[i + 1] * h / 3)},
                    {x(times_[i + 1]), y(values_[i + 1])});
        ++i;
    }
    // True only when the samples end before t1; the last value is carried on to it.
    if (t1 > times_[i]) out.lineTo({x(t1), y(values_[i])});
    return out;
}

double ThroughputCurve::referenceSeconds() const noexcept {
    return detail::secondsSince2001(reference_);
}

CurvePair buildCurves(std::span<const backend::RateSample> samples, Date now) {
    const Date reference = samples.empty() ? now : samples.front().date;
    std::vector<double> times, rx, tx;
    times.reserve(samples.size());
    rx.reserve(samples.size());
    tx.reserve(samples.size());
    for (const auto& sample : samples) {
        const double x = std::chrono::duration<double>(sample.date - reference).count();
        // Repeated and out-of-order dates are dropped, not sorted in.
        if (!times.empty() && !(x > times.back())) continue;
        // A skipped sample adds to none of the three vectors, which keeps them equally long.
        times.push_back(x);
        rx.push_back(rate(sample, TrafficSeries::download));
        tx.push_back(rate(sample, TrafficSeries::upload));
    }
    // Copied before times is moved into the first curve.
    std::vector<double> uploadTimes = times;
    return {ThroughputCurve(std::move(times), std::move(rx), reference),
            ThroughputCurve(std::move(uploadTimes), std::move(tx), reference)};
}

double GraphScale::niceTop(double rate) {
    static constexpr std::array<double, 19> multipliers{1,  2,  3,   4,   5,   8,   10,  20,  30,  40,
                                                        50, 80, 100, 200, 300, 400, 500, 800, 1024};
    if (std::isnan(rate)) return 1024.0 * 1024.0;
    // Bounded first: at +∞ the units would grow for ever.
    rate = backend::clampedRate(rate);
    double unit = 1024;
    while (rate >= unit * 1000) unit *= 1024;
    for (double e : multipliers) {
        // Takes the first step with 12% headroom: 3000 needs 3360, so 3072 is too low and 4096 is
        // returned.
        if (unit * e >= 1.12 * rate) return unit * e;
    }
    return unit * 1024;
}

// Grows at once but shrinks only after the target has stayed lower for more than 5 seconds, so a
// brief lull does not make the axis jump. Lower targets at 0, 3 and 5 s change nothing; one at 6 s
// is adopted, even if earlier ones were different. A target equal to the current top restarts the
// wait.
double GraphScale::update(double highestRate, Date now) {
    const double target = niceTop(highestRate);
    if (target > top_) {
        top_ = target;
        lowSince_.reset();
    } else if (target < top_) {
        if (!lowSince_) {
            lowSince_ = now;
        } else if (std::chrono::duration<double>(now - *lowSince_).count() > 5.0) {
            top_ = target;
            lowSince_.reset();
        }
    } else {
        lowSince_.reset();
    }
    return top_;
}

CurveCache::CurveCache(std::function<Date()> clock) : clock_(std::move(clock)) {}

// The returned reference points at the cache's own pair, which the next rebuild overwrites.
const CurvePair& CurveCache::curves(const std::vector<backend::RateSample>& samples) {
    Key key{samples.size(), std::nullopt, std::nullopt};
    if (!samples.empty()) {
        key.first = samples.front().date;
        key.last = samples.back().date;
    }
    // The key rejects most changes cheaply, but equal counts and end dates can hide different
    // samples between, so the full comparison still decides. The clock is read only on a rebuild,
    // so repeated empty input keeps its first reference date.
    if (key_ && *key_ == key && builtFrom_ == samples) return cached_;
    key_ = key;
    builtFrom_ = samples;
    cached_ = buildCurves(samples, clock_());
    ++builds_;
    return cached_;
}

}  // namespace tulvo::graph::core
