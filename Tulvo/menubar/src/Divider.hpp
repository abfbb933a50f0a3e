#pragma once
// A one-pixel line across its parent in the separator colour of its appearance.

#include <QWidget>

namespace tulvo::menubar {

class Divider : public QWidget {
  public:
    explicit Divider(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tulvo::menubar
