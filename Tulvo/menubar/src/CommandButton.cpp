/*
 * Sizes and paints a button whose title wraps, so that its height depends on its width.
 * titleWidth() takes the padding, symbol column and hint off a given width, titleHeight() measures
 * the title in what is left, and heightForWidth(), sizeHint() and paintEvent() build on them. The
 * setters that change these parts call updateGeometry(), so that the layout asks for the sizes
 * again.
 */
#include "CommandButton.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QTextOption>
#include <algorithm>
#include <utility>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"

namespace tulvo::menubar {

namespace {

constexpr int spacing = 8;

// Breaks lines between words where it can, and inside a word only when that word alone is wider
// than the line.
QTextOption wrapping() {
    QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

}  // namespace

CommandButton::CommandButton(QWidget* parent) : components::HoverButton(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    components::KeyboardOutline::attach(this);
    // Colours are looked up at each paint, so a repaint is enough to follow a new appearance.
    components::watchAppearance(this, [this] { update(); });
}

void CommandButton::setSymbol(std::string_view symbol, int columnWidth) {
    symbol_ = std::string(symbol);
    symbolColumn_ = columnWidth;
    updateGeometry();
    update();
}

void CommandButton::setHint(const QString& hint) {
    hint_ = hint;
    updateGeometry();
    update();
}

void CommandButton::setPadding(const QMargins& padding) {
    padding_ = padding;
    updateGeometry();
}

// With a width of 300, padding of 10 on either side, a symbol column of 20 and a hint 40 wide, the
// title gets 300 - 20 - 28 - 48 = 204. The floor of 1 keeps the room positive in a button too
// narrow for its parts.
int CommandButton::titleWidth(int width) const {
    int room = width - padding_.left() - padding_.right();
    if (symbolColumn_ > 0) room -= symbolColumn_ + spacing;
    if (!hint_.isEmpty()) room -= spacing + fontMetrics().horizontalAdvance(hint_);
    return std::max(room, 1);
}

int CommandButton::titleHeight(int width) const {
    const int room = titleWidth(width);
    // Text and font are part of the key, so a change to either misses the cache without having to
    // clear it.
    for (const Measured& m : measured_) {
        if (m.width == room && m.text == text() && m.font == font()) return m.height;
    }
    const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, room, 100000),
                                                    Qt::TextWordWrap | Qt::TextWrapAnywhere, text());
    // An empty title still takes one line.
    const int height = std::max(bounds.height(), fontMetrics().height());
    // The newest measurement takes the first slot and pushes the former one into the second,
    // dropping the oldest. Two widths asked for in turn therefore both stay cached.
    measured_[1] = std::exchange(measured_[0], Measured{room, text(), font(), height});
    return height;
}

int CommandButton::heightForWidth(int width) const {
    return titleHeight(width) + padding_.top() + padding_.bottom();
}

QSize CommandButton::sizeHint() const {
    // Adds up what titleWidth() takes off, so that at this width the title fits on one line; the
    // two must change together.
    int width = padding_.left() + padding_.right() + fontMetrics().horizontalAdvance(text());
    if (symbolColumn_ > 0) width += symbolColumn_ + spacing;
    if (!hint_.isEmpty()) width += spacing + fontMetrics().horizontalAdvance(hint_);
    return {width, heightForWidth(width)};
}

QSize CommandButton::minimumSizeHint() const {
    return {padding_.left() + padding_.right() + fontMetrics().averageCharWidth() * 4,
            fontMetrics().height() + padding_.top() + padding_.bottom()};
}

void CommandButton::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
            // An ignored key event goes on to the parent widget.
            event->ignore();
            return;
        default:
            components::HoverButton::keyPressEvent(event);
    }
}

void CommandButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintHoverFill(painter);
    // Disabled wins over pressed. The factor multiplies the colour's own alpha: 0.5 while pressed
    // becomes 0.3.
    const qreal fade = !isEnabled() ? 0.4 : isDown() ? 0.6 : 1.0;
    QColor label = components::systemColor(components::core::SystemColor::label, this);
    QColor secondary = components::inkColor(components::core::Ink::secondary, this);
    label.setAlphaF(static_cast<float>(label.alphaF() * fade));
    secondary.setAlphaF(static_cast<float>(secondary.alphaF() * fade));

    const QRect content = rect().marginsRemoved(padding_);
    int x = content.left();
    if (symbolColumn_ > 0) {
        // The symbol is a square one text line high, or narrower if the column is, centred on the
        // title's first line. A column of 20 and a line of 16 give a side of 16, set in by 2.
        const int side = std::min(symbolColumn_, fontMetrics().height());
        if (!symbol_.empty())
            painter.drawPixmap(x + (symbolColumn_ - side) / 2,
                               content.top() + (fontMetrics().height() - side) / 2,
                               components::symbolPixmap(symbol_, side, secondary, devicePixelRatioF()));
        // The column keeps its room without a symbol too, so titles line up.
        x += symbolColumn_ + spacing;
    }
    painter.setFont(font());
    const int titleRoom = titleWidth(width());
    painter.setPen(label);
    painter.drawText(QRectF(x, content.top(), titleRoom, content.height()), text(), wrapping());
    if (!hint_.isEmpty()) {
        painter.setPen(secondary);
        painter.drawText(QRectF(content.left(), content.top(), content.width(), fontMetrics().height()),
                         hint_, QTextOption(Qt::AlignRight | Qt::AlignVCenter));
    }
}

}  // namespace tulvo::menubar
