#pragma once
// The graph's widget tests on the shared set-up of the widget tests (WidgetTestApp.hpp), and a
// helper to look at rendered images.

#include <QColor>
#include <QImage>
#include <QString>

#include "WidgetTestApp.hpp"

namespace tulvo::graph::testing {

using tulvo::testing::ensureWidgetApplication;
using tulvo::testing::screenshotPath;

// How far apart two colours are (0 … 1 per channel, the largest difference).
double colourDistance(const QColor& a, const QColor& b);

}  // namespace tulvo::graph::testing
