/*
 * Draws a checkable button as a sliding switch: a rounded track coloured by the checked state, a
 * knob at one end and a ring while focused. The size asked for and the track painted both start
 * from trackSize, so they stay in step, while the base class keeps the states that painting reads.
 */
#include "Tulvo/components/Switch.hpp"

#include <QPainter>
#include <QPainterPath>

#include "Tulvo/components/Palette.hpp"

namespace tulvo::components {

namespace {

// The track's size for each control size; the knob is as tall as the track less 2 pixels on
// each side. The focus ring needs 3 pixels around the track.
QSizeF trackSize(Switch::ControlSize size) {
    return size == Switch::ControlSize::small ? QSizeF(30, 17) : QSizeF(38, 22);
}
constexpr int ringRoom = 3;

}  // namespace

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    watchAppearance(this, [this] { update(); });
}

void Switch::setControlSize(ControlSize size) {
    size_ = size;
    updateGeometry();
    update();
}

QSize Switch::sizeHint() const {
    const QSizeF track = trackSize(size_);
    // A small switch asks for 30 + 6 by 17 + 6, which is 36 by 23 pixels.
    return QSize(static_cast<int>(track.width()) + 2 * ringRoom,
                 static_cast<int>(track.height()) + 2 * ringRoom);
}

QRectF Switch::trackRect() const {
    const QSizeF track = trackSize(size_);
    return QRectF((width() - track.width()) / 2, (height() - track.height()) / 2, track.width(),
                  track.height());
}

bool Switch::hitButton(const QPoint& pos) const {
    // The margin kept for the focus ring takes clicks too, not just the track.
    return rect().contains(pos);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(0.45);
    const QRectF track = trackRect();
    const qreal radius = track.height() / 2;

    const QColor accent = systemColor(core::SystemColor::accent, this);
    QColor fill = isChecked() ? accent : systemColor(core::SystemColor::separator, this);
    if (isDown()) fill = fill.darker(115);
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, radius, radius);
    painter.fillPath(trackPath, fill);

    const qreal knobSide = track.height() - 4;
    // On the 38 by 22 track the knob is 18 wide, and its left edge sits 2 pixels in when off and
    // 18 when on.
    const qreal knobX = isChecked() ? track.right() - 2 - knobSide : track.left() + 2;
    const QRectF knob(knobX, track.top() + 2, knobSide, knobSide);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.setBrush(QColor(255, 255, 255));
    painter.drawEllipse(knob);

    if (hasFocus()) {
        painter.setOpacity(1);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(accent, 2));
        // The ring's line is centred 2 pixels out and is 2 wide, so it reaches 3 pixels out and
        // uses up ringRoom.
        const QRectF ring = track.adjusted(-2, -2, 2, 2);
        painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
    }
}

}  // namespace tulvo::components
