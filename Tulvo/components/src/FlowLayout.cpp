/*
 * Lays children out in rows that wrap at the available width. The layout keeps the items and the
 * Qt side of the protocol, while arrange() works out positions and sizes from one measuring
 * callback per child. Height queries and setGeometry() both go through arrangement(), so a height
 * is computed the same way as the placement. Items that report themselves empty take no room.
 */
#include "Tulvo/components/FlowLayout.hpp"

#include <QWidget>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tulvo::components {

namespace {

// A child's size for a proposed width: its preferred width, narrowed toward the proposal as far
// as its minimum allows, and the height it needs at that width.
core::FlowSize measure(const QLayoutItem* item, std::optional<double> proposedWidth) {
    const QSize hint = item->sizeHint();
    const QSize minimum = item->minimumSize();
    int width = hint.width();
    // A hint of 200 with a minimum of 80 gives 120 for a proposal of 120.7, and 80 for a proposal
    // of 50. A missing or infinite proposal leaves the hint as it is.
    if (proposedWidth && width > *proposedWidth)
        width = std::max(minimum.width(), static_cast<int>(std::floor(*proposedWidth)));
    const int height = item->hasHeightForWidth() ? item->heightForWidth(width) : hint.height();
    return {static_cast<double>(width), static_cast<double>(height)};
}

int ceilInt(double value) {
    return static_cast<int>(std::ceil(value));
}

}  // namespace

FlowLayout::FlowLayout(int spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items. takeAt() returns null once the list is empty, which ends the loop.
FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

int FlowLayout::spacing() const {
    return spacing_;
}

void FlowLayout::setSpacing(int spacing) {
    spacing_ = spacing;
    invalidate();
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
    invalidate();
}

int FlowLayout::count() const {
    return static_cast<int>(items_.size());
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    QLayoutItem* item = items_.takeAt(index);
    invalidate();
    return item;
}

Qt::Orientations FlowLayout::expandingDirections() const {
    return {};
}

bool FlowLayout::hasHeightForWidth() const {
    return true;
}

core::FlowArrangement FlowLayout::arrangement(double maxWidth) const {
    std::vector<core::FlowMeasure> children;
    for (const QLayoutItem* item : items_) {
        // setGeometry() skips the same items, and must, since it pairs results with children by
        // counting the ones left.
        if (item->isEmpty()) continue;
        children.emplace_back([item](std::optional<double> width) { return measure(item, width); });
    }
    return arrange(children, maxWidth, spacing_);
}

int FlowLayout::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    const double inner = std::max(0, width - m.left() - m.right());
    return ceilInt(arrangement(inner).total.height) + m.top() + m.bottom();
}

QSize FlowLayout::sizeHint() const {
    const QMargins m = contentsMargins();
    // An infinite width leaves measure() at each child's preferred width and gives arrange() no
    // edge to wrap at.
    const core::FlowSize total = arrangement(std::numeric_limits<double>::infinity()).total;
    return QSize(ceilInt(total.width) + m.left() + m.right(), ceilInt(total.height) + m.top() + m.bottom());
}

QSize FlowLayout::minimumSize() const {
    // As narrow as the narrowest any single child can be, one child per row.
    const QMargins m = contentsMargins();
    int width = 0;
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) width = std::max(width, item->minimumSize().width());
    // heightForWidth() takes an outer width and subtracts the margins again, so they are added
    // first.
    const int outer = width + m.left() + m.right();
    return QSize(outer, heightForWidth(outer));
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QRect inner = rect.marginsRemoved(contentsMargins());
    const core::FlowArrangement arranged = arrangement(inner.width());
    std::size_t i = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const core::FlowPoint at = arranged.positions[i];
        const core::FlowSize size = arranged.sizes[i];
        ++i;
        // measure() may return a minimum wider than the row; the child is then held to the inner
        // width.
        const int width = std::min(inner.width(), ceilInt(size.width));
        item->setGeometry(QRect(inner.x() + static_cast<int>(at.x), inner.y() + static_cast<int>(at.y), width,
                                ceilInt(size.height)));
    }
}

}  // namespace tulvo::components
