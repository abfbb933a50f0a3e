/*
 * Draws a focus ring around a control with a separate widget that is the control's sibling, so the
 * ring can extend beyond the control's bounds. An event filter on the control feeds follow(),
 * which tracks its geometry and shows the ring only while the control is visible and focused. A
 * dynamic property on the control points back to the ring, which keeps attach() to one ring per
 * control.
 */
#include "Tulvo/components/KeyboardOutline.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/Palette.hpp"

namespace tulvo::components {

namespace {

constexpr const char* ringProperty = "tulvo.keyboardOutline";

// The ring widget reaches past the control by the outset and half the line.
constexpr int margin = static_cast<int>(KeyboardOutline::outset + KeyboardOutline::lineWidth / 2 + 0.5);

}  // namespace

KeyboardOutline* KeyboardOutline::attach(QWidget* control) {
    if (KeyboardOutline* existing = of(control)) return existing;
    auto* ring = new KeyboardOutline(control);
    control->setProperty(ringProperty, QVariant::fromValue(static_cast<QObject*>(ring)));
    return ring;
}

KeyboardOutline* KeyboardOutline::of(const QWidget* control) {
    return qobject_cast<KeyboardOutline*>(control->property(ringProperty).value<QObject*>());
}

KeyboardOutline::KeyboardOutline(QWidget* control) : QWidget(control->parentWidget()), control_(control) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setAccessibilityHidden(this, true);
    control->installEventFilter(this);
    // The ring goes when its control goes.
    connect(control, &QObject::destroyed, this, &QObject::deleteLater);
    watchAppearance(this, [this] { update(); });
    follow();
}

KeyboardOutline::~KeyboardOutline() {
    // Clearing the pointer keeps of() from returning a deleted ring and lets attach() create a new
    // one.
    if (control_) control_->setProperty(ringProperty, QVariant());
}

QRectF KeyboardOutline::ringRect() const {
    // The widget is larger than the control by margin on each side, so insetting by margin minus
    // outset leaves the middle of the line exactly outset away from the control.
    const double inset = margin - outset;
    return QRectF(rect()).adjusted(inset, inset, -inset, -inset);
}

bool KeyboardOutline::eventFilter(QObject* watched, QEvent* event) {
    if (watched == control_) {
        switch (event->type()) {
            case QEvent::ParentChange:
                // setParent() hides the widget, so follow() has to run afterwards to show it again
                // and to place it in the new parent's coordinates.
                setParent(control_->parentWidget());
                follow();
                break;
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::FocusIn:
            case QEvent::FocusOut:
            case QEvent::ZOrderChange:
                follow();
                break;
            default:
                break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void KeyboardOutline::follow() {
    // A control without a parent has no sibling space for a ring, so the ring stays hidden until a
    // ParentChange brings one.
    if (!control_ || !parentWidget()) {
        hide();
        return;
    }
    setGeometry(control_->geometry().adjusted(-margin, -margin, margin, margin));
    const bool shown = control_->isVisible() && control_->hasFocus();
    if (shown) {
        setVisible(true);
        // Above the control: the ring mostly lies outside it, but its corners cross it.
        raise();
    } else {
        setVisible(false);
    }
}

void KeyboardOutline::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(systemColor(core::SystemColor::accent, this), lineWidth, Qt::SolidLine, Qt::FlatCap,
             Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(ringRect(), cornerRadius, cornerRadius);
}

}  // namespace tulvo::components
