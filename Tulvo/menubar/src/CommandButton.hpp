#pragma once
// The plain buttons of the tray panel: a tunnel's name in its row, and the footer's commands. A
// button draws its content alone: an optional symbol in a column of its own, the title (which
// wraps onto more lines rather than being cut off), and an optional hint at the trailing edge
// (a shortcut). It may fill a rounded rectangle while the pointer is over it. It takes the
// keyboard focus by Tab and shows it with the app's focus ring.

#include <QFont>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Tulvo/components/HoverButton.hpp"
#include "Tulvo/components/core/Appearance.hpp"

namespace tulvo::menubar {

class CommandButton : public components::HoverButton {
    Q_OBJECT

  public:
    explicit CommandButton(QWidget* parent = nullptr);

    void setSymbol(std::string_view symbol, int columnWidth);
    void setHint(const QString& hint);
    const QString& hint() const noexcept { return hint_; }
    void setPadding(const QMargins& padding);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    // The arrow keys belong to the panel (they move between the tunnels' switches), not to a
    // move between buttons.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // The title's room in a button of this width.
    int titleWidth(int width) const;
    int titleHeight(int width) const;

    // The title's heights as last measured at two widths: the layouts ask for them again and
    // again (the panel measures its list with and without room for a scroll bar).
    struct Measured {
        int width = -1;
        QString text;
        QFont font;
        int height = 0;
    };
    mutable std::array<Measured, 2> measured_;

    std::string symbol_;
    int symbolColumn_ = 0;
    QString hint_;
    QMargins padding_;
};

}  // namespace tulvo::menubar
