#pragma once
// What the widget tests look at beyond the shared application, look and screenshots
// (tests/support/qt/widgets.hpp): the named parts and windows of a view, what a screen reader
// speaks, and how a symbol stands out from its background.

#include <gtest/gtest.h>

#include <QColor>
#include <QObject>
#include <QString>

#include "Tulvo/components/core/Appearance.hpp"
#include "tests/support/qt/wait.hpp"
#include "tests/support/qt/widgets.hpp"

class QAbstractButton;
class QImage;
class QRect;
class QWidget;

namespace tulvo::components::testing {

// The shared application, look, screenshots and wait, by their names.
using namespace testsupport::qt;

// The part of a view that the view named `name` (setObjectName), at any depth under `root`; a
// failure of the test, and null, when there is none.
template <class W>
W* namedChild(const QObject* root, const QString& name) {
    W* found = root->findChild<W*>(name);
    if (found == nullptr) ADD_FAILURE() << "nothing named " << name.toStdString();
    return found;
}

// The window of that object name that `root` presents while it is open, or null: one it closed
// lingers, hidden, until it is deleted.
template <class W>
W* openWindow(const QObject* root, const QString& name) {
    for (W* window : root->findChildren<W*>(name))
        if (!window->isHidden()) return window;
    return nullptr;
}

// The name a screen reader speaks for `widget`; empty when it has no accessible interface.
QString spokenName(QWidget* widget);

// The contrast ratio of two colours, as the alpha of neither counts (Appearance.hpp).
double contrastRatio(const QColor& a, const QColor& b);

// How a symbol reads where it is drawn: `area` of `image` (where the symbol is) holds the
// background in most of its pixels and the symbol in the rest.
struct SymbolPixels {
    QColor background;    // the most common colour of the area
    QColor strongest;     // the pixel that stands out most from it
    double contrast = 1;  // between those two
};
SymbolPixels symbolPixels(const QImage& image, const QRect& area);
// The same for the icon of an icon-only button, as its window draws it.
SymbolPixels symbolPixels(const QAbstractButton* button);

}  // namespace tulvo::components::testing
