#pragma once
// A button drawn as its content alone, without a bezel or the style's focus frame: a symbol, a
// title, or both, and optionally a trailing symbol (a menu's chevron). Its colour is an Ink or the
// label colour; a disabled button fades. It takes keyboard focus by Tab only, so give it a
// KeyboardOutline to show that focus. The title is its accessible name also while only the
// symbol is shown.

#include <optional>
#include <string>
#include <string_view>

#include "Tulvo/components/HoverButton.hpp"
#include "Tulvo/components/core/Appearance.hpp"

namespace tulvo::components {

class PlainButton : public HoverButton {
    Q_OBJECT

  public:
    explicit PlainButton(QWidget* parent = nullptr);
    PlainButton(const QString& title, std::string_view symbol, QWidget* parent = nullptr);

    void setSymbol(std::string_view symbol);
    const std::string& symbol() const noexcept { return symbol_; }
    void setTrailingSymbol(std::string_view symbol);
    // Only the symbols are drawn; the title stays the accessible name.
    void setTitleShown(bool shown);
    bool isTitleShown() const noexcept { return titleShown_; }
    // The colour: an Ink, else a system colour (the label colour unless set).
    void setInk(std::optional<core::Ink> ink);
    std::optional<core::Ink> ink() const noexcept { return ink_; }
    void setSystemColor(core::SystemColor color);
    // The symbol's side in logical pixels; 0: as tall as the text.
    void setSymbolSize(int size);
    void setTrailingSymbolSize(int size);
    void setSpacing(int spacing);
    void setPadding(const QMargins& padding);

    QColor foreground() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int symbolSide() const;
    int trailingSide() const;

    std::string symbol_;
    std::string trailing_;
    bool titleShown_ = true;
    std::optional<core::Ink> ink_;
    core::SystemColor systemColor_ = core::SystemColor::label;
    int symbolSize_ = 0;
    int trailingSize_ = 0;
    int spacing_ = 4;
    QMargins padding_;
};

}  // namespace tulvo::components
