/*
 * Draws a small chart of rate samples as decoration, hidden from accessibility. New samples, a new
 * size or a new appearance lead to replan(), and painting reads the stored plan. LiveSparkline
 * feeds it from a tunnel.
 */
#include "Tulvo/graph/ThroughputSparkline.hpp"

#include <QPainter>

#include "PlanPainter.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/Palette.hpp"

namespace tulvo::graph {

ThroughputSparkline::ThroughputSparkline(std::vector<backend::RateSample> samples, QWidget* parent)
    : QWidget(parent), samples_(std::move(samples)) {
    components::setAccessibilityHidden(this, true);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    // Repaints even if the plan comes out equal, because colours named by role are resolved while
    // painting.
    components::watchAppearance(this, [this] {
        replan();
        update();
    });
}

void ThroughputSparkline::setSamples(std::vector<backend::RateSample> samples) {
    samples_ = std::move(samples);
    replan();
}

void ThroughputSparkline::replan() {
    core::SparklinePlan plan =
        core::planSparkline(samples_, {static_cast<double>(width()), static_cast<double>(height())},
                            components::appearanceOf(this), components::backgroundProminenceOf(this),
                            std::chrono::system_clock::now());
    // An equal plan would give the same picture, so no repaint is requested.
    if (plan == plan_) return;
    plan_ = std::move(plan);
    update();
}

void ThroughputSparkline::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    replan();
}

void ThroughputSparkline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setClipRect(rect());
    paintSparkline(painter, plan_, this);
}

// The base is initialised before live_, so `live` can still be read here; the move comes
// afterwards. A null `live` leaves an empty chart.
LiveSparkline::LiveSparkline(std::shared_ptr<backend::TunnelLive> live, QWidget* parent)
    : ThroughputSparkline(live ? live->samples() : std::vector<backend::RateSample>{}, parent),
      live_(std::move(live)) {
    if (live_)
        connect(live_.get(), &backend::TunnelLive::samplesChanged, this,
                [this] { setSamples(live_->samples()); });
}

}  // namespace tulvo::graph
