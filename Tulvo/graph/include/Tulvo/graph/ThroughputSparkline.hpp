#pragma once
// The small throughput graph of the menu bar rows and the sidebar: the last minute of download
// and upload as two lines over a faint baseline, with a light gradient under the download line.
// No axes, labels or hover; hidden from assistive technologies. It fills the size its parent
// gives it and redraws only when its samples, its size or its appearance change.

#include <QWidget>
#include <memory>
#include <vector>

#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/graph/core/SparklinePlan.hpp"

namespace tulvo::graph {

class ThroughputSparkline : public QWidget {
    Q_OBJECT

  public:
    explicit ThroughputSparkline(std::vector<backend::RateSample> samples = {}, QWidget* parent = nullptr);

    const std::vector<backend::RateSample>& samples() const noexcept { return samples_; }
    void setSamples(std::vector<backend::RateSample> samples);

    // The plan of the last drawing's inputs.
    const core::SparklinePlan& plan() const noexcept { return plan_; }

    QSize sizeHint() const override { return {52, 20}; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void replan();

    std::vector<backend::RateSample> samples_;
    core::SparklinePlan plan_;
};

// The sparkline of a tunnel's live data, redrawn whenever the store changes its samples. It sets
// no size of its own: the caller frames it.
class LiveSparkline : public ThroughputSparkline {
    Q_OBJECT

  public:
    explicit LiveSparkline(std::shared_ptr<backend::TunnelLive> live, QWidget* parent = nullptr);

  private:
    std::shared_ptr<backend::TunnelLive> live_;
};

}  // namespace tulvo::graph
