#pragma once
// The graph's widget tests on the shared set-up of the widget tests (tests/support/qt/widgets.hpp), and a
// helper to look at rendered images.

#include <QColor>
#include <QImage>
#include <QSettings>
#include <QString>
#include <memory>

#include "Tulvo/graph/ThroughputGraph.hpp"
#include "tests/support/qt/wait.hpp"
#include "tests/support/qt/widgets.hpp"

class QWidget;

namespace tulvo::graph::testing {

using testsupport::qt::screenshotPath;
using testsupport::qt::waitUntil;
using testsupport::qt::widgetApplication;

// How far apart two colours are (0 … 1 per channel, the largest difference).
double colourDistance(const QColor& a, const QColor& b);

// A graph of `live` with a plot 220 points high and its clock at 1000 s, laid out in `window`
// `margin` points from its edges; the window, `width` wide and as high as it then wants, is shown
// and exposed.
ThroughputGraph* showGraph(QWidget& window, std::shared_ptr<backend::TunnelLive> live,
                           std::shared_ptr<QSettings> defaults, int margin, int width);

}  // namespace tulvo::graph::testing
