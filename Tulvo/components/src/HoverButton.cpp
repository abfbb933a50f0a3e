/*
 * Base for buttons that repaint on hover and enabled changes and can draw a rounded fill under the
 * pointer. Subclasses call paintHoverFill() from their own painting; it draws nothing while no
 * radius is set.
 */
#include "Tulvo/components/HoverButton.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "Tulvo/components/Palette.hpp"

namespace tulvo::components {

HoverButton::HoverButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    // Without this attribute Qt sends no HoverEnter or HoverLeave, and event() would not repaint
    // for them.
    setAttribute(Qt::WA_Hover);
}

void HoverButton::setHoverFill(double cornerRadius) {
    hoverRadius_ = cornerRadius;
    update();
}

bool HoverButton::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::HoverEnter:
        case QEvent::HoverLeave:
        case QEvent::EnabledChange:
            update();
            break;
        default:
            break;
    }
    return QAbstractButton::event(event);
}

void HoverButton::paintHoverFill(QPainter& painter) const {
    if (!hoverRadius_ || !underMouse() || !isEnabled()) return;
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), *hoverRadius_, *hoverRadius_);
    painter.fillPath(path, systemColor(core::SystemColor::quaternaryFill, this));
}

}  // namespace tulvo::components
