#pragma once
// The coloured symbol of a tunnel's health: a ring when off, a dotted ring while connecting, a
// check when healthy, a triangle when degraded and an octagon on error, in the matching Ink.
// Degraded and failed dots are accessible elements named after the health; the others are
// hidden from assistive technologies (the status text beside them says as much).

#include <QWidget>

#include "Tulvo/backend/Tunnel.hpp"

namespace tulvo::components {

class StatusDot : public QWidget {
    Q_OBJECT

  public:
    // `size`: the symbol's side in logical pixels; the dot is 5 pixels wider.
    explicit StatusDot(backend::DisplayHealth health = backend::DisplayHealth::off, int size = 11,
                       QWidget* parent = nullptr);

    backend::DisplayHealth health() const noexcept { return health_; }
    void setHealth(backend::DisplayHealth health);
    int symbolSize() const noexcept { return size_; }
    void setSymbolSize(int size);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void describe();

    backend::DisplayHealth health_;
    int size_;
};

}  // namespace tulvo::components
