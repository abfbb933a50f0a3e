// The graph view's decisions: what it shows, when it scrolls, and inspection and pause.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tulvo/graph/core/ThroughputGraphModel.hpp"
#include "Tulvo/graph/testing/GraphTestSupport.hpp"

namespace tulvo::graph::core {
namespace {

using components::core::Appearance;
using components::core::ColorScheme;
using components::core::ColorSchemeContrast;
using testing::at;
using testing::everySecond;
using testing::nnbsp;
using testing::steadySamples;

constexpr Size plotSize{600, 200};  // plot area 0, 16, 600 × 168
// The same band comes off the top and the bottom of the plot: 200 − 2 × 16 leaves the 168 points
// of plot height, which therefore runs from y = 16 to y = 184.
constexpr double band = 16;

// The model keeps pause, pointer, focus, window and axis state between calls, so within one test
// the order of calls and evaluations matters. The fixture is built anew for each test, which keeps
// that state from leaking into the next one.
class GraphModelTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }

    // Evaluates whatever live holds at that moment. Tests change live directly and call this
    // again, which stands in for a sample arriving between two frames.
    GraphFrame evaluate(const Appearance& appearance = {}, bool windowVisible = true) {
        return model.evaluate(live, plotSize, band, appearance, windowVisible);
    }

    // Must stay declared before model: members are initialised in declaration order, and the
    // model's constructor takes store.settings.
    testing::TemporarySettings store;
    // The clock stands still at 1000 seconds, well after the samples used here. A result that
    // followed the clock instead of the sample dates would therefore show up as a wrong number.
    ThroughputGraphModel model{store.settings, [] { return at(1000); }};
    std::vector<backend::RateSample> live;
};

TEST_F(GraphModelTest, WithoutSamplesTheGraphIsMeasuring) {
    const GraphFrame frame = evaluate();
    for (const auto& figure : frame.figures) {
        EXPECT_FALSE(figure.text);
        EXPECT_EQ(figure.accessibleValue, "No data yet");
    }
    EXPECT_EQ(frame.figures[0].title, "Download");
    EXPECT_EQ(frame.figures[1].title, "Upload");
    EXPECT_FALSE(frame.peak);
    EXPECT_EQ(frame.pauseButton.title, "Pause graph");
    EXPECT_EQ(frame.pauseButton.symbol, "pause");
    EXPECT_FALSE(frame.pauseButton.enabled);
    EXPECT_EQ(frame.overlayText, "Measuring…");
    EXPECT_EQ(frame.accessibleLabel, "Throughput graph, last minute");
    EXPECT_EQ(frame.accessibleValue, "No data yet");
    EXPECT_EQ(frame.accessibleHint, "Use the left and right arrow keys to pause and inspect samples.");
    EXPECT_FALSE(frame.scrollsLive);
    EXPECT_FALSE(frame.layers.showsLeadingEdge);
}

// The bad values must be replaced before the scale, the curves, the chart points and the figures
// are derived from them. Infinity and the largest double come out as 1e18, while not-a-number and
// negative infinity come out as 0.
TEST_F(GraphModelTest, RatesThatAreNotFiniteOrTooLargeAreBoundedBeforeTheyReachTheGraph) {
    constexpr double infinite = std::numeric_limits<double>::infinity();
    constexpr double largest = std::numeric_limits<double>::max();
    // Each series gets both too large values, in opposite order, and ends in a value that has to
    // become 0. The first pair is ordinary, so the curves join normal and bounded points.
    live = everySecond({{1e6, 2e6}, {infinite, largest}, {largest, infinite}, {std::nan(""), -infinite}});
    const GraphFrame frame = evaluate();
    EXPECT_TRUE(std::isfinite(frame.top));
    EXPECT_EQ(frame.top, GraphScale::niceTop(1e18));
    EXPECT_EQ(frame.visiblePeak, 1e18);
    for (TrafficSeries series : allTrafficSeries) {
        const ThroughputCurve& curve = frame.layers.curve(series);
        for (double value : curve.values()) {
            EXPECT_TRUE(std::isfinite(value));
            EXPECT_GE(value, 0);
            EXPECT_LE(value, 1e18);
        }
        // Quarter-second steps also read the curve between its points, where interpolation could
        // overflow although each stored value is finite. The range spans 60 seconds and so reaches
        // back before the first sample.
        for (double t = frame.start; t <= frame.end; t += 0.25)
            EXPECT_TRUE(std::isfinite(frame.y(curve.value(t))));
    }
    for (const ChartSeries& series : frame.descriptor.makeChartDescriptor(at(1000)).series)
        for (const auto& point : series.dataPoints) EXPECT_TRUE(std::isfinite(point.y)) << series.name;
    EXPECT_EQ(frame.figures[0].text->text, "0 bytes/s");  // the last download is not a number
}

// A single sample is enough for the figures and for pausing, but there is no interval yet to draw
// or to scroll over. The end of the plot therefore equals its target. Units are multiples of 1024:
// 2048 reads as 2 KB/s, while 512 stays in bytes.
TEST_F(GraphModelTest, OneSampleShowsItsFiguresButStillMeasures) {
    live = {{at(0), 2048, 512}};
    const GraphFrame frame = evaluate();
    ASSERT_TRUE(frame.figures[0].text);
    EXPECT_EQ(frame.figures[0].text->text, "2 KB/s");
    EXPECT_EQ(frame.figures[0].accessibleValue, "2 kilobytes per second");
    EXPECT_EQ(frame.figures[1].text->text, "512 bytes/s");
    EXPECT_TRUE(frame.pauseButton.enabled);
    EXPECT_EQ(frame.overlayText, "Measuring…");
    EXPECT_FALSE(frame.scrollsLive);
    EXPECT_EQ(frame.end, frame.target);
}

// Both rates lie above 0 but below 1 byte per second. That is too little for the graph, which
// shows its empty text, yet enough for the peak item.
TEST_F(GraphModelTest, QuietTrafficShowsTheWindowsEmptyTextWithoutLeadingDots) {
    live = steadySamples(5, 0.5, 0.9);
    for (GraphWindow window : allGraphWindows) {
        model.setWindow(window);
        const GraphFrame frame = evaluate();
        EXPECT_EQ(frame.overlayText, emptyText(window));
        EXPECT_FALSE(frame.layers.showsLeadingEdge);
        EXPECT_TRUE(frame.peak);  // the peak item shows any rate above 0
    }
    // Exactly 1 byte per second in one sample already counts as traffic, so the boundary belongs
    // to the side without the overlay.
    live.back().rx = 1;
    EXPECT_FALSE(evaluate().overlayText);
}

TEST_F(GraphModelTest, ThePeakItemShowsTheHighestDownloadInTheWindow) {
    live = everySecond({{0, 9e6}, {0, 0}});
    EXPECT_FALSE(evaluate().peak);  // upload does not count

    // The peak sits in the middle sample, so a model that took the newest or the first rate would
    // fail. The spoken value combines both: 2048 from the newest sample as the current download
    // and 3 × 1024 × 1024 as the peak.
    live = everySecond({{1024, 0}, {3 * 1024 * 1024, 0}, {2048, 0}});
    const GraphFrame frame = evaluate();
    ASSERT_TRUE(frame.peak);
    EXPECT_EQ(frame.peak->text, "Peak 3 MB/s");
    EXPECT_EQ(frame.peak->accessibleLabel, "Peak download 3 megabytes per second");
    EXPECT_EQ(
        frame.accessibleValue,
        "Download 2 kilobytes per second, upload 0 bytes per second. Peak download 3 megabytes per second.");
}

// Each case after the first changes one condition, and each of these alone must stop the scroll.
// The target stays at the newest sample, 4 seconds, in every case; what differs is where the plot
// is laid out.
TEST_F(GraphModelTest, ScrollsOnlyWhileLiveVisibleAndUntouched) {
    live = everySecond({{100, 10}, {200, 20}, {300, 30}});
    // The uneven gap shows that the delay is taken from the last interval and not from a fixed
    // second: 4 − 2 = 2, where a fixed second would give 3.
    live.push_back({at(4), 400, 40});  // two seconds after the previous one
    const struct {
        const char* name;
        bool paused;
        bool reduceMotion;
        bool windowVisible;
        bool hovering;
        bool scrolls;
    } cases[] = {
        {"live", false, false, true, false, true},
        {"paused", true, false, true, false, false},
        {"reduce motion", false, true, true, false, false},
        {"hidden window", false, false, false, false, false},
        {"hovering", false, false, true, true, false},
    };
    for (const auto& c : cases) {
        // A new model for each case, because a pause or a pointer position would otherwise carry
        // over into the next one.
        ThroughputGraphModel fresh(store.settings, [] { return at(1000); });
        if (c.paused) fresh.togglePause(live);
        if (c.hovering) fresh.hoverMoved(10);
        Appearance environment;
        environment.reduceMotion = c.reduceMotion;
        const GraphFrame frame = fresh.evaluate(live, plotSize, band, environment, c.windowVisible);
        EXPECT_EQ(frame.scrollsLive, c.scrolls) << c.name;
        EXPECT_EQ(frame.target, 4) << c.name;
        // Live, the plot is laid out one sample interval behind the newest sample.
        EXPECT_EQ(frame.end, c.scrolls ? 2 : 4) << c.name;
        EXPECT_EQ(frame.start, frame.end - 60) << c.name;
        EXPECT_EQ(frame.layers.end, frame.end) << c.name;
    }

    // Never laid out before the first sample.
    live = {{at(0), 1, 1}, {at(0.4), 2, 2}};
    // The last interval is 0.4 seconds and the newest sample is at 0.4, so the plot ends exactly
    // at the first sample's date.
    EXPECT_EQ(evaluate().end, 0);
}

// The top may fall only after the lower peak has lasted for more than 5 seconds, measured by
// sample dates. Each evaluation below updates the model's memory of that wait, so none of them can
// be dropped or reordered.
TEST_F(GraphModelTest, TheAxisTopFollowsTheVisiblePeakWithHysteresisInSampleTime) {
    // High traffic a while ago, quiet for the last minute and more.
    live = everySecond({{5e6, 0}});
    // The samples reach to 600 seconds. The burst at 0 is thus inside the fifteen-minute window
    // (900 seconds) but far outside the last minute, which starts at 540 and holds nothing above
    // 100.
    for (int i = 1; i <= 120; ++i) live.push_back({at(i * 5.0), 100, 0});
    model.setWindow(GraphWindow::fifteenMinutes);
    // The first evaluation takes the top that fits the burst at once: 5e6 is rounded up to 8 ×
    // 1024 × 1024 = 8,388,608.
    EXPECT_EQ(evaluate().top, 8 * 1024 * 1024);
    model.setWindow(GraphWindow::oneMinute);
    EXPECT_EQ(evaluate().top, 8 * 1024 * 1024);  // the wait starts at the newest sample's date
    live.push_back({at(604), 100, 0});
    EXPECT_EQ(evaluate().top, 8 * 1024 * 1024);  // 4 seconds of sample time
    live.push_back({at(605), 100, 0});
    EXPECT_EQ(evaluate().top, 8 * 1024 * 1024);  // exactly 5
    // 605.5 − 600 = 5.5 seconds is past the limit, so the top drops in one step to 1024 for a peak
    // of 100.
    live.push_back({at(605.5), 100, 0});
    EXPECT_EQ(evaluate().top, 1024);
}

TEST_F(GraphModelTest, TheWindowIsReadFromAndStoredInTheDefaults) {
    // The setting is a number of seconds. 120 matches none of the windows, so the model falls back
    // to one minute instead of failing.
    store.settings->setValue("throughputWindow", 120);
    EXPECT_EQ(ThroughputGraphModel(store.settings).window(), GraphWindow::oneMinute);
    store.settings->setValue("throughputWindow", 900);
    // Made after the setting was changed to 900, so that it starts from the new value.
    ThroughputGraphModel stored(store.settings);
    EXPECT_EQ(stored.window(), GraphWindow::fifteenMinutes);
    EXPECT_TRUE(stored.setWindow(GraphWindow::fiveMinutes));
    EXPECT_EQ(store.settings->value("throughputWindow").toInt(), 300);
    // Choosing the current window again answers false: the return value tells whether anything
    // changed, not whether the window is valid.
    EXPECT_FALSE(stored.setWindow(GraphWindow::fiveMinutes));

    live = steadySamples(3, 100, 100);
    const GraphFrame frame = stored.evaluate(live, plotSize, band, {}, true);
    EXPECT_EQ(frame.span, 300);
    EXPECT_EQ(frame.accessibleLabel, "Throughput graph, last 5 minutes");
}

// Increased contrast sets both plain and bold, whereas the third appearance field, reduced
// transparency, sets plain alone. Neither depends on the dark scheme, which the cases vary
// separately.
TEST_F(GraphModelTest, TheAppearanceChoosesColoursFillsAndLineWeights) {
    live = steadySamples(3, 2000, 100);
    const struct {
        Appearance environment;
        bool dark, plain, bold;
    } cases[] = {
        {{ColorScheme::light, ColorSchemeContrast::standard, false, false}, false, false, false},
        {{ColorScheme::dark, ColorSchemeContrast::standard, false, false}, true, false, false},
        {{ColorScheme::light, ColorSchemeContrast::increased, false, false}, false, true, true},
        {{ColorScheme::light, ColorSchemeContrast::standard, true, false}, false, true, false},
    };
    for (const auto& c : cases) {
        const GraphFrame frame = evaluate(c.environment);
        EXPECT_EQ(frame.layers.dark, c.dark);
        EXPECT_EQ(frame.layers.plain, c.plain);
        EXPECT_EQ(frame.layers.bold, c.bold);
    }
}

TEST_F(GraphModelTest, TheLayerKeyHoldsWhetherACursorIsShownButNotWhere) {
    live = steadySamples(10, 2000, 100);
    // Taken live and without a pointer: the newest sample is at 9, the plot ends one interval
    // earlier at 8, the span is 60 and the peak of 2000 gives a top of 3072. The 0 at index 7 says
    // that no cursor is shown.
    const GraphFrame plain = evaluate();
    EXPECT_EQ(plain.layers.key,
              (std::vector<double>{9, 8, 60, 3072, 0, 0, 0, 0, plain.layers.download.referenceSeconds()}));
    // The pointer stops the scroll, so the plot covers −51 to 9 seconds. 590 points is then 8
    // seconds, and 500 points is −1 second, which snaps to the sample at 0: two different cursors
    // that must give one key.
    model.hoverMoved(590);
    const GraphFrame first = evaluate();
    model.hoverMoved(500);
    const GraphFrame second = evaluate();
    ASSERT_TRUE(first.cursorTime && second.cursorTime);
    EXPECT_NE(*first.cursorTime, *second.cursorTime);
    EXPECT_EQ(first.layers.key, second.layers.key);
    EXPECT_EQ(first.layers.key[7], 1);
    EXPECT_FALSE(first.layers.showsLeadingEdge);
}

// Inspection: a list of steps and the state after each.
enum class Step { left, right, escape, pauseButton, hover, focus, blur, otherWindow, newSample };

// One step, repeated, and the state expected after the last repetition. Fields left out are still
// checked: the defaults mean no key answer, not paused and no selection.
struct Move {
    Step step;
    int times = 1;
    std::optional<KeyResult> key = std::nullopt;  // what the last key press answered
    bool paused = false;
    std::optional<int> cursor = std::nullopt;  // the selected point's index among the ten
};

// An arrow key without a selection starts from the newest sample, index 9. Left therefore lands on
// 8 and right stays on 9, whether the graph was live or already paused. At either end a key is
// still handled although the selection does not move.
TEST_F(GraphModelTest, ArrowKeysPauseAndWalkTheSamples) {
    constexpr auto handled = KeyResult::handled;
    constexpr auto ignored = KeyResult::ignored;
    const struct {
        const char* name;
        std::vector<Move> moves;
    } cases[] = {
        {"left pauses on the second newest",
         {{Step::left, 1, handled, true, 8}, {Step::left, 1, handled, true, 7}}},
        {"right pauses on the newest and stays",
         {{Step::right, 1, handled, true, 9}, {Step::right, 1, handled, true, 9}}},
        {"left stops at the oldest", {{Step::left, 9, handled, true, 0}, {Step::left, 1, handled, true, 0}}},
        {"escape clears the selection and keeps the pause",
         {{Step::left, 1, handled, true, 8},
          {Step::escape, 1, handled, true, std::nullopt},
          {Step::escape, 1, ignored, true, std::nullopt}}},
        {"escape without a selection is ignored", {{Step::escape, 1, ignored, false, std::nullopt}}},
        {"the pause button resumes and clears",
         {{Step::left, 3, handled, true, 6}, {Step::pauseButton, 1, std::nullopt, false, std::nullopt}}},
        {"the pause button pauses without a selection",
         {{Step::pauseButton, 1, std::nullopt, true, std::nullopt}, {Step::left, 1, handled, true, 8}}},
        {"the pointer takes over",
         {{Step::left, 1, handled, true, 8}, {Step::hover, 1, std::nullopt, true, std::nullopt}}},
        {"focus and window changes clear the selection, not the pause",
         {{Step::focus, 1, std::nullopt, false, std::nullopt},
          {Step::left, 1, handled, true, 8},
          {Step::blur, 1, std::nullopt, true, std::nullopt},
          {Step::right, 1, handled, true, 9},
          {Step::otherWindow, 1, std::nullopt, true, std::nullopt}}},
        {"paused, new live samples are ignored",
         {{Step::left, 1, handled, true, 8},
          {Step::newSample, 1, std::nullopt, true, 8},
          {Step::right, 2, handled, true, 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThroughputGraphModel fresh(store.settings, [] { return at(1000); });
        std::vector<backend::RateSample> samples = everySecond(
            {{10, 1}, {20, 2}, {30, 3}, {40, 4}, {50, 5}, {60, 6}, {70, 7}, {80, 8}, {90, 9}, {100, 10}});
        // A copy of the ten original points, because newSample appends to samples and the expected
        // indexes refer to the points known before the pause.
        const auto points = samples;
        fresh.evaluate(samples, plotSize, band, {}, true);
        for (const auto& move : c.moves) {
            // Starts empty for each move, so a step that is not a key press must leave it empty to
            // match the expected answer.
            std::optional<KeyResult> result;
            GraphFrame frame;
            for (int i = 0; i < move.times; ++i) {
                switch (move.step) {
                    case Step::left:
                        result = fresh.arrowKey(ArrowKey::left, samples);
                        break;
                    case Step::right:
                        result = fresh.arrowKey(ArrowKey::right, samples);
                        break;
                    case Step::escape:
                        result = fresh.escapeKey();
                        break;
                    case Step::pauseButton:
                        fresh.togglePause(samples);
                        break;
                    case Step::hover:
                        fresh.hoverMoved(300);
                        break;
                    case Step::focus:
                        fresh.setFocused(true);
                        break;
                    case Step::blur:
                        fresh.setFocused(false);
                        break;
                    case Step::otherWindow:
                        // The other window is picked from the current one, since setting the same
                        // window again would change nothing. The choice is stored in the settings
                        // shared by the cases, so the next case starts in the window chosen here.
                        fresh.setWindow(fresh.window() == GraphWindow::oneMinute ? GraphWindow::fiveMinutes
                                                                                 : GraphWindow::oneMinute);
                        break;
                    case Step::newSample:
                        samples.push_back({at(10), 5000, 5000});
                        break;
                }
                // Evaluated after each repetition, not just after the last, the way a view would
                // draw a frame between two key presses.
                frame = fresh.evaluate(samples, plotSize, band, {}, true);
            }
            EXPECT_EQ(result, move.key);
            EXPECT_EQ(fresh.paused(), move.paused);
            // The model's cursor is the keyboard selection. After the hover step it must be empty
            // even though the frame may show a cursor for the pointer, so the other branch does
            // not look at frame.cursorTime.
            if (move.cursor) {
                ASSERT_TRUE(fresh.cursor());
                EXPECT_EQ(*fresh.cursor(), points[static_cast<std::size_t>(*move.cursor)]);
                // The samples lie one second apart from 0, so the index of a point is also its
                // time.
                EXPECT_EQ(frame.cursorTime, *move.cursor);
            } else {
                EXPECT_FALSE(fresh.cursor());
            }
            if (fresh.paused()) {
                // Still ten after newSample has added an eleventh: a paused frame is drawn from
                // the samples held at the pause.
                EXPECT_EQ(frame.shownCount, 10u);
            }
        }
    }
}

// With no samples there is nothing to select, so the key is passed on and must not pause the graph
// as a side effect. Checked both before and after a first evaluation.
TEST_F(GraphModelTest, KeysWithoutPointsAreLeftToOthers) {
    EXPECT_EQ(model.arrowKey(ArrowKey::left, live), KeyResult::ignored);
    evaluate();
    EXPECT_EQ(model.arrowKey(ArrowKey::right, live), KeyResult::ignored);
    EXPECT_FALSE(model.paused());
}

TEST_F(GraphModelTest, APausedGraphTellsWhenAndSpeaksTheSelectedSample) {
    // The samples lie at 60, 61 and 62 seconds. The left key pauses at the newest, 62, and selects
    // the one at 61, which keeps the paused moment and the selected sample apart in the checks
    // below.
    live = everySecond({{1024, 512}, {2048, 1024}, {4096, 0}}, 60);
    evaluate();
    EXPECT_EQ(model.arrowKey(ArrowKey::left, live), KeyResult::handled);
    const GraphFrame frame = evaluate();
    EXPECT_EQ(frame.pauseButton.title, "Resume graph");
    EXPECT_EQ(frame.pauseButton.symbol, "play");
    EXPECT_TRUE(frame.pauseButton.enabled);
    EXPECT_EQ(frame.descriptor.title(), "Throughput graph, last minute, paused at 2:01:02" + nnbsp + "PM");
    EXPECT_EQ(frame.accessibleLabel, frame.descriptor.title());
    EXPECT_EQ(frame.accessibleValue,
              "2:01:01" + nnbsp + "PM: Download 2 kilobytes per second, upload 1 kilobyte per second");
    // The pause carries the date of the newest sample, not the clock's 1000 seconds.
    EXPECT_EQ(frame.grid.pausedAt, at(62));
    // The figures stay at the paused moment, not at the selected sample.
    EXPECT_EQ(frame.figures[0].text->text, "4 KB/s");
    ASSERT_TRUE(frame.tooltip);
    EXPECT_EQ(frame.tooltip->time, "2:01:01" + nnbsp + "PM");
    EXPECT_EQ(frame.tooltip->download, "2 KB/s");
    EXPECT_EQ(frame.tooltip->upload, "1 KB/s");
    // Paused, the plot covers 2 to 62 seconds at 10 points per second, so the sample at 61 lies at
    // (61 − 2) × 10 = 590.
    EXPECT_EQ(frame.tooltip->cursorX, 590);
    ASSERT_TRUE(frame.marks);
    // The line starts 6 points above the plot area, at 16 − 6 = 10, and runs to its bottom at 184.
    EXPECT_EQ(frame.marks->lineFrom, (Point{590, 10}));
    EXPECT_EQ(frame.marks->lineTo, (Point{590, 184}));
    EXPECT_EQ(frame.marks->download, (Point{590, frame.y(2048)}));
    EXPECT_EQ(frame.marks->upload, (Point{590, frame.y(1024)}));
    EXPECT_EQ(frame.marks->outline, (components::core::Rgb{1, 1, 1, 1}));
    EXPECT_EQ(frame.tooltip->background, Colour::of(Colour::Role::material));
    // An opaque tooltip where transparency is reduced or the contrast increased; black outlines
    // on the dark scheme.
    const GraphFrame contrast = evaluate({ColorScheme::dark, ColorSchemeContrast::increased, false, false});
    EXPECT_EQ(contrast.tooltip->background, Colour::of(Colour::Role::windowBackground));
    EXPECT_EQ(contrast.marks->outline, (components::core::Rgb{0, 0, 0, 1}));
    EXPECT_EQ(evaluate({ColorScheme::light, ColorSchemeContrast::standard, true, false}).tooltip->background,
              Colour::of(Colour::Role::windowBackground));

    // Hovering does not change the spoken value … but the pointer clears the keyboard selection.
    model.hoverMoved(100);
    // Finding the text at position 0 means that the value starts with it. With the selection gone,
    // the value goes back to the newest sample of the paused graph, 4096.
    EXPECT_EQ(evaluate().accessibleValue.rfind("Download 4 kilobytes per second", 0), 0u);
}

TEST_F(GraphModelTest, ThePointerSnapsToTheNearestVisibleSample) {
    // Samples every 10 seconds from 0 to 100; the plot shows 40 … 100 once paused.
    for (int i = 0; i <= 10; ++i) live.push_back({at(i * 10.0), 100.0 * i, 0});
    // Pausing puts the end at the newest sample, so a position converts as 40 + x / 10. 551 is
    // 95.1 seconds and snaps to 100, 550 is exactly 95, and 549 is 94.9 and snaps to 90.
    model.togglePause(live);
    const struct {
        double x;  // 10 points per second
        std::optional<double> expected;
    } cases[] = {
        {600, 100}, {551, 100}, {550, 90},            // halfway goes to the earlier sample
        {549, 90},  {0, 40},    {-50, std::nullopt},  // 35 s: the nearest (30 s) is out of range
        {-20, 40},                                    // 38 s: the nearest is 40 s, in range
    };
    for (const auto& c : cases) {
        model.hoverMoved(c.x);
        EXPECT_EQ(evaluate().cursorTime, c.expected) << c.x;
    }
    model.hoverEnded();
    EXPECT_FALSE(evaluate().cursorTime);

    // Left of the oldest sample: snaps to it while it is visible.
    ThroughputGraphModel young(store.settings, [] { return at(1000); });
    const auto few = everySecond({{5, 5}, {6, 6}, {7, 7}});
    young.togglePause(few);
    // These samples end at 2 seconds, so the plot starts at −58 and the pointer is at −57, long
    // before the first sample.
    young.hoverMoved(10);
    EXPECT_EQ(young.evaluate(few, plotSize, band, {}, true).cursorTime, 0);
}

// The pointer holds the plot still without pausing the model, so scrolling resumes as soon as it
// leaves, with no further call.
TEST_F(GraphModelTest, HoveringStopsTheScrollUntilThePointerLeaves) {
    live = steadySamples(5, 100, 10);
    model.hoverMoved(300);
    EXPECT_FALSE(evaluate().scrollsLive);
    model.hoverEnded();
    EXPECT_TRUE(evaluate().scrollsLive);
}

// The ring depends on focus alone and appears even without samples.
TEST_F(GraphModelTest, FocusShowsTheRing) {
    EXPECT_FALSE(evaluate().focusRing);
    model.setFocused(true);
    EXPECT_TRUE(evaluate().focusRing);
}

// The tooltip starts 10 points right of the cursor and must end at least 2 points before the edge.
// For 469, 469 + 10 + 120 = 599 exceeds 598, so it goes to the left: 469 − 10 − 120 = 339.
TEST(GraphLayout, TheTooltipFlipsNearTheRightEdge) {
    const struct {
        double cursorX, plotWidth, width, expected;
    } cases[] = {
        {100, 600, 120, 110},
        {468, 600, 120, 478},  // ends exactly 2 points short of the edge
        {469, 600, 120, 339},  // would come within 2 points: flips left
        {590, 600, 120, 460},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tooltipLeadingX(c.cursorX, c.plotWidth, c.width), c.expected) << c.cursorX;
}

TEST(GraphLayout, TheHeadingStacksWhenBothGroupsDoNotFitInOneRow) {
    // One row needs 28 points beyond the two widths: 300 + 272 + 28 is exactly 600, and one point
    // more makes the heading stack.
    EXPECT_TRUE(headerFitsOneRow(300, 272, 600));
    EXPECT_FALSE(headerFitsOneRow(300, 273, 600));
    // These two results are four thirds of the argument. For 9 that would give 12, but the band
    // stays at 13.
    EXPECT_EQ(axisBandHeight(12), 16);
    EXPECT_EQ(axisBandHeight(24), 32);
    EXPECT_EQ(axisBandHeight(9), 13);  // room for the line under the plot
}

}  // namespace
}  // namespace tulvo::graph::core
