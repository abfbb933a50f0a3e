#pragma once
// The app's own keyboard-focus ring for small plain controls: while the control has keyboard
// focus, a rounded outline in the accent colour, 2 pixels outside the control on every side.
// The ring takes no clicks (they reach the control beneath) and is hidden from assistive
// technologies. It follows the control: its place, size, visibility and parent.

#include <QPointer>
#include <QWidget>

namespace tulvo::components {

class KeyboardOutline : public QWidget {
    Q_OBJECT

  public:
    // Gives `control` a ring (or returns the one it has). The ring belongs to the control.
    static KeyboardOutline* attach(QWidget* control);
    // The ring of a control, if it has one.
    static KeyboardOutline* of(const QWidget* control);
    ~KeyboardOutline() override;

    QWidget* control() const { return control_; }

    // The outline's path, in the ring widget's coordinates.
    QRectF ringRect() const;

    static constexpr double cornerRadius = 5;
    static constexpr double outset = 2;
    static constexpr double lineWidth = 2;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    explicit KeyboardOutline(QWidget* control);
    void follow();

    QPointer<QWidget> control_;
};

}  // namespace tulvo::components
