/*
 * Shows a graph in a test's window and measures how far two colours differ. The window owns the
 * graph, so the returned pointer must not outlive it.
 */
#include "WidgetTestSupport.hpp"

#include <QCoreApplication>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "Tulvo/graph/testing/GraphTestSupport.hpp"

namespace tulvo::graph::testing {

double colourDistance(const QColor& a, const QColor& b) {
    // Alpha is left out: colours that differ only in opacity are 0 apart.
    return std::max(
        {std::abs(a.redF() - b.redF()), std::abs(a.greenF() - b.greenF()), std::abs(a.blueF() - b.blueF())});
}

ThroughputGraph* showGraph(QWidget& window, std::shared_ptr<backend::TunnelLive> live,
                           std::shared_ptr<QSettings> defaults, int margin, int width) {
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(margin, margin, margin, margin);
    auto* graph =
        new ThroughputGraph(std::move(live), 220,
                            ThroughputGraph::Options{std::move(defaults), [] { return at(1000); }}, &window);
    layout->addWidget(graph);
    // The layout answers for the height, so the margins and the graph must be in place first.
    window.resize(width, window.heightForWidth(width));
    window.show();
    // A timeout fails the test, yet the graph is still returned.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    QCoreApplication::processEvents();
    return graph;
}

}  // namespace tulvo::graph::testing
