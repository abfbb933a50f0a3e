/*
 * Derives fonts for the text styles from a base font. The sizes in metrics are relative to a
 * 13-point body, so textStyleFont scales them to the base's own size and keeps its family; the
 * monospaced variant borrows the size and weight worked out there.
 */
#include "Tulvo/components/TextStyles.hpp"

#include <QFontDatabase>
#include <QGuiApplication>

namespace tulvo::components {

namespace {

struct StyleMetrics {
    double size;  // in points for a body text of 13 points
    QFont::Weight weight;
};

StyleMetrics metrics(TextStyle style) {
    switch (style) {
        case TextStyle::largeTitle:
            return {26, QFont::Normal};
        case TextStyle::title:
            return {22, QFont::Normal};
        case TextStyle::title2:
            return {17, QFont::Normal};
        case TextStyle::title3:
            return {15, QFont::Normal};
        case TextStyle::headline:
            return {13, QFont::Bold};
        case TextStyle::subheadline:
            return {11, QFont::Normal};
        case TextStyle::body:
            return {13, QFont::Normal};
        case TextStyle::callout:
            return {12, QFont::Normal};
        case TextStyle::footnote:
        case TextStyle::caption:
        case TextStyle::caption2:
            return {10, QFont::Normal};
    }
    // A value that no case names is treated as body text.
    return {13, QFont::Normal};
}

}  // namespace

QFont textStyleFont(TextStyle style, const QFont& base) {
    const StyleMetrics m = metrics(style);
    QFont font = base;
    // pointSizeF is -1 for a font whose size was set in pixels, so 10 points stands in.
    const double bodySize = base.pointSizeF() > 0 ? base.pointSizeF() : 10.0;
    // With a 10-point base, largeTitle becomes 10 * 26 / 13 = 20 points and body stays at 10.
    font.setPointSizeF(bodySize * m.size / 13.0);
    font.setWeight(m.weight);
    return font;
}

QFont textStyleFont(TextStyle style) {
    return textStyleFont(style, QGuiApplication::font());
}

QFont monospacedTextStyleFont(TextStyle style) {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont sized = textStyleFont(style);
    // The fixed font's own size is replaced, so it matches proportional text of the same style.
    mono.setPointSizeF(sized.pointSizeF());
    mono.setWeight(sized.weight());
    return mono;
}

QFont withWeight(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}

}  // namespace tulvo::components
