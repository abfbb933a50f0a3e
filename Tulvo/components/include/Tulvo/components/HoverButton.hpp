#pragma once
// The base of the app's plain buttons: a button that draws its own content, takes keyboard focus by
// Tab, repaints as the pointer comes and goes and as it is enabled or disabled, and may fill a
// rounded rectangle while the pointer is over it.

#include <QAbstractButton>
#include <optional>

class QPainter;

namespace tulvo::components {

class HoverButton : public QAbstractButton {
    Q_OBJECT

  public:
    explicit HoverButton(QWidget* parent = nullptr);

    // Fills a rounded rectangle with these corners while the pointer is over the enabled button.
    void setHoverFill(double cornerRadius = 6);

  protected:
    bool event(QEvent* event) override;
    // The hover fill, when there is one and the pointer is over the enabled button.
    void paintHoverFill(QPainter& painter) const;

  private:
    std::optional<double> hoverRadius_;
};

}  // namespace tulvo::components
