// Renders each state of the graph and the sparkline into build/<preset>/screenshots/graph-*.png,
// so that a person can look at them; checks only that each picture was written.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <cmath>

#include "Tulvo/components/Palette.hpp"
#include "Tulvo/graph/ThroughputGraph.hpp"
#include "Tulvo/graph/ThroughputSparkline.hpp"
#include "Tulvo/graph/testing/GraphTestSupport.hpp"
#include "WidgetTestSupport.hpp"

namespace tulvo::graph {
namespace {

using testing::at;

// A minute of busy but steady traffic: about 2.5 MB/s down and 300 KB/s up.
std::vector<backend::RateSample> steadyTraffic(int count, double start = 0) {
    // Sums of sine waves instead of random numbers, so each run draws the same curve. Download
    // stays within 2.5e6 ± 4e5 and upload within 3e5 ± 6e4.
    std::vector<backend::RateSample> out;
    for (int i = 0; i < count; ++i) {
        const double t = start + i;
        out.push_back(
            {at(t), 2.5e6 + 3e5 * std::sin(t / 3) + 1e5 * std::sin(t * 1.7), 3e5 + 6e4 * std::cos(t / 4)});
    }
    return out;
}

// Quiet with bursts.
std::vector<backend::RateSample> burstyTraffic(int count) {
    std::vector<backend::RateSample> out;
    for (int i = 0; i < count; ++i) {
        // The first 4 of every 17 seconds are a burst of 8e6 to 1e7 bytes per second; between them
        // download stays at or below 4e4. With 70 samples the newest is i = 69, and 69 % 17 = 1,
        // so those pictures end inside a burst.
        const bool burst = (i % 17) < 4;
        out.push_back(
            {at(i), burst ? 8e6 + 1e6 * (i % 3) : 2e4 + 5e3 * (i % 5), burst ? 1.2e6 : 4e3 * (i % 4)});
    }
    return out;
}

// Holds one window at a time. A test sets the samples, makes a graph with the appearance it wants,
// brings it into a state and saves the picture.
class GraphScreenshots : public ::testing::Test {
  protected:
    // Widgets need a QApplication to exist before the first of them is created.
    void SetUp() override { testing::ensureApplication(testing::widgetApplication()); }

    // Replaces the window and with it the previous graph, so pointers taken from the old graph
    // must not be used after this call. The appearance is set before the graph is shown, so it is
    // in place for the first drawing.
    ThroughputGraph& makeGraph(const components::core::Appearance& appearance, int width = 640) {
        window = std::make_unique<QWidget>();
        components::setAppearance(window.get(), appearance);
        window->setAutoFillBackground(true);
        graph = testing::showGraph(*window, live, store.settings, 16, width);
        return *graph;
    }
    // The scroll comes to rest before the picture is taken.
    void save(const QString& name) {
        QVariantAnimation* scroll = graph->plot()->scrollAnimation();
        // Jumps to the animation's last moment instead of waiting for it, which keeps the picture
        // independent of timing. States that do not scroll have no running animation and are left
        // as they are.
        if (scroll->state() == QAbstractAnimation::Running) scroll->setCurrentTime(scroll->duration());
        const QString path = testing::screenshotPath(name);
        // A failed assertion leaves this function but not the calling test, which goes on to the
        // remaining pictures and is reported as failed.
        ASSERT_TRUE(window->grab().save(path)) << path.toStdString();
    }
    // Sends the move straight to the plot, in the plot's own coordinates, without touching the
    // real pointer. The event is handled before sendEvent returns, so a save may follow directly.
    void hover(double x) {
        const QPointF local(x, 100);
        QMouseEvent move(QEvent::MouseMove, local, graph->plot()->mapToGlobal(local), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(graph->plot(), &move);
    }

    testing::TemporarySettings store;
    std::shared_ptr<backend::TunnelLive> live = std::make_shared<backend::TunnelLive>();
    std::unique_ptr<QWidget> window;
    ThroughputGraph* graph = nullptr;
    const components::core::Appearance light{};
    const components::core::Appearance dark{components::core::ColorScheme::dark,
                                            components::core::ColorSchemeContrast::standard, false, false};
};

TEST_F(GraphScreenshots, States) {
    makeGraph(light);
    save("graph-empty.png");

    live->setSamples({{at(0), 1200, 300}});
    makeGraph(light);
    save("graph-one-sample.png");

    // Seventy seconds of samples are more than the one-minute window needs, so the curve fills the
    // whole width.
    live->setSamples(std::vector<backend::RateSample>(steadyTraffic(70)));
    makeGraph(light);
    save("graph-steady.png");
    makeGraph(light, 360);
    save("graph-narrow.png");

    live->setSamples(burstyTraffic(70));
    makeGraph(light);
    save("graph-bursty.png");

    std::vector<backend::RateSample> quiet;
    // Rates above 0 but below 1 byte per second, which the graph treats as quiet and covers with
    // its empty text.
    for (int i = 0; i < 30; ++i) quiet.push_back({at(i), 0.4, 0.2});
    live->setSamples(quiet);
    makeGraph(light);
    save("graph-quiet.png");

    // Paused and inspected with the keys, the plot focused.
    live->setSamples(burstyTraffic(70));
    makeGraph(light);
    // Focus takes effect only in an active window, so the window is activated and the events are
    // processed before the keys are sent.
    window->activateWindow();
    graph->plot()->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    // The first press pauses on the second newest sample, i = 68, and the other seven walk on to i
    // = 61, which lies in a quiet stretch.
    for (int i = 0; i < 8; ++i) QTest::keyClick(graph->plot(), Qt::Key_Left);
    save("graph-paused-cursor.png");

    // The pointer near the right edge: the tooltip turns to the left of the line.
    live->setSamples(std::vector<backend::RateSample>(steadyTraffic(70)));
    makeGraph(light);
    // 30 points from the edge leave no room for the tooltip on the right.
    hover(graph->plot()->width() - 30);
    save("graph-hover-right-edge.png");
    hover(120);
    save("graph-hover.png");

    // The longer windows, with a quarter of an hour of samples.
    live->setSamples(std::vector<backend::RateSample>(steadyTraffic(900)));
    makeGraph(light);
    graph->windowButton(core::GraphWindow::fiveMinutes)->click();
    save("graph-window-5min.png");
    graph->windowButton(core::GraphWindow::fifteenMinutes)->click();
    save("graph-window-15min.png");
    // The chosen window is kept in the settings that the later graphs share, so without this click
    // they would open with fifteen minutes.
    graph->windowButton(core::GraphWindow::oneMinute)->click();

    live->setSamples(burstyTraffic(70));
    makeGraph(dark);
    save("graph-dark.png");
    makeGraph({components::core::ColorScheme::light, components::core::ColorSchemeContrast::increased, false,
               false});
    save("graph-increased-contrast.png");
    makeGraph({components::core::ColorScheme::dark, components::core::ColorSchemeContrast::increased, false,
               false});
    // A cursor is needed to show what differs here: the opaque tooltip and the black outlines of
    // the marks.
    hover(300);
    save("graph-dark-increased-contrast.png");
    makeGraph(
        {components::core::ColorScheme::light, components::core::ColorSchemeContrast::standard, true, false});
    save("graph-reduce-transparency.png");
}

TEST_F(GraphScreenshots, Sparklines) {
    // Each sparkline at its size in a menu bar row, and the same four times larger.
    const struct {
        const char* name;
        components::core::Appearance appearance;
        components::core::BackgroundProminence prominence;
        std::vector<backend::RateSample> samples;
    } rows[] = {
        {"light", {}, components::core::BackgroundProminence::standard, steadyTraffic(90)},
        {"bursty", {}, components::core::BackgroundProminence::standard, burstyTraffic(90)},
        {"dark",
         {components::core::ColorScheme::dark, components::core::ColorSchemeContrast::standard, false, false},
         components::core::BackgroundProminence::standard,
         burstyTraffic(90)},
        {"selected", {}, components::core::BackgroundProminence::increased, burstyTraffic(90)},
        {"empty", {}, components::core::BackgroundProminence::standard, {}},
    };
    // Five columns of 60 × 4 = 240 pixels, one for each row of the table. Another row needs a
    // wider sheet.
    QImage sheet(5 * 60 * 4, 28 * 4 + 28, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    int column = 0;
    for (const auto& row : rows) {
        QWidget frame;
        components::setAppearance(&frame, row.appearance);
        components::setBackgroundProminence(&frame, row.prominence);
        frame.setAutoFillBackground(true);
        // The prominence informs the sparkline but does not colour what lies behind it, so the
        // frame is given the accent colour. It is looked up after the appearance has been set,
        // because it is resolved for this frame.
        if (row.prominence == components::core::BackgroundProminence::increased) {
            QPalette palette = frame.palette();
            palette.setColor(QPalette::Window,
                             components::systemColor(components::core::SystemColor::accent, &frame));
            frame.setPalette(palette);
        }
        frame.resize(60, 28);
        // The frame owns the sparkline and deletes it at the end of each pass. Created before
        // show, it becomes visible together with its parent.
        auto* sparkline = new ThroughputSparkline(row.samples, &frame);
        // 52 × 20 inside 60 × 28 leaves a margin of 4 on each side.
        sparkline->setGeometry(4, 4, 52, 20);
        frame.show();
        const QImage picture = frame.grab().toImage();
        ASSERT_TRUE(
            picture.save(testing::screenshotPath(QStringLiteral("graph-sparkline-%1.png").arg(row.name))));
        painter.drawImage(QRect(column * 240, 0, 240, 112), picture);
        // The offset of 90 centres the small picture under the enlarged one: (240 − 60) / 2.
        painter.drawImage(QPoint(column * 240 + 90, 116), picture);
        ++column;
    }
    // Drawing has to be finished before the image is saved.
    painter.end();
    ASSERT_TRUE(sheet.save(testing::screenshotPath(QStringLiteral("graph-sparklines.png"))));
}

}  // namespace
}  // namespace tulvo::graph
