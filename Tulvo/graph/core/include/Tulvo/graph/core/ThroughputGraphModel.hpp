#pragma once
// The decisions of the live throughput graph of one tunnel: which samples it shows (live, or
// frozen while paused), the figures and controls above the plot, and for a plot of a given size
// the time range, the axis top, the grid, the layers, the inspected sample with its marks and
// tooltip, the text on an empty plot and the spoken texts.
//
// The state changes only through the handlers below (pause button, pointer, focus, window
// choice, arrow and escape keys); each evaluation computes a frame from that state and the
// tunnel's samples. Main thread only.

#include <QSettings>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/backend/Formatters.hpp"
#include "Tulvo/components/core/Appearance.hpp"
#include "Tulvo/graph/core/GraphDescriptor.hpp"
#include "Tulvo/graph/core/GraphGrid.hpp"
#include "Tulvo/graph/core/GraphLayers.hpp"
#include "Tulvo/graph/core/GraphWindow.hpp"
#include "Tulvo/graph/core/ThroughputCurve.hpp"

namespace tulvo::graph::core {

// The newest rate of one series above the plot.
struct RateFigure {
    TrafficSeries series = TrafficSeries::download;
    std::string title;
    // The rate text and where its number lies; none before the first sample (shown as "–").
    std::optional<backend::RateTextParts> text;
    std::string accessibleValue;  // the rate in words, or "No data yet"
};

struct PeakItem {
    std::string text;             // "Peak 1.2 MB/s"
    std::string accessibleLabel;  // "Peak download 1.2 megabytes per second"
};

struct PauseButton {
    std::string title;   // "Pause graph" or "Resume graph"
    std::string symbol;  // "pause" or "play"
    bool enabled = false;
};

// The marks of the inspected sample: a vertical line and a mark on each curve (a square for
// upload, drawn first; a circle for download over it), filled in the series colour and outlined.
struct CursorMarks {
    Point lineFrom;
    Point lineTo;  // the line is 1 point wide in the primary colour
    Point upload;
    Point download;
    double markSize = 9;
    components::core::Rgb uploadFill;
    components::core::Rgb downloadFill;
    components::core::Rgb outline;  // black in the dark scheme, white otherwise
    double outlineWidth = 1.5;
};

// The tooltip of the inspected sample: its time and both rates.
struct Tooltip {
    std::string time;
    std::string download;
    std::string upload;
    double cursorX = 0;  // where the cursor line stands
    // The window's background with reduce transparency or increased contrast, else a material.
    Colour background = Colour::of(Colour::Role::material);
    Colour border = Colour::of(Colour::Role::separator, 0.6);
};

// Where the tooltip's leading edge goes: 10 points right of the cursor line, or 10 points left of
// it when it would come within 2 points of the plot's right edge.
double tooltipLeadingX(double cursorX, double plotWidth, double tooltipWidth) noexcept;

// The heading's two groups share one row when both fit side by side at 28 points apart;
// otherwise the controls go under the figures.
bool headerFitsOneRow(double ratesWidth, double controlsWidth, double availableWidth) noexcept;

// The height of the bands above and below the plot area: 16 points for a small caption line 12
// points high, scaled with it, and never less than the line and the 4-point gap under the plot.
double axisBandHeight(double captionLineHeight) noexcept;

struct GraphFrame {
    bool paused = false;
    bool scrollsLive = false;
    std::size_t shownCount = 0;
    GraphDescriptor descriptor;

    // The heading.
    std::array<RateFigure, 2> figures;  // download, upload
    std::optional<PeakItem> peak;
    GraphWindow window = GraphWindow::oneMinute;
    PauseButton pauseButton;

    // The plot, for a plot of `plotSize` (the plot area with its axis bands).
    Size plotSize;
    Rect plotArea;
    double span = 60;
    double target = 0;
    double end = 0;
    double start = 0;
    double visiblePeak = 0;
    double top = GraphScale::initialTop;
    GraphGrid grid;
    LayerModel layers;
    std::optional<double> cursorTime;
    std::optional<CursorMarks> marks;
    std::optional<Tooltip> tooltip;
    std::optional<std::string> overlayText;  // "Measuring…" or the window's empty text
    bool focusRing = false;

    std::string accessibleLabel;
    std::string accessibleValue;
    std::string accessibleHint;

    // The plot's mapping from curve time and rate to its coordinates.
    double x(double time) const noexcept;
    double y(double rate) const noexcept;
};

enum class ArrowKey { left, right };
enum class KeyResult { handled, ignored };

class ThroughputGraphModel {
  public:
    // `defaults` holds "throughputWindow"; `clock` stands in for the dates of missing samples.
    ThroughputGraphModel(
        std::shared_ptr<QSettings> defaults,
        std::function<Date()> clock = [] { return std::chrono::system_clock::now(); });

    // State.
    bool paused() const noexcept { return snapshot_.has_value(); }
    const std::optional<std::vector<backend::RateSample>>& snapshot() const noexcept { return snapshot_; }
    const std::optional<backend::RateSample>& cursor() const noexcept { return cursor_; }
    const std::optional<double>& hoverX() const noexcept { return hoverX_; }
    bool focused() const noexcept { return focused_; }
    GraphWindow window() const noexcept { return window_; }
    const GraphScale& scale() const noexcept { return scale_; }
    const CurveCache& curveCache() const noexcept { return curves_; }

    // The samples the graph shows: the frozen ones while paused, else the live ones.
    const std::vector<backend::RateSample>& shownSamples(
        const std::vector<backend::RateSample>& live) const noexcept;

    // One evaluation for the tunnel's live samples and a plot of `plotSize` whose axis bands are
    // `axisHeight` high, in the appearance (and its motion and transparency settings) given. It moves the
    // axis scale and remembers the described points for the arrow keys.
    GraphFrame evaluate(const std::vector<backend::RateSample>& live, Size plotSize, double axisHeight,
                        const components::core::Appearance& appearance, bool windowVisible);

    // Handlers.
    void togglePause(const std::vector<backend::RateSample>& live);
    void hoverMoved(double x);
    void hoverEnded();
    void setFocused(bool focused);
    // Stores the choice at once; a change clears the keyboard cursor. Returns whether it changed.
    bool setWindow(GraphWindow window);
    KeyResult arrowKey(ArrowKey key, const std::vector<backend::RateSample>& live);
    KeyResult escapeKey();

  private:
    // The steps of an evaluation.
    void describeHeading(GraphFrame& frame, const std::vector<backend::RateSample>& shown,
                         bool liveEmpty) const;
    void layOutTimeRange(GraphFrame& frame, const ThroughputCurve& download, const ThroughputCurve& upload,
                         const std::vector<backend::RateSample>& shown, Date now, Size plotSize,
                         double axisHeight);
    void inspectSample(GraphFrame& frame, const ThroughputCurve& download) const;
    void describeOverlay(GraphFrame& frame, std::size_t shownCount) const;
    void describeForAssistiveTechnologies(GraphFrame& frame) const;

    std::shared_ptr<QSettings> defaults_;
    std::function<Date()> clock_;
    std::optional<std::vector<backend::RateSample>> snapshot_;
    std::optional<backend::RateSample> cursor_;
    std::optional<double> hoverX_;
    bool focused_ = false;
    GraphWindow window_;
    GraphScale scale_;
    CurveCache curves_;
    // The points described by the last evaluation: what the arrow keys walk.
    std::vector<backend::RateSample> points_;
};

}  // namespace tulvo::graph::core
