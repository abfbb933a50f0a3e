/*
 * Reduces a tunnel's samples to those that lie within the chosen window of the newest one, and
 * describes them as a title, a download peak and a chart with one series each for download and
 * upload. The constructor filters once, and the chart methods only read what it kept, so summary,
 * axes and series agree. Times count back from the newest sample; the clock passed in matters only
 * when there is none.
 */
#include "Tulvo/graph/core/GraphDescriptor.hpp"

#include <algorithm>

#include "GraphLocale.hpp"
#include "Tulvo/backend/Formatters.hpp"
#include "Tulvo/graph/core/GraphTexts.hpp"
#include "Tulvo/graph/core/ThroughputCurve.hpp"

namespace tulvo::graph::core {

namespace {
double secondsBetween(Date from, Date to) {
    return std::chrono::duration<double>(to - from).count();
}
}  // namespace

std::string ChartAxis::describe(double value) const {
    return values == Values::seconds ? spokenSeconds(value) : backend::spokenRate(value);
}

GraphDescriptor::GraphDescriptor(const std::vector<backend::RateSample>& samples, GraphWindow window,
                                 bool paused, Date now)
    : window_(window) {
    const Date reference = samples.empty() ? now : samples.back().date;
    title_ = graph::core::title(window);
    if (paused) {
        //: Title of the throughput graph while it is paused. The placeholders are the graph's
        //: title and the time of its newest sample.
        title_ = detail::qtr("%1, paused at %2")
                     .arg(backend::qs(title_), backend::qs(timeOfDayText(reference)))
                     .toStdString();
    }
    const double span = seconds(window);
    for (const auto& sample : samples) {
        // A sample exactly `span` old still counts: with a span of 60 and the newest sample at 100
        // s, one at 40 s stays and one at 39 s goes.
        if (secondsBetween(sample.date, reference) <= span)
            points_.push_back(backend::RateSample{sample.date, rate(sample, TrafficSeries::download),
                                                  rate(sample, TrafficSeries::upload)});
    }
    // Only download enters the peak, so upload may be higher; the chart's rate axis has to allow
    // for that.
    for (const auto& point : points_) peak_ = std::max(peak_, point.rx);
}

ChartDescriptor GraphDescriptor::makeChartDescriptor(Date now) const {
    const Date reference = points_.empty() ? now : points_.back().date;

    // The rate axis covers both series and never ends below 1, so an idle graph still has a range:
    // a peak of 500 with an upload of 800 gives 800, while all zeros give 1.
    double rangeTop = 1;
    if (points_.empty()) {
        rangeTop = peak_ >= 1 ? peak_ : 1;
    } else {
        double highestTx = points_.front().tx;
        for (const auto& point : points_) highestTx = std::max(highestTx, point.tx);
        rangeTop = peak_ >= 1 ? std::max(peak_, highestTx) : std::max(highestTx, 1.0);
    }

    ChartDescriptor chart;
    //: Title of the throughput graph's chart for assistive technologies.
    chart.title = detail::tr("Throughput");
    chart.summary = title_ + ". " + graphValueText(points_, peak_);
    //: Name of the time axis of the throughput graph's chart.
    chart.xAxis = {detail::tr("Time"), -seconds(window_), 0, {}, ChartAxis::Values::seconds};
    //: Name of the rate axis of the throughput graph's chart.
    chart.yAxis = {detail::tr("Rate"), 0, rangeTop, {}, ChartAxis::Values::rate};
    for (TrafficSeries series : allTrafficSeries) {
        ChartSeries out{graph::core::title(series), true, {}};
        out.dataPoints.reserve(points_.size());
        for (const auto& point : points_) {
            // Time runs from minus the window's length up to 0 at the newest sample, so one taken
            // 15 seconds before it stands at -15.
            out.dataPoints.push_back({-secondsBetween(point.date, reference), rate(point, series)});
        }
        chart.series.push_back(std::move(out));
    }
    return chart;
}

// Refreshes a chart the caller already holds. The title stays as it is, since makeChartDescriptor
// gives every chart the same one; the paused state shows in the summary.
void GraphDescriptor::updateChartDescriptor(ChartDescriptor& chart, Date now) const {
    ChartDescriptor fresh = makeChartDescriptor(now);
    chart.summary = std::move(fresh.summary);
    chart.xAxis = std::move(fresh.xAxis);
    chart.yAxis = std::move(fresh.yAxis);
    chart.series = std::move(fresh.series);
}

}  // namespace tulvo::graph::core
