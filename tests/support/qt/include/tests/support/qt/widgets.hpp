// What the widget tests of every folder share: the application on the offscreen platform with the
// look they start from (UTC, the English (United States) locale, a fixed font and the light
// appearance), and rendering a widget into the screenshots folder of the build.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <vector>

#include "Tulvo/components/core/Appearance.hpp"
#include "tests/support/qt/application.hpp"

class QWidget;

namespace tulvo::testsupport::qt {

// A QApplication on the offscreen platform (unless QT_QPA_PLATFORM names another), with the look
// of useTestLookAndFeel; for ensureApplication.
const ApplicationKind& widgetApplication();

// The locale, the font and the appearance every widget test starts from; for a test that makes
// an application of its own (on another platform).
void useTestLookAndFeel();

// A fixture whose members may be widgets: the application exists before they are made.
class WidgetTest : public ::testing::Test {
  protected:
    WidgetTest() { ensureApplication(widgetApplication()); }
};

// The three appearances every view is rendered in, with the names used in file names.
struct NamedAppearance {
    const char* name;
    components::core::Appearance appearance;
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

}  // namespace tulvo::testsupport::qt
