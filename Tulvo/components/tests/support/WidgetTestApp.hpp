#pragma once
// Shared set-up of the widget tests: one QApplication on the offscreen platform for the
// process, UTC, the English (United States) locale, a fixed font and the light appearance, and
// the helpers that render a widget into the screenshots folder of the build.

#include <gtest/gtest.h>

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "Tulvo/Appearance.hpp"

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

// Runs the event loop until `condition` holds or a generous deadline passes; returns whether it
// holds.
bool waitFor(const std::function<bool()>& condition);

}  // namespace tulvo::testing
