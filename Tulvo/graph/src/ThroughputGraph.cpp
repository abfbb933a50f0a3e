/*
 * Turns live rate samples into a heading and an interactive plot. New samples, a resize, the
 * pointer, keys, focus, the appearance and window visibility lead to ThroughputGraph::refresh(),
 * which evaluates the model into frame_ and hands that one frame to the heading and the plot. The
 * plot keeps a pointer to the frame and caches the grid and the curves as two pixmaps, so a tick
 * of the scroll animation repaints them at a new offset without laying out paths again. Input
 * takes the opposite way: the plot's event handlers call the graph, the graph changes the model,
 * and the result comes back as a new frame.
 */
#include "Tulvo/graph/ThroughputGraph.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "GraphAccessibility.hpp"
#include "GraphHeading.hpp"
#include "PlanPainter.hpp"
#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"
#include "Tulvo/components/WindowVisibility.hpp"

namespace tulvo::graph {

namespace {

// Shared by the grid labels, the tooltip and axisHeight(). The axis band is measured with this
// font, so labels drawn in another one might not fit it.
QFont captionTwo() {
    return components::textStyleFont(components::TextStyle::caption2);
}

}  // namespace

// --- ThroughputPlot

ThroughputPlot::ThroughputPlot(ThroughputGraph& graph, double plotHeight)
    : QWidget(&graph), graph_(graph), scroll_(new QVariantAnimation(this)) {
    installGraphAccessibility();
    // The height is fixed once here; sizeHint() and minimumSizeHint() then report the current
    // height, and the layout can change just the width.
    setFixedHeight(static_cast<int>(std::round(plotHeight)));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    // Without tracking, Qt sends move events only while a button is held, and hovering would show
    // no cursor.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // The animation runs from 0 to 1 whatever its duration. A tick carries no value to the
    // painting code: it asks for a repaint, and paintEvent() reads the progress back through
    // scrollProgress().
    scroll_->setStartValue(0.0);
    scroll_->setEndValue(1.0);
    scroll_->setEasingCurve(QEasingCurve::Linear);
    connect(scroll_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

QSize ThroughputPlot::sizeHint() const {
    return {480, height()};
}

QSize ThroughputPlot::minimumSizeHint() const {
    return {120, height()};
}

// A scroll that has finished, or was never started, counts as complete. The content then rests at
// its final offset instead of jumping back to the start once the animation stops.
double ThroughputPlot::scrollProgress() const noexcept {
    if (scroll_->state() != QAbstractAnimation::Running) return 1;
    return scroll_->currentValue().toDouble();
}

QString ThroughputPlot::accessibleLabel() const {
    return backend::qs(graph_.frame().accessibleLabel);
}

QString ThroughputPlot::accessibleValue() const {
    return backend::qs(graph_.frame().accessibleValue);
}

QString ThroughputPlot::accessibleHint() const {
    return backend::qs(graph_.frame().accessibleHint);
}

// Goes through chartDescriptor(), so the first call creates the descriptor, and later refreshes
// keep it up to date.
QString ThroughputPlot::chartSummary() const {
    return backend::qs(graph_.chartDescriptor().summary);
}

// Keeps the address of the frame, not a copy, so the frame must stay alive as long as the plot may
// paint. The graph passes its own member, which each refresh() overwrites in place.
void ThroughputPlot::present(const core::GraphFrame& frame) {
    frame_ = &frame;
    const core::Size bounds{static_cast<double>(width()), static_cast<double>(height())};
    // A plan comes back when the content or the size has changed. Otherwise the pixmap and the
    // running scroll are left alone, so that a mouse move, which also ends up here, does not
    // restart the motion.
    if (auto plan = layers_.setModel(frame.layers, bounds)) {
        layerPlan_ = std::move(plan);
        rebuildLayerContent();
        // The motion until the next sample.
        scroll_->stop();
        // With a duration of 0 the animation stays stopped and scrollProgress() gives 1. The plan
        // counts in seconds and the animation in milliseconds: 1.5 becomes 1500.
        if (layerPlan_->scrollDuration > 0) {
            scroll_->setDuration(static_cast<int>(std::round(layerPlan_->scrollDuration * 1000)));
            scroll_->start();
        }
    }
    rebuildGrid();

    // Refreshes are far more frequent than changes of text, so the new strings are compared with
    // those of the previous frame and an unchanged label or value raises no event.
    if (QAccessible::isActive()) {
        if (frame.accessibleLabel != spokenLabel_) {
            QAccessibleEvent event(this, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&event);
        }
        if (frame.accessibleValue != spokenValue_) {
            QAccessibleValueChangeEvent event(this, backend::qs(frame.accessibleValue));
            QAccessible::updateAccessibility(&event);
        }
    }
    // Stored even when no assistive client is active; one that connects later is told about
    // changes from then on, not about an outdated difference.
    spokenLabel_ = frame.accessibleLabel;
    spokenValue_ = frame.accessibleValue;
    update();
}

// Redraws the grid into its pixmap unless the key equals that of the last build. The key must hold
// everything the drawing depends on: the grid, the size, the pixel ratio, the appearance and the
// font. An input left out of it would leave a stale grid on screen. Without a frame or an area the
// old pixmap stays.
void ThroughputPlot::rebuildGrid() {
    if (!frame_ || width() <= 0 || height() <= 0) return;
    GridKey key{frame_->grid,
                {static_cast<double>(width()), static_cast<double>(height())},
                devicePixelRatioF(),
                components::appearanceOf(this),
                captionTwo()};
    if (gridKey_ && *gridKey_ == key) return;
    gridKey_ = key;
    const qreal ratio = devicePixelRatioF();
    // The pixmap is sized in device pixels, rounded up so that the last partial pixel is not cut
    // off: 101 points at a ratio of 1.5 are 151.5, hence 152. Setting the ratio afterwards lets
    // the painter work in points.
    gridPixmap_ = QPixmap(
        QSize(static_cast<int>(std::ceil(width() * ratio)), static_cast<int>(std::ceil(height() * ratio))));
    gridPixmap_.setDevicePixelRatio(ratio);
    gridPixmap_.fill(Qt::transparent);
    QPainter painter(&gridPixmap_);
    paintGrid(painter, core::planGrid(frame_->grid), this, key.font, key.font);
    ++gridBuilds_;
}

// Draws the curves as they stand before any scrolling; paintEvent() moves the finished pixmap. The
// plan must be stored in layerPlan_ before this runs.
void ThroughputPlot::rebuildLayerContent() {
    if (!layerPlan_) return;
    const qreal ratio = devicePixelRatioF();
    // The content reaches past the right edge by the distance it scrolls.
    const double contentWidth = layerPlan_->bounds.width + layerPlan_->scrollDx + 8;
    // A plot 600 points wide that scrolls by 10 gets 618 points of content. Shifted left by 10 at
    // the end of the scroll, it still reaches 608 and leaves no gap at the right edge.
    layerPixmap_ = QPixmap(QSize(static_cast<int>(std::ceil(contentWidth * ratio)),
                                 static_cast<int>(std::ceil(layerPlan_->bounds.height * ratio))));
    layerPixmap_.setDevicePixelRatio(ratio);
    layerPixmap_.fill(Qt::transparent);
    QPainter painter(&layerPixmap_);
    paintLayerContent(painter, *layerPlan_);
    ++layerBuilds_;
}

// Paints from back to front: grid, curves, leading dots, cursor marks, overlay text, tooltip,
// focus ring. Each step may cover the ones before it, so the order matters. Before the first
// present() there is no frame and nothing is painted.
void ThroughputPlot::paintEvent(QPaintEvent*) {
    if (!frame_) return;
    // The pixel ratio can change without a refresh, for instance when the window moves to another
    // screen. Both caches are checked here because a pixmap made for the old ratio would be drawn
    // scaled and blurred.
    if (layerPlan_ && !qFuzzyCompare(layerPixmap_.devicePixelRatio(), devicePixelRatioF()))
        rebuildLayerContent();
    if (gridKey_ && !qFuzzyCompare(gridKey_->pixelRatio, devicePixelRatioF())) rebuildGrid();

    QPainter painter(this);
    painter.drawPixmap(QPointF(0, 0), gridPixmap_);
    // Read once, so that the curves and the dots are placed for the same moment of the scroll.
    const double progress = scrollProgress();
    if (layerPlan_) {
        painter.save();
        painter.setClipRect(rect());
        painter.drawPixmap(QPointF(layerPlan_->scrollOffset(progress), 0), layerPixmap_);
        painter.restore();
        paintLeadingDots(painter, *layerPlan_, progress);
    }
    paintMarks(painter);

    // The text is aligned to the bottom of a rectangle that ends 34 points above the plot's lower
    // edge: at a height of 200 it stands on 166.
    if (frame_->overlayText) {
        painter.setFont(
            components::withWeight(components::textStyleFont(components::TextStyle::callout), QFont::Medium));
        painter.setPen(components::systemColor(components::core::SystemColor::label, this));
        painter.drawText(QRectF(0, 0, width(), height() - 34), Qt::AlignHCenter | Qt::AlignBottom,
                         backend::qs(*frame_->overlayText));
    }
    paintTooltip(painter);

    // The pen is 2 points wide and centred on its path, so an inset of 1 keeps the whole stroke
    // inside the widget.
    if (frame_->focusRing) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(QPen(components::systemColor(components::core::SystemColor::accent, this), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
    }
}

// Draws the vertical order line first, then the marks over it. Upload gets a square and download a
// circle, so the two can be told apart without colour.
void ThroughputPlot::paintMarks(QPainter& painter) {
    if (!frame_->marks) return;
    const core::CursorMarks& marks = *frame_->marks;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(components::systemColor(components::core::SystemColor::label, this), 1));
    painter.drawLine(QPointF(marks.lineFrom.x, marks.lineFrom.y), QPointF(marks.lineTo.x, marks.lineTo.y));
    // The plan gives centres and Qt wants corners: a mark of size 8 at x 100 runs from 96 to 104,
    // with the outline centred on that edge.
    const double half = marks.markSize / 2;
    painter.setPen(QPen(components::toQColor(marks.outline), marks.outlineWidth));
    painter.setBrush(components::toQColor(marks.uploadFill));
    painter.drawRect(QRectF(marks.upload.x - half, marks.upload.y - half, marks.markSize, marks.markSize));
    painter.setBrush(components::toQColor(marks.downloadFill));
    painter.drawEllipse(
        QRectF(marks.download.x - half, marks.download.y - half, marks.markSize, marks.markSize));
    painter.restore();
}

// Measures all texts before drawing, because the box must fit the widest of them and its position
// depends on its width. The rows are then laid out downwards from y.
void ThroughputPlot::paintTooltip(QPainter& painter) {
    if (!frame_->tooltip) return;
    const core::Tooltip& tip = *frame_->tooltip;
    const QFont timeFont = captionTwo();
    const QFont rateFont =
        components::withWeight(components::textStyleFont(components::TextStyle::caption), QFont::Medium);
    const QFont symbolFont = components::withWeight(captionTwo(), QFont::Bold);
    const QFontMetricsF timeMetrics(timeFont), rateMetrics(rateFont), symbolMetrics(symbolFont);
    constexpr double padX = 9, padY = 6, lineSpacing = 3, rowSpacing = 5;
    const double symbolSize = symbolMetrics.height();
    const double rowHeight = std::max(symbolSize, rateMetrics.height());
    // Both rows take the width of the longer rate, plus a square symbol and the gap after it.
    const double rowWidth = std::max(rateMetrics.horizontalAdvance(backend::qs(tip.download)),
                                     rateMetrics.horizontalAdvance(backend::qs(tip.upload))) +
                            symbolSize + rowSpacing;
    const double w = std::max(timeMetrics.horizontalAdvance(backend::qs(tip.time)), rowWidth) + 2 * padX;
    // One time line, two rows with a gap above each, and the padding. With a time line of 13 and
    // rows of 16 this is 13 + 2 * (3 + 16) + 12 = 63.
    const double h = timeMetrics.height() + 2 * (lineSpacing + rowHeight) + 2 * padY;
    const QRectF box(core::tooltipLeadingX(tip.cursorX, width(), w), 0, w, h);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A soft shadow, 2 points down.
    painter.setPen(Qt::NoPen);
    // Three translucent shapes, the widest first, imitate a blur. Each has an alpha of 12 (12.75
    // cut to an integer); where they overlap the darkness adds up, so the shadow fades outwards.
    for (int ring = 3; ring >= 1; --ring) {
        painter.setBrush(QColor(0, 0, 0, static_cast<int>(0.15 * 255 / 3)));
        painter.drawRoundedRect(box.translated(0, 2).adjusted(-ring, -ring + 1, ring, ring), 8 + ring,
                                8 + ring);
    }
    painter.setBrush(resolveColour(tip.background, this));
    painter.setPen(QPen(resolveColour(tip.border, this), 1));
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);

    double y = box.top() + padY;
    painter.setFont(timeFont);
    painter.setPen(components::inkColor(components::core::Ink::secondary, this));
    // drawText() with a point places the baseline, not the top of the text, hence the added
    // ascent.
    painter.drawText(QPointF(box.left() + padX, y + timeMetrics.ascent()), backend::qs(tip.time));
    y += timeMetrics.height() + lineSpacing;
    const bool dark = components::appearanceOf(this).isDark();
    // The box height above has room for exactly two rows; another series in the list would be
    // drawn below the box.
    for (core::TrafficSeries series : core::allTrafficSeries) {
        const QColor colour = components::toQColor(core::color(
            series, dark ? components::core::ColorScheme::dark : components::core::ColorScheme::light));
        const QPixmap arrow =
            components::symbolPixmap(series == core::TrafficSeries::download ? "arrow.down" : "arrow.up",
                                     static_cast<int>(std::round(symbolSize)), colour, devicePixelRatioF());
        painter.drawPixmap(QPointF(box.left() + padX, y + (rowHeight - symbolSize) / 2), arrow);
        painter.setFont(rateFont);
        painter.setPen(components::systemColor(components::core::SystemColor::label, this));
        painter.drawText(QPointF(box.left() + padX + symbolSize + rowSpacing,
                                 y + (rowHeight - rateMetrics.height()) / 2 + rateMetrics.ascent()),
                         backend::qs(series == core::TrafficSeries::download ? tip.download : tip.upload));
        y += rowHeight + lineSpacing;
    }
    painter.restore();
}

// Positions in the frame are computed from the plot's size, so a resize needs a new evaluation and
// not just a repaint.
void ThroughputPlot::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    graph_.refresh();
}

void ThroughputPlot::mouseMoveEvent(QMouseEvent* event) {
    graph_.hoverMoved(event->position().x());
    QWidget::mouseMoveEvent(event);
}

void ThroughputPlot::leaveEvent(QEvent* event) {
    graph_.hoverEnded();
    QWidget::leaveEvent(event);
}

// A key the model ignores goes on to QWidget, which leaves it unaccepted, so a parent can still
// use it.
void ThroughputPlot::keyPressEvent(QKeyEvent* event) {
    core::KeyResult result = core::KeyResult::ignored;
    switch (event->key()) {
        case Qt::Key_Left:
            result = graph_.arrowKey(core::ArrowKey::left);
            break;
        case Qt::Key_Right:
            result = graph_.arrowKey(core::ArrowKey::right);
            break;
        case Qt::Key_Escape:
            result = graph_.escapeKey();
            break;
        default:
            break;
    }
    if (result == core::KeyResult::handled) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ThroughputPlot::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    graph_.focusChanged(true);
}

// On the two early returns the model stays focused. When the focus comes back, focusChanged(true)
// finds no difference and does nothing.
void ThroughputPlot::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    // The plot keeps its focus within a window that merely becomes inactive.
    if (event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason) return;
    graph_.focusChanged(false);
}

// Accepting the override makes Qt deliver Escape as a normal key press, which reaches
// keyPressEvent() and then escapeKey(). Without a cursor the event is left alone, and Escape keeps
// its meaning for the surrounding dialog.
bool ThroughputPlot::event(QEvent* event) {
    // Escape would otherwise close a dialog around the graph before the plot sees it.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape && graph_.model().cursor()) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

// --- ThroughputGraph

ThroughputGraph::ThroughputGraph(std::shared_ptr<backend::TunnelLive> live, double plotHeight,
                                 QWidget* parent)
    : ThroughputGraph(std::move(live), plotHeight, Options{}, parent) {}

// A null `live` is allowed: nothing is connected and liveSamples() returns an empty list. The
// model and clock_ use the same clock, either the given one or the system's. The plot paints
// nothing until a refresh() hands it a frame, which its first resize event brings about.
ThroughputGraph::ThroughputGraph(std::shared_ptr<backend::TunnelLive> live, double plotHeight,
                                 Options options, QWidget* parent)
    : QWidget(parent),
      live_(std::move(live)),
      model_(
          options.defaults ? options.defaults : backend::standardUserDefaults(),
          options.clock ? options.clock : [] { return std::chrono::system_clock::now(); }),
      clock_(options.clock ? options.clock : [] { return std::chrono::system_clock::now(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    heading_ = new GraphHeading([this] { togglePause(); },
                                [this](core::GraphWindow window) { chooseWindow(window); }, this);
    plot_ = new ThroughputPlot(*this, plotHeight);
    layout->addWidget(heading_);
    layout->addWidget(plot_);
    // Room beyond what the graph needs stays below it.
    layout->addStretch(1);

    visibility_ = new components::WindowVisibilityReader(plot_);
    connect(visibility_, &components::WindowVisibilityReader::visibilityReported, this, [this](bool visible) {
        if (visible == windowVisible_) return;
        windowVisible_ = visible;
        refresh();
    });
    // Passing `this` as the context ends the connection when the graph is destroyed, although the
    // tunnel may live longer.
    if (live_) connect(live_.get(), &backend::TunnelLive::samplesChanged, this, [this] { refresh(); });
    components::watchAppearance(this, [this] { refresh(); });
}

ThroughputGraph::~ThroughputGraph() = default;

// Returns a reference, so the empty list must be static; a temporary would be gone before the
// caller reads it.
const std::vector<backend::RateSample>& ThroughputGraph::liveSamples() const {
    static const std::vector<backend::RateSample> none;
    return live_ ? live_->samples() : none;
}

double ThroughputGraph::axisHeight() const {
    return core::axisBandHeight(QFontMetricsF(captionTwo()).height());
}

// The order counts: frame_ is evaluated first, since the descriptor, the heading and the plot all
// read it. The plot already points at frame_, so it sees the new content even before present().
void ThroughputGraph::refresh() {
    if (!plot_) return;
    frame_ = model_.evaluate(liveSamples(),
                             {static_cast<double>(plot_->width()), static_cast<double>(plot_->height())},
                             axisHeight(), components::appearanceOf(this), windowVisible_);
    // Updated in place, and just when someone has asked for the descriptor before.
    if (chart_) frame_.descriptor.updateChartDescriptor(*chart_, clock_());
    heading_->present(frame_);
    plot_->present(frame_);
}

// Built on first use from the current frame. The reference stays tied to chart_, which refresh()
// updates afterwards.
const core::ChartDescriptor& ThroughputGraph::chartDescriptor() {
    if (!chart_) chart_ = frame_.descriptor.makeChartDescriptor(clock_());
    return *chart_;
}

QAbstractButton* ThroughputGraph::pauseButton() const noexcept {
    return heading_->pauseButton();
}

QAbstractButton* ThroughputGraph::windowButton(core::GraphWindow window) const noexcept {
    return heading_->windowButton(window);
}

bool ThroughputGraph::headingInOneRow() const noexcept {
    return heading_->inOneRow();
}

void ThroughputGraph::hoverMoved(double x) {
    model_.hoverMoved(x);
    refresh();
}

void ThroughputGraph::hoverEnded() {
    model_.hoverEnded();
    refresh();
}

// Repeated reports of the same state cause no evaluation.
void ThroughputGraph::focusChanged(bool focused) {
    if (focused == model_.focused()) return;
    model_.setFocused(focused);
    refresh();
}

// The samples are passed along with the key, and an ignored key leaves the frame as it is.
core::KeyResult ThroughputGraph::arrowKey(core::ArrowKey key) {
    const core::KeyResult result = model_.arrowKey(key, liveSamples());
    if (result == core::KeyResult::handled) refresh();
    return result;
}

core::KeyResult ThroughputGraph::escapeKey() {
    const core::KeyResult result = model_.escapeKey();
    if (result == core::KeyResult::handled) refresh();
    return result;
}

void ThroughputGraph::togglePause() {
    model_.togglePause(liveSamples());
    refresh();
}

void ThroughputGraph::chooseWindow(core::GraphWindow window) {
    if (model_.setWindow(window)) refresh();
}

}  // namespace tulvo::graph
