#include "Divider.hpp"

#include <QPainter>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/Palette.hpp"

namespace tulvo::menubar {

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibilityHidden(this, true);
    watchAppearance(this, [this] { update(); });
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), systemColor(SystemColor::separator, this));
}

}  // namespace tulvo::menubar
