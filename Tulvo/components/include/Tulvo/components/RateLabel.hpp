#pragma once
// A tunnel's newest download and upload rates, each with its arrow, in the caption style and the
// secondary Ink; the two rows wrap onto two lines when the space is narrow. Each row is one
// accessible element that speaks its rate in words ("Download 12 kilobytes per second").

#include <QWidget>
#include <array>
#include <optional>

#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/components/core/StatusMarks.hpp"

class QLabel;

namespace tulvo::components {

class RateLabel : public QWidget {
    Q_OBJECT

  public:
    explicit RateLabel(QWidget* parent = nullptr);

    // The newest sample; none before the first.
    void setSample(const std::optional<backend::RateSample>& sample);
    const std::optional<backend::RateSample>& sample() const noexcept { return sample_; }

    // The row of a direction, and its text.
    QWidget* row(core::RateDirection direction) const;
    QString text(core::RateDirection direction) const;

  private:
    struct Row {
        QWidget* widget = nullptr;
        QLabel* symbol = nullptr;
        QLabel* text = nullptr;
    };
    void display(const std::array<core::RateRow, 2>& rows);
    void restyle();

    std::optional<backend::RateSample> sample_;
    std::array<Row, 2> rows_;
};

}  // namespace tulvo::components
