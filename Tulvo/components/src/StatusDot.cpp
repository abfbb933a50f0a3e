/*
 * Shows a display's health as a symbol and tells assistive technology the same thing. Painting and
 * accessibility both ask core::statusDotLook about the current health, so a change of health has
 * to refresh the two together, as setHealth does.
 */
#include "Tulvo/components/StatusDot.hpp"

#include <QPainter>
#include <cmath>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/core/StatusMarks.hpp"

namespace tulvo::components {

StatusDot::StatusDot(backend::DisplayHealth health, int size, QWidget* parent)
    : QWidget(parent), health_(health), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    makeAccessibilityElement(this, QAccessible::Graphic);
    describe();
    watchAppearance(this, [this] { update(); });
}

void StatusDot::setHealth(backend::DisplayHealth health) {
    // A repeated report of the same health costs no repaint and leaves the accessible name
    // untouched.
    if (health == health_) return;
    health_ = health;
    describe();
    update();
}

void StatusDot::setSymbolSize(int size) {
    size_ = size;
    updateGeometry();
    update();
}

void StatusDot::describe() {
    const core::StatusDotLook look = core::statusDotLook(health_);
    setAccessibleName(QString::fromStdString(look.accessibilityLabel));
    setAccessibilityHidden(this, look.hiddenFromAccessibility);
}

QSize StatusDot::sizeHint() const {
    // The 2 extra pixels of height leave one above and one below the symbol once paintEvent
    // centres it.
    return QSize(static_cast<int>(std::lround(core::statusDotWidth(size_))), size_ + 2);
}

void StatusDot::paintEvent(QPaintEvent*) {
    const core::StatusDotLook look = core::statusDotLook(health_);
    QPainter painter(this);
    const QPixmap symbol = symbolPixmap(look.symbol, size_, inkColor(look.ink, this), devicePixelRatioF());
    painter.drawPixmap((width() - size_) / 2, (height() - size_) / 2, symbol);
}

}  // namespace tulvo::components
