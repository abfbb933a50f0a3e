#pragma once
// Shared set-up of the widget tests: one QApplication on the offscreen platform for the
// process, UTC, the English (United States) locale, a fixed font and the light appearance, and
// the helpers that render a widget into the screenshots folder of the build.

#include <gtest/gtest.h>

#include <QColor>
#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "Tulvo/components/core/Appearance.hpp"

class QAbstractButton;
class QImage;
class QRect;
class QWidget;

namespace tulvo::testing {

// Creates the application on first use.
void ensureWidgetApplication();

// The locale, the font and the appearance every widget test starts from; for a test that makes
// an application of its own (on another platform).
void useTestLookAndFeel();

// A fixture whose members may be widgets: the application exists before they are made.
class WidgetTest : public ::testing::Test {
  protected:
    WidgetTest() { ensureWidgetApplication(); }
};

// The three appearances every view is rendered in, with the names used in file names.
struct NamedAppearance {
    const char* name;
    Appearance appearance;
};
const std::vector<NamedAppearance>& screenshotAppearances();

// The path of screenshots/<name> (the file name as given); the folder exists.
QString screenshotPath(const QString& name);

// Shows `widget` (as a window of its own when it has no parent) in the size the test gave it, or
// else its preferred size, lets its layouts settle and saves it as screenshots/<name>.png;
// returns the file's path.
QString saveScreenshot(QWidget* widget, const QString& name);

// Gives `widget` each screenshot appearance in turn and saves it as <name>-<appearance>.png.
void saveScreenshotsInAppearances(QWidget* widget, const QString& name);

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

// Runs the event loop until `condition` holds or a generous deadline passes; returns whether it
// holds.
bool waitFor(const std::function<bool()>& condition);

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

}  // namespace tulvo::testing
