/*
 * Paints a rounded outline in the accent colour and nothing else, shown while targeted and hidden
 * otherwise.
 */
#include "Tulvo/components/DropOutline.hpp"

#include <QPainter>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/Palette.hpp"

namespace tulvo::components {

DropOutline::DropOutline(const core::DropOutlineShape& shape, QWidget* parent)
    : QWidget(parent), shape_(shape) {
    // Clicks and moves go to the widgets underneath, which stay usable while the outline covers
    // them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAccessibilityHidden(this, true);
    hide();
}

void DropOutline::setTargeted(bool targeted) {
    setVisible(targeted);
    // Siblings created after the outline would otherwise be painted over it.
    if (targeted) raise();
}

void DropOutline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(systemColor(core::SystemColor::accent, this), shape_.lineWidth));
    painter.drawRoundedRect(core::dropOutlineLine(QRectF(rect()), shape_), shape_.radius, shape_.radius);
}

}  // namespace tulvo::components
