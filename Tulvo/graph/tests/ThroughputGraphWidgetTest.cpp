// The graph as a person uses it, on the offscreen platform: what it paints where a fault would
// show, inspection by pointer and keys, pause, the window choice and what it redraws.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/TextStyles.hpp"
#include "Tulvo/graph/ThroughputGraph.hpp"
#include "Tulvo/graph/testing/GraphTestSupport.hpp"
#include "WidgetTestSupport.hpp"

namespace tulvo::graph {
namespace {

using testing::at;
using testing::everySecond;
using testing::nnbsp;
using testing::steadySamples;
using testing::waitUntil;

// Records the keys that reach it: what the graph leaves to others.
class KeyRecorder : public QWidget {
  public:
    std::vector<int> keys;

  protected:
    // Qt hands a key event that a child widget ignores on to its parent. A key the graph accepts
    // therefore never gets here.
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

class GraphWidgetTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(testing::widgetApplication()); }

    ThroughputGraph& makeGraph(const components::core::Appearance& appearance = {}, int width = 640) {
        // A test may call this again: the new container replaces the old one, and frames, buttons
        // or references taken from the earlier graph are no longer valid. Samples and settings
        // live in the fixture and carry over to the next graph.
        container = std::make_unique<KeyRecorder>();
        // Set before the graph is created, so that its first frame already uses this appearance.
        components::setAppearance(container.get(), appearance);
        graph = testing::showGraph(*container, live, store.settings, 0, width);
        return *graph;
    }

    QImage plotImage() { return container->grab(graph->plot()->geometry()).toImage(); }
    QAccessibleInterface* plotAccessible() { return QAccessible::queryAccessibleInterface(graph->plot()); }
    QColor seriesColour(core::TrafficSeries series, bool dark = false) {
        return components::toQColor(core::color(
            series, dark ? components::core::ColorScheme::dark : components::core::ColorScheme::light));
    }
    // Whether a pixel is nearer to `colour` than to the window's background.
    bool looksLike(const QImage& image, int x, int y, const QColor& colour) {
        const QColor pixel = image.pixelColor(x, y);
        const QColor background =
            components::systemColor(components::core::SystemColor::windowBackground, graph);
        return testing::colourDistance(pixel, colour) < testing::colourDistance(pixel, background);
    }
    void moveMouse(double x, double y) {
        // The event is sent straight to the plot and handled before sendEvent returns. No real
        // pointer moves, so the frame can be checked on the next line.
        const QPointF local(x, y);
        QMouseEvent move(QEvent::MouseMove, local, graph->plot()->mapToGlobal(local), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(graph->plot(), &move);
    }
    void leavePlot() {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(graph->plot(), &leave);
    }

    // Members are destroyed in reverse order, so the container with its graph goes before the
    // samples and settings that the graph uses. Keep these two declared above it.
    testing::TemporarySettings store;
    std::shared_ptr<backend::TunnelLive> live = std::make_shared<backend::TunnelLive>();
    std::unique_ptr<KeyRecorder> container;
    ThroughputGraph* graph = nullptr;
    // The last flag turns motion off, so a picture does not depend on how far a scroll has come
    // when it is grabbed.
    const components::core::Appearance still{components::core::ColorScheme::light,
                                             components::core::ColorSchemeContrast::standard, false, true};
};

TEST_F(GraphWidgetTest, AnEmptyGraphIsMeasuring) {
    makeGraph();
    EXPECT_FALSE(graph->pauseButton()->isEnabled());
    EXPECT_EQ(graph->pauseButton()->accessibleName(), "Pause graph");
    QAccessibleInterface* plot = plotAccessible();
    ASSERT_TRUE(plot);
    EXPECT_EQ(plot->role(), QAccessible::Chart);
    EXPECT_EQ(plot->text(QAccessible::Name), "Throughput graph, last minute");
    EXPECT_EQ(plot->text(QAccessible::Value), "No data yet");
    EXPECT_EQ(plot->text(QAccessible::Description),
              "Use the left and right arrow keys to pause and inspect samples.");
    EXPECT_EQ(plot->text(QAccessible::Help), "Throughput graph, last minute. No data yet");

    // Each figure is one element: the series, and its rate in words.
    int figures = 0;
    for (QWidget* child : graph->findChildren<QWidget*>()) {
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(child);
        if (!element || element->role() != QAccessible::StaticText) continue;
        // Other static texts exist in the graph, so the figures are picked out by name. The count
        // of two afterwards catches a missing figure as well as one exposed twice.
        if (element->text(QAccessible::Name) == "Download" || element->text(QAccessible::Name) == "Upload") {
            EXPECT_EQ(element->text(QAccessible::Value), "No data yet");
            ++figures;
        }
    }
    EXPECT_EQ(figures, 2);

    // "Measuring…" stands in the middle, 34 points above the bottom edge.
    const QImage image = plotImage();
    const QColor label = components::systemColor(components::core::SystemColor::label, graph);
    int ink = 0;
    // Counts pixels nearer to the label colour than to the background in a band 14 rows high,
    // within the middle third of the width. Glyphs cover just part of the band, so the limit is
    // low.
    for (int y = image.height() - 34 - 14; y < image.height() - 34; ++y)
        for (int x = image.width() / 3; x < 2 * image.width() / 3; ++x) ink += looksLike(image, x, y, label);
    EXPECT_GT(ink, 30);
}

TEST_F(GraphWidgetTest, TheUploadLineIsDashedAndTheDownloadLineSolid) {
    // Steady rates make both lines horizontal, so one fixed row can be followed from end to end.
    // At 600 and 300 of a top of 1024 they lie well apart.
    live->setSamples(steadySamples(30, 600, 300));
    makeGraph({components::core::ColorScheme::light, components::core::ColorSchemeContrast::standard, true,
               true});  // no fills, no motion
    const core::GraphFrame& frame = graph->frame();
    ASSERT_EQ(frame.top, 1024);
    const QImage image = plotImage();
    // Counts the changes from blank to ink along a line: a solid line gives one run, a dashed one
    // a run for each dash. The scan goes from second 2 to second 27 of samples that span 0 to 29,
    // which keeps it clear of the line's ends.
    const auto runsAlong = [&](double rate, core::TrafficSeries series, int& inked) {
        const int y = static_cast<int>(std::floor(frame.y(rate)));
        int runs = 0;
        bool previous = false;
        inked = 0;
        for (int x = static_cast<int>(frame.x(2)); x < static_cast<int>(frame.x(27)); ++x) {
            // A line may straddle two pixel rows, so ink in either the row itself or the one below
            // counts.
            const bool on = looksLike(image, x, y, seriesColour(series)) ||
                            looksLike(image, x, y + 1, seriesColour(series));
            if (on && !previous) ++runs;
            inked += on;
            previous = on;
        }
        return runs;
    };
    int downloadInk = 0, uploadInk = 0;
    EXPECT_EQ(runsAlong(600, core::TrafficSeries::download, downloadInk), 1);
    const int dashes = runsAlong(300, core::TrafficSeries::upload, uploadInk);
    const double length = frame.x(27) - frame.x(2);
    // For a length of 270 points there is room for 270 / 9 = 30 dashes, and 28 are enough, since
    // dashes may be cut at the ends of the scan.
    EXPECT_GE(dashes, static_cast<int>(length / 9) - 2);  // one dash every 5 + 4 points
    // Dashes cover 5 of every 9 points, about 56 percent. Blended dash ends add some ink, which
    // the limit of 85 percent allows for.
    EXPECT_LT(uploadInk, downloadInk * 0.85);
}

TEST_F(GraphWidgetTest, APausedGraphStaysWhileSamplesArrive) {
    live->setSamples(steadySamples(20, 4000, 900));
    makeGraph(still);
    const QImage liveImage = plotImage();

    QTest::mouseClick(graph->pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(graph->model().paused());
    EXPECT_EQ(graph->pauseButton()->accessibleName(), "Resume graph");
    // Twenty samples from second 0 end at second 19, and the pause is named after that newest
    // sample.
    EXPECT_EQ(plotAccessible()->text(QAccessible::Name),
              QString::fromStdString("Throughput graph, last minute, paused at 2:00:19" + nnbsp + "PM"));
    const QImage paused = plotImage();

    // At 9e6 these samples would raise the scale and change the whole picture if the paused graph
    // took any of them in.
    for (int i = 20; i < 25; ++i) live->appendSample({at(i), 9e6, 9e6});
    EXPECT_EQ(graph->frame().shownCount, 20u);
    EXPECT_EQ(plotImage(), paused);

    // The right end of the time axis tells when, not "now": the label reaches further left.
    const auto leftmostInk = [&](const QImage& image) {
        const QColor ink = components::inkColor(components::core::Ink::secondary, graph);
        const int top = static_cast<int>(graph->frame().plotArea.maxY()) + 4;
        // Right of the last time label, within the right end's frame.
        for (int x = image.width() * 13 / 16; x < image.width(); ++x)
            for (int y = top; y < image.height(); ++y)
                if (looksLike(image, x, y, ink)) return x;
        return image.width();
    };
    EXPECT_LT(leftmostInk(paused), leftmostInk(liveImage) - 20);

    QTest::mouseClick(graph->pauseButton(), Qt::LeftButton);
    EXPECT_FALSE(graph->model().paused());
    // The five samples that arrived during the pause were kept and appear at once on resuming: 20
    // + 5 = 25.
    EXPECT_EQ(graph->frame().shownCount, 25u);
    EXPECT_EQ(graph->pauseButton()->accessibleName(), "Pause graph");
}

TEST_F(GraphWidgetTest, LabelsStayInsideThePlot) {
    // Samples have to be there before the graph is paused, because an empty graph has its pause
    // button disabled.
    live->setSamples(steadySamples(40, 3e6, 1e6));
    const QFont font = components::textStyleFont(components::TextStyle::caption2);
    for (int width : {260, 420, 700}) {
        for (core::GraphWindow window : core::allGraphWindows) {
            for (bool paused : {false, true}) {
                makeGraph(still, width);
                // The choice is stored in settings that outlive this graph, so each new one starts
                // with the window of the round before. The click sets it explicitly.
                graph->windowButton(window)->click();
                if (paused) graph->pauseButton()->click();
                const core::GraphFrame& frame = graph->frame();
                const QRectF bounds(QPointF(0, 0), QSizeF(graph->plot()->size()));
                QImage scratch(graph->plot()->size(), QImage::Format_ARGB32);
                // The painter is used just to measure text. With TextDontClip, boundingRect
                // reports the full extent of a text even where it is wider than the label's frame,
                // which is how an overflow is noticed.
                QPainter painter(&scratch);
                painter.setFont(font);
                for (const auto& label : core::planGrid(frame.grid).labels) {
                    // The default fits the rate labels, which stand on their line at the left. The
                    // two time alignments replace it below.
                    int flags = Qt::AlignLeft | Qt::AlignBottom;
                    if (label.alignment == core::GridLabel::Alignment::topCentre)
                        flags = Qt::AlignHCenter | Qt::AlignTop;
                    if (label.alignment == core::GridLabel::Alignment::topTrailing)
                        flags = Qt::AlignRight | Qt::AlignTop;
                    const QRectF drawn = painter.boundingRect(
                        QRectF(label.frame.x, label.frame.y, label.frame.width, label.frame.height),
                        flags | Qt::TextDontClip, QString::fromStdString(label.text));
                    EXPECT_TRUE(bounds.contains(drawn))
                        << label.text << " at width " << width << " paused " << paused;
                }
            }
        }
    }
}

TEST_F(GraphWidgetTest, ThePointerInspectsTheNearestSample) {
    std::vector<backend::RateSample> samples;
    for (int i = 0; i < 30; ++i) samples.push_back({at(i), 1000.0 + 100 * (i % 7), 300});
    live->setSamples(samples);
    makeGraph();
    // A copy, not a reference, because the positions from before the hover are needed after the
    // graph has changed its frame.
    const core::GraphFrame before = graph->frame();
    EXPECT_TRUE(before.scrollsLive);

    // Hovering stops the scroll: the newest sample stands at the right edge.
    moveMouse(before.plotArea.maxX() - 10.0 * before.plotArea.width / 60 - 2, 100);
    const core::GraphFrame& frame = graph->frame();
    EXPECT_FALSE(frame.scrollsLive);
    ASSERT_TRUE(frame.cursorTime);
    // The newest sample, 29, stands at the right edge, so ten seconds further left is sample 19.
    // The 2 extra points are less than half a second's width, which is 5 points on a plot 600
    // wide, so 19 remains the nearest.
    EXPECT_EQ(*frame.cursorTime, 19);
    ASSERT_TRUE(frame.tooltip);
    EXPECT_EQ(frame.tooltip->time, "2:00:19" + nnbsp + "PM");
    // The rate is 1000 + 100 × (19 % 7) = 1500, and 1500 / 1024 = 1.46 is shown as a whole number.
    EXPECT_EQ(frame.tooltip->download, "1 KB/s");  // 1500 bytes per second
    // Hovering does not change what is spoken.
    EXPECT_TRUE(plotAccessible()->text(QAccessible::Value).startsWith("Download"));

    // The cursor line runs from above the plot area to its bottom edge.
    const QImage image = plotImage();
    const int x = static_cast<int>(std::floor(frame.x(19)));
    const QColor label = components::systemColor(components::core::SystemColor::label, graph);
    int inked = 0;
    for (int y = static_cast<int>(frame.plotArea.minY()) - 5; y < static_cast<int>(frame.plotArea.maxY());
         ++y)
        inked += looksLike(image, x, y, label) || looksLike(image, x + 1, y, label);
    EXPECT_GT(inked, frame.plotArea.height * 0.6);

    leavePlot();
    EXPECT_FALSE(graph->frame().cursorTime);
    EXPECT_TRUE(graph->frame().scrollsLive);
}

TEST_F(GraphWidgetTest, TheArrowKeysPauseAndWalkAndEscapeClears) {
    live->setSamples(everySecond({{1024, 512}, {2048, 1024}, {3072, 0}, {4096, 0}}));
    makeGraph();
    graph->plot()->setFocus(Qt::TabFocusReason);
    // Focus may arrive only after the window system has activated the window, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return graph->plot()->hasFocus(); }));
    EXPECT_TRUE(graph->frame().focusRing);

    // The newest sample is at second 3. The first press pauses and goes straight to the one before
    // it, at second 2.
    QTest::keyClick(graph->plot(), Qt::Key_Left);
    EXPECT_TRUE(graph->model().paused());
    EXPECT_EQ(graph->pauseButton()->accessibleName(), "Resume graph");
    EXPECT_EQ(plotAccessible()->text(QAccessible::Value),
              QString::fromStdString("2:00:02" + nnbsp +
                                     "PM: Download 3 kilobytes per second, upload 0 bytes per second"));
    QTest::keyClick(graph->plot(), Qt::Key_Left);
    QTest::keyClick(graph->plot(), Qt::Key_Left);
    QTest::keyClick(graph->plot(), Qt::Key_Left);  // stops at the oldest
    EXPECT_EQ(graph->model().cursor()->date, at(0));
    QTest::keyClick(graph->plot(), Qt::Key_Right);
    EXPECT_EQ(graph->model().cursor()->date, at(1));
    EXPECT_TRUE(graph->frame().marks);
    // Every arrow press was accepted by the plot, even the one that could go no further left, so
    // none reached the container.
    EXPECT_TRUE(container->keys.empty());

    // The first escape uses up the selection and leaves the graph paused; the second finds nothing
    // to clear and is passed on.
    QTest::keyClick(graph->plot(), Qt::Key_Escape);
    EXPECT_FALSE(graph->model().cursor());
    EXPECT_TRUE(graph->model().paused());
    EXPECT_TRUE(container->keys.empty());
    // Without a selection escape is left to others.
    QTest::keyClick(graph->plot(), Qt::Key_Escape);
    EXPECT_EQ(container->keys, std::vector<int>{Qt::Key_Escape});

    // Moving the focus away clears a selection and the ring, not the pause.
    QTest::keyClick(graph->plot(), Qt::Key_Right);
    ASSERT_TRUE(graph->model().cursor());
    graph->pauseButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return !graph->plot()->hasFocus(); }));
    EXPECT_FALSE(graph->model().cursor());
    EXPECT_FALSE(graph->frame().focusRing);
    EXPECT_TRUE(graph->model().paused());
}

TEST_F(GraphWidgetTest, TheFocusRingIsDrawnInTheAccentColour) {
    live->setSamples(steadySamples(5, 100, 100));
    makeGraph(still);
    const QColor accent = components::systemColor(components::core::SystemColor::accent, graph);
    const auto ringAtTop = [&] {
        const QImage image = plotImage();
        // One pixel in the second row, half way across, is enough. It is also read before the
        // focus arrives, to show that the accent colour there comes from the ring and nothing
        // else.
        return looksLike(image, image.width() / 2, 1, accent);
    };
    EXPECT_FALSE(ringAtTop());
    graph->plot()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return graph->plot()->hasFocus(); }));
    EXPECT_TRUE(ringAtTop());
}

TEST_F(GraphWidgetTest, ChoosingAWindowStoresItAndRelabelsTheGraph) {
    live->setSamples(steadySamples(5, 100, 100));
    makeGraph();
    const struct {
        core::GraphWindow window;
        const char* text;
        const char* spoken;
    } buttons[] = {
        {core::GraphWindow::oneMinute, "1 min", "1 minute"},
        {core::GraphWindow::fiveMinutes, "5 min", "5 minutes"},
        {core::GraphWindow::fifteenMinutes, "15 min", "15 minutes"},
    };
    for (const auto& b : buttons) {
        EXPECT_EQ(graph->windowButton(b.window)->text(), b.text);
        EXPECT_EQ(graph->windowButton(b.window)->accessibleName(), b.spoken);
    }
    EXPECT_TRUE(graph->windowButton(core::GraphWindow::oneMinute)->isChecked());

    QTest::mouseClick(graph->windowButton(core::GraphWindow::fiveMinutes), Qt::LeftButton);
    // The choice is written as seconds under the same key that storedGraphWindow reads.
    EXPECT_EQ(store.settings->value("throughputWindow").toInt(), 300);
    EXPECT_TRUE(graph->windowButton(core::GraphWindow::fiveMinutes)->isChecked());
    EXPECT_EQ(plotAccessible()->text(QAccessible::Name), "Throughput graph, last 5 minutes");

    // A new graph starts with the stored choice.
    makeGraph();
    // The second graph shares nothing with the first but the samples and the settings, so the
    // choice can have come from the settings alone.
    EXPECT_EQ(graph->model().window(), core::GraphWindow::fiveMinutes);
    EXPECT_TRUE(graph->windowButton(core::GraphWindow::fiveMinutes)->isChecked());
}

TEST_F(GraphWidgetTest, OnlyANewSampleOrSizeRedrawsTheCurves) {
    live->setSamples(steadySamples(20, 1000, 200));
    makeGraph();
    // The counts so far are taken as the starting point, because how often showing the graph
    // builds its layers is not fixed. The checks below compare differences.
    const std::size_t layers = graph->plot()->layerBuilds();
    const std::size_t grids = graph->plot()->gridBuilds();
    EXPECT_GE(layers, 1u);

    // The pointer over the plot: one rebuild as the cursor appears, none as it moves on.
    moveMouse(300, 100);
    // As the cursor appears the graph stops scrolling and the newest sample moves to the right
    // edge, so the curves have to be laid out anew. Further moves leave them where they are.
    EXPECT_EQ(graph->plot()->layerBuilds(), layers + 1);
    moveMouse(400, 100);
    moveMouse(500, 100);
    EXPECT_EQ(graph->plot()->layerBuilds(), layers + 1);
    leavePlot();
    // Leaving resumes the scroll, which costs one more build.
    EXPECT_EQ(graph->plot()->layerBuilds(), layers + 2);

    // A sample that leaves the scale as it is redraws the curves but not the grid.
    live->appendSample({at(20), 1000, 200});
    EXPECT_EQ(graph->plot()->layerBuilds(), layers + 3);
    EXPECT_EQ(graph->plot()->gridBuilds(), grids);
    // A sample that raises the scale redraws both.
    live->appendSample({at(21), 9e6, 200});
    EXPECT_EQ(graph->plot()->gridBuilds(), grids + 1);
    // A new width redraws both.
    container->resize(container->width() + 40, container->height());
    // The layout may pass the new size on through posted events, which have to be delivered before
    // the counts are read.
    QCoreApplication::processEvents();
    // The five builds are cursor shown, cursor gone, two samples and one resize. The grid follows
    // the scale and the size, so it was rebuilt just twice.
    EXPECT_EQ(graph->plot()->layerBuilds(), layers + 5);
    EXPECT_EQ(graph->plot()->gridBuilds(), grids + 2);
}

TEST_F(GraphWidgetTest, EachSampleStartsOneScrollOfOneInterval) {
    live->setSamples(steadySamples(10, 1000, 200));
    makeGraph();
    ASSERT_TRUE(waitUntil([&] { return graph->frame().scrollsLive; }));
    // The samples before it end at second 9, so the gap is two seconds. It sets both the duration,
    // 2000 ms, and the distance: on a plot 600 wide, 600 × 2 / 60 = 20 points.
    live->appendSample({at(11), 1500, 200});  // two seconds later
    QVariantAnimation* scroll = graph->plot()->scrollAnimation();
    EXPECT_EQ(scroll->state(), QAbstractAnimation::Running);
    EXPECT_EQ(scroll->duration(), 2000);
    const core::LayerPlan& plan = *graph->plot()->layerPlan();
    EXPECT_DOUBLE_EQ(plan.scrollDx, graph->frame().plotArea.width * 2 / 60);
    // Setting the time moves the animation by hand, so the test need not wait: 1000 of 2000 ms is
    // a progress of 0.5.
    scroll->setCurrentTime(1000);
    EXPECT_DOUBLE_EQ(graph->plot()->scrollProgress(), 0.5);
    scroll->setCurrentTime(2000);
    EXPECT_EQ(graph->plot()->scrollProgress(), 1);

    // With reduce motion new samples appear without scrolling.
    makeGraph(still);
    live->appendSample({at(12), 1500, 200});
    EXPECT_NE(graph->plot()->scrollAnimation()->state(), QAbstractAnimation::Running);
    // The end of the time axis is already at its target, so nothing is left to scroll.
    EXPECT_EQ(graph->frame().end, graph->frame().target);
}

TEST_F(GraphWidgetTest, AHiddenWindowStopsTheScroll) {
    live->setSamples(steadySamples(10, 1000, 200));
    makeGraph();
    ASSERT_TRUE(waitUntil([&] { return graph->frame().scrollsLive; }));
    container->showMinimized();
    container->hide();
    // The graph learns of the hidden window through events, so the change is waited for before the
    // next sample is added.
    ASSERT_TRUE(waitUntil([&] { return !graph->frame().scrollsLive; }));
    live->appendSample({at(10), 1500, 200});
    // A sample that arrives while the window is hidden must not start the scroll again.
    EXPECT_NE(graph->plot()->scrollAnimation()->state(), QAbstractAnimation::Running);
}

TEST_F(GraphWidgetTest, TheHeadingStacksInANarrowPane) {
    live->setSamples(steadySamples(10, 5e6, 2e6));
    makeGraph({}, 900);
    EXPECT_TRUE(graph->headingInOneRow());
    // Gives the lower edge of the download figure in the graph's coordinates, so that it can be
    // compared with the button even if the two have different parents. It stays 0 if no such
    // widget is found.
    const auto bottomOfFigures = [&] {
        int bottom = 0;
        for (QWidget* w : graph->findChildren<QWidget*>())
            if (w->accessibleName() == "Download") bottom = w->mapTo(graph, QPoint(0, w->height())).y();
        return bottom;
    };
    // In one row the button begins above the figures' lower edge, so the two share some height.
    EXPECT_LT(graph->pauseButton()->mapTo(graph, QPoint(0, 0)).y(), bottomOfFigures());

    makeGraph({}, 330);
    EXPECT_FALSE(graph->headingInOneRow());
    // Stacked, the button begins at or below that edge, with no shared height.
    EXPECT_GE(graph->pauseButton()->mapTo(graph, QPoint(0, 0)).y(), bottomOfFigures());
}

}  // namespace
}  // namespace tulvo::graph
