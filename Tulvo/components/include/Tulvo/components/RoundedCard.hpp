#pragma once
// The rounded card of a grouped form: a box with 8 px corners, filled in the control background
// and outlined by a one-pixel separator line, drawn again whenever its appearance changes. What it
// holds (its layout and rows) is its user's.

#include <QWidget>

namespace tulvo::components {

class RoundedCard : public QWidget {
    Q_OBJECT

  public:
    explicit RoundedCard(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tulvo::components
