#include "Tulvo/components/RoundedCard.hpp"

#include <QPainter>
#include <QPainterPath>

#include "Tulvo/components/Palette.hpp"

namespace tulvo::components {

RoundedCard::RoundedCard(QWidget* parent) : QWidget(parent) {
    watchAppearance(this, [this] { update(); });
}

void RoundedCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so that the one-pixel line falls on whole pixels.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    painter.fillPath(path, systemColor(core::SystemColor::controlBackground, this));
    painter.setPen(QPen(systemColor(core::SystemColor::separator, this), 1));
    painter.drawPath(path);
}

}  // namespace tulvo::components
