#pragma once
// Set-up of the window tests that need widgets: one QApplication on the offscreen platform with
// the English (United States) locale, a fixed font and the light appearance, and the helper that
// renders a window into the build's screenshots folder.

#include <QString>

class QWidget;

namespace tulvo::testing {

// Creates the application on first use.
void ensureWidgetApplication();

// Lays out and shows `widget` and saves it as screenshots/<name>.png; returns the file's path.
QString saveScreenshot(QWidget* widget, const QString& name);

}  // namespace tulvo::testing
