#include "Tulvo/graph/core/ThroughputGraphModel.hpp"

#include <algorithm>
#include <cmath>

#include "GraphLocale.hpp"
#include "Tulvo/graph/core/GraphTexts.hpp"

namespace tulvo::graph::core {

namespace {

Date offsetBy(Date reference, double seconds) {
    return reference + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

RateFigure figure(TrafficSeries series, const std::vector<backend::RateSample>& shown) {
    RateFigure out{series, title(series), std::nullopt, {}};
    if (shown.empty()) {
        //: Spoken value of a rate that was not measured yet.
        out.accessibleValue = detail::tr("No data yet");
        return out;
    }
    const double value = rate(shown.back(), series);
    out.text = backend::rateTextParts(value);
    out.accessibleValue = backend::spokenRate(value);
    return out;
}

// The appearance's settings that the layers and the cursor's marks follow.
struct Look {
    bool dark = false;
    bool plain = false;  // solid fills, without transparency
    bool bold = false;   // the increased contrast
};

Look lookOf(const components::core::Appearance& appearance) {
    return {appearance.isDark(), appearance.reduceTransparency || appearance.hasIncreasedContrast(),
            appearance.hasIncreasedContrast()};
}

// The curves' layers over the laid-out range; the peak line shows while no sample is inspected.
LayerModel layers(const GraphFrame& frame, const CurvePair& curves, Look look) {
    const bool cursorShown = frame.cursorTime.has_value();
    return LayerModel{
        curves.download,
        curves.upload,
        frame.end,
        frame.target,
        frame.span,
        frame.top,
        frame.plotArea,
        look.dark,
        look.plain,
        look.bold,
        frame.visiblePeak >= 1 && !cursorShown,
        {frame.target, frame.end, frame.span, frame.top, look.dark ? 1.0 : 0.0, look.plain ? 1.0 : 0.0,
         look.bold ? 1.0 : 0.0, cursorShown ? 1.0 : 0.0, curves.download.referenceSeconds()}};
}

// The inspected sample's marks: the line through the plot, a dot on each curve and the tooltip
// with the time and both rates.
void markCursor(GraphFrame& frame, const CurvePair& curves, components::core::ColorScheme scheme, Look look) {
    const ThroughputCurve& download = curves.download;
    const double c = *frame.cursorTime;
    const double cx = frame.x(c);
    const double downloadRate = download.value(c);
    const double uploadRate = curves.upload.value(c);
    frame.marks =
        CursorMarks{{cx, frame.plotArea.minY() - 6},
                    {cx, frame.plotArea.maxY()},
                    {cx, frame.y(uploadRate)},
                    {cx, frame.y(downloadRate)},
                    9,
                    color(TrafficSeries::upload, scheme),
                    color(TrafficSeries::download, scheme),
                    look.dark ? components::core::Rgb{0, 0, 0, 1} : components::core::Rgb{1, 1, 1, 1},
                    1.5};
    frame.tooltip = Tooltip{timeOfDayText(offsetBy(download.reference(), c)),
                            backend::formatRate(backend::clampedByteCount(downloadRate)),
                            backend::formatRate(backend::clampedByteCount(uploadRate)),
                            cx,
                            Colour::of(look.plain ? Colour::Role::windowBackground : Colour::Role::material),
                            Colour::of(Colour::Role::separator, 0.6)};
}

}  // namespace

double tooltipLeadingX(double cursorX, double plotWidth, double tooltipWidth) noexcept {
    if (tooltipWidth + cursorX + 12 > plotWidth) return cursorX - 10 - tooltipWidth;
    return cursorX + 10;
}

bool headerFitsOneRow(double ratesWidth, double controlsWidth, double availableWidth) noexcept {
    return ratesWidth + 28 + controlsWidth <= availableWidth;
}

double axisBandHeight(double captionLineHeight) noexcept {
    return std::max(16 * captionLineHeight / 12, captionLineHeight + 4);
}

double GraphFrame::x(double time) const noexcept {
    return plotArea.maxX() - plotArea.width * (end - time) / span;
}

double GraphFrame::y(double rate) const noexcept {
    return plotArea.maxY() - plotArea.height * std::min(1.04, rate / top);
}

ThroughputGraphModel::ThroughputGraphModel(std::shared_ptr<QSettings> defaults, std::function<Date()> clock)
    : defaults_(std::move(defaults)),
      clock_(std::move(clock)),
      window_(defaults_ ? storedGraphWindow(*defaults_) : GraphWindow::oneMinute),
      curves_(clock_) {}

const std::vector<backend::RateSample>& ThroughputGraphModel::shownSamples(
    const std::vector<backend::RateSample>& live) const noexcept {
    return snapshot_ ? *snapshot_ : live;
}

GraphFrame ThroughputGraphModel::evaluate(const std::vector<backend::RateSample>& live, Size plotSize,
                                          double axisHeight, const components::core::Appearance& appearance,
                                          bool windowVisible) {
    const std::vector<backend::RateSample>& shown = shownSamples(live);
    const Date now = clock_();
    const CurvePair& curves = curves_.curves(shown);

    GraphFrame frame;
    frame.paused = paused();
    frame.shownCount = shown.size();
    frame.descriptor = GraphDescriptor(shown, window_, paused(), now);
    points_ = frame.descriptor.points();
    frame.scrollsLive =
        !paused() && !appearance.reduceMotion && windowVisible && !hoverX_ && shown.size() >= 2;

    describeHeading(frame, shown, live.empty());
    layOutTimeRange(frame, curves.download, curves.upload, shown, now, plotSize, axisHeight);
    inspectSample(frame, curves.download);
    const Look look = lookOf(appearance);
    frame.layers = layers(frame, curves, look);
    if (frame.cursorTime) markCursor(frame, curves, appearance.colorScheme, look);
    describeOverlay(frame, shown.size());
    describeForAssistiveTechnologies(frame);
    return frame;
}

// The heading: the figures stay at the paused moment and do not follow the inspected sample.
void ThroughputGraphModel::describeHeading(GraphFrame& frame, const std::vector<backend::RateSample>& shown,
                                           bool liveEmpty) const {
    frame.figures = {figure(TrafficSeries::download, shown), figure(TrafficSeries::upload, shown)};
    if (frame.descriptor.peak() > 0) {
        const double peak = frame.descriptor.peak();
        //: The highest download rate the throughput graph shows. The placeholder is the rate.
        frame.peak = PeakItem{
            detail::qtr("Peak %1")
                .arg(backend::qs(backend::formatRate(backend::clampedByteCount(peak))))
                .toStdString(),
            //: Spoken form of the peak. The placeholder is the rate in words.
            detail::qtr("Peak download %1").arg(backend::qs(backend::spokenRate(peak))).toStdString()};
    }
    frame.window = window_;
    if (paused()) {
        //: The throughput graph's button while the graph is paused.
        frame.pauseButton = {detail::tr("Resume graph"), "play", true};
    } else {
        //: The throughput graph's button while the graph is live.
        frame.pauseButton = {detail::tr("Pause graph"), "pause", !liveEmpty};
    }
}

// The plot's time range: live, it is laid out one sample interval behind the newest sample and
// scrolls there. The axis scale follows the highest rate in range; the grid marks the paused
// moment.
void ThroughputGraphModel::layOutTimeRange(GraphFrame& frame, const ThroughputCurve& download,
                                           const ThroughputCurve& upload,
                                           const std::vector<backend::RateSample>& shown, Date now,
                                           Size plotSize, double axisHeight) {
    frame.plotSize = plotSize;
    frame.span = seconds(window_);
    frame.target = download.empty() ? 0 : download.times().back();
    frame.end = frame.target;
    if (frame.scrollsLive) {
        const double first = download.empty() ? 0 : download.times().front();
        frame.end = std::max(frame.target - sampleInterval(shown), first);
    }
    frame.start = frame.end - frame.span;
    const auto peakValue = [&](const ThroughputCurve& curve) {
        const auto peak = curve.peak(frame.start, frame.target);
        return peak ? peak->value : 0.0;
    };
    frame.visiblePeak = std::max(peakValue(download), peakValue(upload));
    frame.top = scale_.update(frame.visiblePeak, shown.empty() ? now : shown.back().date);
    frame.plotArea = {0, axisHeight, plotSize.width, plotSize.height - 2 * axisHeight};

    std::optional<Date> pausedAt;
    if (snapshot_ && !snapshot_->empty()) pausedAt = snapshot_->back().date;
    frame.grid = {frame.plotArea, frame.top, frame.span, pausedAt};
}

// The inspected sample: the keyboard's, else the one nearest to the pointer within the range.
void ThroughputGraphModel::inspectSample(GraphFrame& frame, const ThroughputCurve& download) const {
    if (cursor_) {
        frame.cursorTime = std::chrono::duration<double>(cursor_->date - download.reference()).count();
    } else if (hoverX_) {
        const double t = frame.end - (frame.plotArea.maxX() - *hoverX_) / frame.plotArea.width * frame.span;
        const auto nearest = download.nearestTime(t);
        if (nearest && frame.start <= *nearest && *nearest <= frame.end) frame.cursorTime = nearest;
    }
}

// What shows over the plot ("Measuring…" until two rates were measured, the window's empty text
// while nothing moved) and the focus ring.
void ThroughputGraphModel::describeOverlay(GraphFrame& frame, std::size_t shownCount) const {
    if (shownCount < 2) {
        //: Shown on the throughput graph until two rates were measured.
        frame.overlayText = detail::tr("Measuring…");
    } else if (frame.visiblePeak < 1) {
        frame.overlayText = emptyText(window_);
    }
    frame.focusRing = focused_;
}

// The graph as assistive technologies read it: its title, the inspected sample or the summary of
// the described points, and how to inspect.
void ThroughputGraphModel::describeForAssistiveTechnologies(GraphFrame& frame) const {
    frame.accessibleLabel = frame.descriptor.title();
    frame.accessibleValue = cursor_ ? inspectedSampleText(*cursor_)
                                    : graphValueText(frame.descriptor.points(), frame.descriptor.peak());
    //: Accessibility hint of the throughput graph.
    frame.accessibleHint = detail::tr("Use the left and right arrow keys to pause and inspect samples.");
}

void ThroughputGraphModel::togglePause(const std::vector<backend::RateSample>& live) {
    if (snapshot_) {
        snapshot_.reset();
    } else {
        snapshot_ = live;
    }
    cursor_.reset();
}

void ThroughputGraphModel::hoverMoved(double x) {
    hoverX_ = x;
    // The pointer takes over from the keyboard.
    cursor_.reset();
}

void ThroughputGraphModel::hoverEnded() {
    hoverX_.reset();
}

void ThroughputGraphModel::setFocused(bool focused) {
    if (focused == focused_) return;
    focused_ = focused;
    cursor_.reset();
}

bool ThroughputGraphModel::setWindow(GraphWindow window) {
    if (window == window_) return false;
    window_ = window;
    if (defaults_) storeGraphWindow(*defaults_, window);
    cursor_.reset();
    return true;
}

KeyResult ThroughputGraphModel::arrowKey(ArrowKey key, const std::vector<backend::RateSample>& live) {
    if (points_.empty()) return KeyResult::ignored;
    if (!snapshot_) snapshot_ = live;
    const std::size_t last = points_.size() - 1;
    std::size_t index = last;
    if (cursor_) {
        const auto found = std::find(points_.begin(), points_.end(), *cursor_);
        if (found != points_.end()) index = static_cast<std::size_t>(found - points_.begin());
    }
    if (key == ArrowKey::left) {
        index = index == 0 ? 0 : index - 1;
    } else {
        index = std::min(index + 1, last);
    }
    cursor_ = points_[index];
    return KeyResult::handled;
}

KeyResult ThroughputGraphModel::escapeKey() {
    if (!cursor_) return KeyResult::ignored;
    cursor_.reset();
    return KeyResult::handled;
}

}  // namespace tulvo::graph::core
