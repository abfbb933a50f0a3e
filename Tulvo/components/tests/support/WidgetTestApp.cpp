#include "Tulvo/components/testing/WidgetTestApp.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QImage>
#include <QWidget>
#include <algorithm>
#include <map>

namespace tulvo::components::testing {

QString spokenName(QWidget* widget) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
    return a != nullptr ? a->text(QAccessible::Name) : QString();
}

double contrastRatio(const QColor& a, const QColor& b) {
    const auto rgb = [](const QColor& c) { return core::Rgb{c.redF(), c.greenF(), c.blueF(), 1}; };
    return tulvo::components::core::contrastRatio(rgb(a), rgb(b));
}

SymbolPixels symbolPixels(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
    SymbolPixels out;
    if (counts.empty()) return out;
    const auto common = std::max_element(counts.begin(), counts.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    out.background = QColor::fromRgb(common->first);
    out.strongest = out.background;
    for (const auto& [pixel, count] : counts) {
        const double contrast = contrastRatio(QColor::fromRgb(pixel), out.background);
        if (contrast > out.contrast) {
            out.contrast = contrast;
            out.strongest = QColor::fromRgb(pixel);
        }
    }
    return out;
}

SymbolPixels symbolPixels(const QAbstractButton* button) {
    QWidget* window = button->window();
    const QImage image = window->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const QSize icon = button->iconSize();
    const QPoint centre = button->mapTo(window, button->rect().center());
    const QRect logical(centre.x() - icon.width() / 2, centre.y() - icon.height() / 2, icon.width(),
                        icon.height());
    const QRect area(QPoint(qRound(logical.left() * ratio), qRound(logical.top() * ratio)),
                     QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
    return symbolPixels(image, area);
}

}  // namespace tulvo::components::testing
