#pragma once
// Shared set-up of the graph's widget tests: a QApplication on the offscreen platform with a
// fixed font, locale and time zone, and helpers to look at rendered images.

#include <QColor>
#include <QImage>
#include <QString>

namespace tulvo::graph::testing {

// Creates the application object on first use.
void ensureWidgetApplication();

// Where screenshots go: build/<preset>/screenshots.
QString screenshotPath(const QString& name);

// How far apart two colours are (0 … 1 per channel, the largest difference).
double colourDistance(const QColor& a, const QColor& b);

}  // namespace tulvo::graph::testing
