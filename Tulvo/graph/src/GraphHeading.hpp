#pragma once
// The part of the throughput graph above the plot: the newest download and upload rates in large
// figures, and the controls (the peak item, the window picker, the pause button), side by side
// when both fit, else the controls under the figures.

#include <QAbstractButton>
#include <QLayout>
#include <QWidget>
#include <array>
#include <functional>

#include "Tulvo/graph/core/ThroughputGraphModel.hpp"

class QAbstractButton;
class QButtonGroup;
class QToolButton;

namespace tulvo::graph {

// One series' legend and its newest rate, the number large and the unit small.
class RateFigureView : public QWidget {
    Q_OBJECT

  public:
    RateFigureView(core::TrafficSeries series, QWidget* parent = nullptr);
    void present(const core::RateFigure& figure);
    const core::RateFigure& figure() const noexcept { return figure_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    struct Fonts {
        QFont legend;
        QFont big;
        QFont unit;
        QFont symbol;
    };
    Fonts fonts() const;

    core::TrafficSeries series_;
    core::RateFigure figure_;
};

// The peak legend (a ring) and "Peak …".
class PeakItemView : public QWidget {
    Q_OBJECT

  public:
    explicit PeakItemView(QWidget* parent = nullptr);
    void present(const core::PeakItem& item);
    const QString& text() const noexcept { return text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

// One segment of the window picker: its short label, filled in the accent colour while chosen.
class SegmentButton : public QAbstractButton {
    Q_OBJECT

  public:
    enum class Position { first, middle, last };
    SegmentButton(Position position, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Position position_;
};

// Two groups: one row while both fit at their preferred widths, else stacked 10 points apart.
class HeadingLayout : public QLayout {
    Q_OBJECT

  public:
    HeadingLayout(QWidget* rates, QWidget* controls, QWidget* parent);
    ~HeadingLayout() override;

    bool inOneRow(int width) const;

    void addItem(QLayoutItem* item) override;
    int count() const override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

  private:
    QLayoutItem* rates_;
    QLayoutItem* controls_;
};

class GraphHeading : public QWidget {
    Q_OBJECT

  public:
    GraphHeading(std::function<void()> togglePause, std::function<void(core::GraphWindow)> chooseWindow,
                 QWidget* parent = nullptr);
    void present(const core::GraphFrame& frame);

    QAbstractButton* pauseButton() const noexcept;
    QAbstractButton* windowButton(core::GraphWindow window) const noexcept;
    bool inOneRow() const;

    // At least one row high; the height for a width comes from heightForWidth.
    QSize minimumSizeHint() const override;

  protected:
    bool event(QEvent* event) override;

  private:
    void applyAppearance();

    std::array<RateFigureView*, 2> figures_;
    PeakItemView* peak_;
    QWidget* picker_;
    QButtonGroup* windows_;
    std::array<SegmentButton*, 3> windowButtons_;
    QToolButton* pause_;
    QString pauseSymbol_;
    HeadingLayout* layout_;
};

}  // namespace tulvo::graph
