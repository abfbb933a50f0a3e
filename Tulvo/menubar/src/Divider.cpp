/*
 * Stretches across its layout and paints itself in a colour looked up at each paint, so a change
 * of appearance needs only a repaint. It is hidden from accessibility.
 */
#include "Divider.hpp"

#include <QPainter>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/Palette.hpp"

namespace tulvo::menubar {

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    components::setAccessibilityHidden(this, true);
    components::watchAppearance(this, [this] { update(); });
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), components::systemColor(components::core::SystemColor::separator, this));
}

}  // namespace tulvo::menubar
