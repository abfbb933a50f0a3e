/*
 * Paints a button as a row of leading symbol, title and trailing symbol over the hover fill.
 * sizeHint() and paintEvent() walk the parts in the same order with the same sides and spacing, so
 * a change to one has to be made in the other. Setters that alter the size call updateGeometry();
 * the fixed size policy then makes a layout use the new hint.
 */
#include "Tulvo/components/PlainButton.hpp"

#include <QPainter>
#include <algorithm>

#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"

namespace tulvo::components {

PlainButton::PlainButton(QWidget* parent) : HoverButton(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Colours are resolved at paint time, so a repaint is enough when the appearance changes.
    watchAppearance(this, [this] { update(); });
}

PlainButton::PlainButton(const QString& title, std::string_view symbol, QWidget* parent)
    : PlainButton(parent) {
    setText(title);
    setSymbol(symbol);
}

void PlainButton::setSymbol(std::string_view symbol) {
    symbol_ = std::string(symbol);
    updateGeometry();
    update();
}

void PlainButton::setTrailingSymbol(std::string_view symbol) {
    trailing_ = std::string(symbol);
    updateGeometry();
    update();
}

void PlainButton::setTitleShown(bool shown) {
    titleShown_ = shown;
    updateGeometry();
    update();
}

void PlainButton::setInk(std::optional<core::Ink> ink) {
    ink_ = ink;
    update();
}

void PlainButton::setSystemColor(core::SystemColor color) {
    systemColor_ = color;
    update();
}

void PlainButton::setSymbolSize(int size) {
    symbolSize_ = size;
    updateGeometry();
    update();
}

void PlainButton::setTrailingSymbolSize(int size) {
    trailingSize_ = size;
    updateGeometry();
    update();
}

void PlainButton::setSpacing(int spacing) {
    spacing_ = spacing;
    updateGeometry();
}

void PlainButton::setPadding(const QMargins& padding) {
    padding_ = padding;
    updateGeometry();
}

QColor PlainButton::foreground() const {
    // An ink, when set, takes precedence over the system colour. The fade multiplies the colour's
    // own alpha, so a colour at 0.5 becomes 0.2 when disabled or 0.3 while pressed; disabled wins
    // over pressed.
    QColor color = ink_ ? inkColor(*ink_, this) : systemColor(systemColor_, this);
    if (!isEnabled())
        color.setAlphaF(color.alphaF() * 0.4f);
    else if (isDown())
        color.setAlphaF(color.alphaF() * 0.6f);
    return color;
}

int PlainButton::symbolSide() const {
    if (symbol_.empty()) return 0;
    return symbolSize_ > 0 ? symbolSize_ : fontMetrics().height();
}

int PlainButton::trailingSide() const {
    if (trailing_.empty()) return 0;
    // Integer arithmetic: a font height of 20 gives 40 / 3 = 13.
    return trailingSize_ > 0 ? trailingSize_ : fontMetrics().height() * 2 / 3;
}

QSize PlainButton::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    int width = 0;
    int height = 0;
    int parts = 0;
    // Spacing goes before each part but the first, and absent parts with width 0 add none. A 16 by
    // 16 symbol and a 40 by 18 title with spacing 4 give 60 by 18.
    const auto add = [&](int w, int h) {
        if (w <= 0) return;
        width += (parts++ > 0 ? spacing_ : 0) + w;
        height = std::max(height, h);
    };
    add(symbolSide(), symbolSide());
    if (titleShown_ && !text().isEmpty()) add(metrics.horizontalAdvance(text()), metrics.height());
    add(trailingSide(), trailingSide());
    return QSize(width + padding_.left() + padding_.right(), height + padding_.top() + padding_.bottom());
}

QSize PlainButton::minimumSizeHint() const {
    return sizeHint();
}

void PlainButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintHoverFill(painter);
    const QColor color = foreground();
    const QRect content = rect().marginsRemoved(padding_);
    const qreal ratio = devicePixelRatioF();
    int x = content.x();
    const int symbol = symbolSide();
    if (symbol > 0) {
        painter.drawPixmap(x, content.y() + (content.height() - symbol) / 2,
                           symbolPixmap(symbol_, symbol, color, ratio));
        // Advances only when a symbol was drawn, so a title alone starts right at the padding.
        x += symbol + spacing_;
    }
    if (titleShown_ && !text().isEmpty()) {
        const int textWidth = fontMetrics().horizontalAdvance(text());
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(QRect(x, content.y(), textWidth, content.height()), Qt::AlignVCenter | Qt::AlignLeft,
                         text());
        x += textWidth + spacing_;
    }
    const int trailing = trailingSide();
    if (trailing > 0)
        painter.drawPixmap(x, content.y() + (content.height() - trailing) / 2,
                           symbolPixmap(trailing_, trailing, color, ratio));
}

}  // namespace tulvo::components
