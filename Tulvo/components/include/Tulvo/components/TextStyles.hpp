#pragma once
// The app's text styles, relative to the application font (the body style): every view asks for
// a style rather than a point size, so that all of them scale together with the user's font.

#include <QFont>

namespace tulvo::components {

enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    subheadline,
    body,
    callout,
    footnote,
    caption,
    caption2
};

// The font of a style, derived from `base` (the application font when not given).
QFont textStyleFont(TextStyle style);
QFont textStyleFont(TextStyle style, const QFont& base);
// The same style in the monospaced family.
QFont monospacedTextStyleFont(TextStyle style);

// `font` with another weight.
QFont withWeight(QFont font, QFont::Weight weight);

}  // namespace tulvo::components
