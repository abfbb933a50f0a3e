#pragma once
// The throughput graph described for assistive technologies: the samples shown within the
// window, the peak download rate and the spoken title, and from them a chart of two numeric axes
// (time and rate) and one data series each for download and upload.

#include <string>
#include <vector>

#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/graph/core/GraphWindow.hpp"

namespace tulvo::graph::core {

struct ChartAxis {
    // How a value on the axis is put into words.
    enum class Values { seconds, rate };

    std::string title;
    double lowerBound = 0;
    double upperBound = 0;
    std::vector<double> gridlinePositions;
    Values values = Values::seconds;

    // `value` in words: a duration in whole seconds, or a rate.
    std::string describe(double value) const;
    friend bool operator==(const ChartAxis&, const ChartAxis&) = default;
};

struct ChartDataPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const ChartDataPoint&, const ChartDataPoint&) = default;
};

struct ChartSeries {
    std::string name;
    bool isContinuous = true;
    std::vector<ChartDataPoint> dataPoints;
    friend bool operator==(const ChartSeries&, const ChartSeries&) = default;
};

struct ChartDescriptor {
    std::string title;
    std::string summary;
    ChartAxis xAxis;
    ChartAxis yAxis;
    std::vector<ChartSeries> series;
    friend bool operator==(const ChartDescriptor&, const ChartDescriptor&) = default;
};

class GraphDescriptor {
  public:
    // Describes nothing: no points, in the one-minute window, without a title.
    GraphDescriptor() = default;
    // From the samples the graph shows (oldest first). `now` stands in for the newest sample's
    // date when there are none.
    GraphDescriptor(const std::vector<backend::RateSample>& samples, GraphWindow window, bool paused,
                    Date now);

    // The samples at most the window's length before the newest one, in order.
    const std::vector<backend::RateSample>& points() const noexcept { return points_; }
    GraphWindow window() const noexcept { return window_; }
    // The greatest download rate among the points; 0 without points.
    double peak() const noexcept { return peak_; }
    const std::string& title() const noexcept { return title_; }

    // A fresh chart; `now` stands in for the last point's date when there are none.
    ChartDescriptor makeChartDescriptor(Date now) const;
    // Refreshes a chart handed out earlier: summary, axes and series; its title stays.
    void updateChartDescriptor(ChartDescriptor& chart, Date now) const;

  private:
    std::vector<backend::RateSample> points_;
    GraphWindow window_ = GraphWindow::oneMinute;
    double peak_ = 0;
    std::string title_;
};

}  // namespace tulvo::graph::core
