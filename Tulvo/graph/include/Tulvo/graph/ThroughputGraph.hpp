#pragma once
// The live download and upload graph of one connected tunnel: the newest rates in large figures,
// the peak download of the window, a choice of the time window and a pause button above a plot
// of both curves with a grid and axis labels. Live, the plot scrolls by one sample interval after
// each new sample; the user can pause it and inspect samples with the pointer or the left and
// right arrow keys.
//
// The decisions are ThroughputGraphModel's; the widgets here paint its frames and forward input.
// Nothing is drawn on a timer: the plot's pixmaps are rebuilt when a sample arrives or the size
// or appearance changes, and the motion until the next sample is one animation.

#include <QFont>
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <memory>

#include "Tulvo/graph/core/ThroughputGraphModel.hpp"

class QAbstractButton;
class QSettings;
class QVariantAnimation;

namespace tulvo::backend {
class TunnelLive;
}  // namespace tulvo::backend

namespace tulvo::components {
class WindowVisibilityReader;
}  // namespace tulvo::components

namespace tulvo::graph {}  // namespace tulvo::graph

namespace tulvo::graph {

class ThroughputGraph;
class GraphHeading;

// The plot: grid, curves, leading dots, the inspected sample's marks and tooltip, the text on an
// empty plot and the focus ring. Focusable; an accessible chart.
class ThroughputPlot : public QWidget {
    Q_OBJECT

  public:
    explicit ThroughputPlot(ThroughputGraph& graph, double plotHeight);

    // How far the current scroll has come (0 … 1); 1 when nothing scrolls.
    double scrollProgress() const noexcept;
    // The running scroll, for tests that step through it.
    QVariantAnimation* scrollAnimation() const noexcept { return scroll_; }
    const std::optional<core::LayerPlan>& layerPlan() const noexcept { return layerPlan_; }

    // How often each pixmap was drawn.
    std::size_t gridBuilds() const noexcept { return gridBuilds_; }
    std::size_t layerBuilds() const noexcept { return layerBuilds_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // What assistive technologies read: the frame's label, value and hint, and the chart's summary
    // as its help text.
    QString accessibleLabel() const;
    QString accessibleValue() const;
    QString accessibleHint() const;
    QString chartSummary() const;

    // Takes a new frame: rebuilds what its content needs and repaints.
    void present(const core::GraphFrame& frame);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool event(QEvent* event) override;

  private:
    struct GridKey {
        core::GraphGrid grid;
        core::Size size;
        qreal pixelRatio = 1;
        components::core::Appearance appearance;
        QFont font;
        bool operator==(const GridKey&) const = default;
    };

    void rebuildGrid();
    void rebuildLayerContent();
    void paintTooltip(QPainter& painter);
    void paintMarks(QPainter& painter);

    ThroughputGraph& graph_;
    const core::GraphFrame* frame_ = nullptr;
    std::string spokenLabel_;
    std::string spokenValue_;
    core::ThroughputLayers layers_;
    std::optional<core::LayerPlan> layerPlan_;
    QPixmap layerPixmap_;
    std::optional<GridKey> gridKey_;
    QPixmap gridPixmap_;
    QVariantAnimation* scroll_;
    std::size_t gridBuilds_ = 0;
    std::size_t layerBuilds_ = 0;
};

class ThroughputGraph : public QWidget {
    Q_OBJECT

  public:
    using Window = core::GraphWindow;

    struct Options {
        std::shared_ptr<QSettings> defaults;  // the user defaults; the app's own when not given
        std::function<Date()> clock;          // the current date; the system clock when not given
    };

    // The graph of a tunnel's live data (TunnelStore::live), with a plot `plotHeight` points high
    // (axis bands included). A graph for another tunnel is a new graph, with fresh state.
    ThroughputGraph(std::shared_ptr<backend::TunnelLive> live, double plotHeight, QWidget* parent = nullptr);
    ThroughputGraph(std::shared_ptr<backend::TunnelLive> live, double plotHeight, Options options,
                    QWidget* parent = nullptr);
    ~ThroughputGraph() override;

    const core::ThroughputGraphModel& model() const noexcept { return model_; }
    const core::GraphFrame& frame() const noexcept { return frame_; }
    // The chart handed to assistive technologies; made on first use, refreshed with every frame.
    const core::ChartDescriptor& chartDescriptor();

    ThroughputPlot* plot() const noexcept { return plot_; }
    QAbstractButton* pauseButton() const noexcept;
    QAbstractButton* windowButton(core::GraphWindow window) const noexcept;
    // The heading's arrangement: figures and controls in one row, or the controls underneath.
    bool headingInOneRow() const noexcept;

  private:
    friend class ThroughputPlot;

    // Evaluates the model for the current samples, size and appearance and shows the frame.
    void refresh();
    const std::vector<backend::RateSample>& liveSamples() const;
    double axisHeight() const;

    void hoverMoved(double x);
    void hoverEnded();
    void focusChanged(bool focused);
    core::KeyResult arrowKey(core::ArrowKey key);
    core::KeyResult escapeKey();
    void togglePause();
    void chooseWindow(core::GraphWindow window);

    std::shared_ptr<backend::TunnelLive> live_;
    core::ThroughputGraphModel model_;
    core::GraphFrame frame_;
    std::optional<core::ChartDescriptor> chart_;
    std::function<Date()> clock_;
    bool windowVisible_ = true;
    GraphHeading* heading_ = nullptr;
    ThroughputPlot* plot_ = nullptr;
    components::WindowVisibilityReader* visibility_ = nullptr;
};

}  // namespace tulvo::graph
