#pragma once
// An on/off switch: a rounded track with a round knob, filled with the accent colour when on.
// It shows the value its owner gives it (setChecked) and never changes that value itself: a
// click or the Space key emits clicked() and leaves the switch as it was, so that the switch
// always shows its model's state and settles when the model changes. Assistive technologies see
// a checkable button with its checked state. It takes the keyboard focus by Tab and by click and
// shows it with a ring in the accent colour.

#include <QAbstractButton>

namespace tulvo::components {

class Switch : public QAbstractButton {
    Q_OBJECT

  public:
    enum class ControlSize { small, regular };

    explicit Switch(QWidget* parent = nullptr);

    void setControlSize(ControlSize size);
    ControlSize controlSize() const noexcept { return size_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    // The owner decides the value.
    void nextCheckState() override {}
    bool hitButton(const QPoint& pos) const override;

  private:
    QRectF trackRect() const;

    ControlSize size_ = ControlSize::regular;
};

}  // namespace tulvo::components
