// The time window, the graph's texts, the grid and the accessible description.
#include <gtest/gtest.h>

#include <string>

#include "Tulvo/graph/core/GraphDescriptor.hpp"
#include "Tulvo/graph/core/GraphGrid.hpp"
#include "Tulvo/graph/core/GraphTexts.hpp"
#include "Tulvo/graph/core/GraphWindow.hpp"
#include "Tulvo/graph/testing/GraphTestSupport.hpp"

namespace tulvo::graph::core {
namespace {

using testing::at;
using testing::nnbsp;

class GraphTextsTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }
};

TEST_F(GraphTextsTest, WindowsAreExactlyOneFiveAndFifteenMinutes) {
    const struct {
        int raw;
        std::optional<GraphWindow> expected;
    } cases[] = {
        {60, GraphWindow::oneMinute},
        {300, GraphWindow::fiveMinutes},
        {900, GraphWindow::fifteenMinutes},
        {0, std::nullopt},
        {120, std::nullopt},
        {-60, std::nullopt},
        {61, std::nullopt},
    };
    // The raw number has to equal a window's length exactly: 61 and 120 give no window, not the
    // nearest one.
    for (const auto& c : cases) EXPECT_EQ(graphWindow(c.raw), c.expected) << c.raw;
    // Comparing whole arrays fixes the order too, shortest window first.
    EXPECT_EQ(allGraphWindows,
              (std::array{GraphWindow::oneMinute, GraphWindow::fiveMinutes, GraphWindow::fifteenMinutes}));
}

TEST_F(GraphTextsTest, EachWindowHasItsTexts) {
    const struct {
        GraphWindow window;
        double seconds;
        const char* title;
        const char* empty;
        const char* shortLabel;
        const char* spokenLabel;
    } cases[] = {
        {GraphWindow::oneMinute, 60, "Throughput graph, last minute", "No traffic in the last minute",
         "1 min", "1 minute"},
        {GraphWindow::fiveMinutes, 300, "Throughput graph, last 5 minutes",
         "No traffic in the last 5 minutes", "5 min", "5 minutes"},
        {GraphWindow::fifteenMinutes, 900, "Throughput graph, last 15 minutes",
         "No traffic in the last 15 minutes", "15 min", "15 minutes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(seconds(c.window), c.seconds);
        EXPECT_EQ(title(c.window), c.title);
        EXPECT_EQ(emptyText(c.window), c.empty);
        EXPECT_EQ(shortLabel(c.window), c.shortLabel);
        EXPECT_EQ(spokenLabel(c.window), c.spokenLabel);
    }
}

// The text "900" counts as a number and gives fifteen minutes. 300.5 falls back to one minute
// instead of passing for 300, just as 120 and "abc" do.
TEST_F(GraphTextsTest, TheStoredWindowReadsAsOneMinuteUnlessItIsAWindow) {
    const struct {
        std::optional<QVariant> stored;
        GraphWindow expected;
    } cases[] = {
        {std::nullopt, GraphWindow::oneMinute},
        {QVariant(120), GraphWindow::oneMinute},
        {QVariant(300), GraphWindow::fiveMinutes},
        {QVariant(QStringLiteral("900")), GraphWindow::fifteenMinutes},
        {QVariant(QStringLiteral("abc")), GraphWindow::oneMinute},
        {QVariant(300.5), GraphWindow::oneMinute},
    };
    for (const auto& c : cases) {
        // A new store for each case keeps the previous case's value out, so the nullopt case
        // really reads a missing key.
        testing::TemporarySettings store;
        if (c.stored) store.settings->setValue("throughputWindow", *c.stored);
        EXPECT_EQ(storedGraphWindow(*store.settings), c.expected)
            << c.stored.value_or(QVariant()).toString().toStdString();
    }
    testing::TemporarySettings store;
    storeGraphWindow(*store.settings, GraphWindow::fifteenMinutes);
    // Reading the raw key shows that the window is stored as its length in seconds, the same form
    // that storedGraphWindow accepts.
    EXPECT_EQ(store.settings->value("throughputWindow").toInt(), 900);
}

TEST_F(GraphTextsTest, AxisTimesAreNegativeSecondsUpToTwoMinutesThenMinutes) {
    const struct {
        double seconds;
        const char* expected;
    } cases[] = {
        {15, "-15 sec"},     {45, "-45 sec"},       {75, "-75 sec"},    {119, "-119 sec"},
        {120, "-2 min"},     {150, "-2.5 min"},     {225, "-3.75 min"}, {450, "-7.5 min"},
        {675, "-11.25 min"}, {119.5, "-119.5 sec"}, {200, "-3.33 min"},
    };
    // The unit changes at 120 itself, so 119.5 still reads in seconds. Minutes carry at most two
    // decimals, without trailing zeros: 200 / 60 = 3.333 gives "-3.33", 150 / 60 gives "-2.5" and
    // 120 / 60 gives "-2".
    for (const auto& c : cases) EXPECT_EQ(axisDurationLabel(c.seconds), c.expected) << c.seconds;
}

TEST_F(GraphTextsTest, ClockTimesAndSpokenValues) {
    // The base instant is 14:00:00 UTC, so the expected text holds when the time is formatted in
    // UTC on the 12-hour clock.
    EXPECT_EQ(timeOfDayText(at(5)), "2:00:05" + nnbsp + "PM");
    EXPECT_EQ(spokenSeconds(-15.4), "-15 seconds");
    EXPECT_EQ(spokenSeconds(-14.5), "-15 seconds");  // halves away from zero
    EXPECT_EQ(spokenSeconds(-1), "-1 second");
    // A value that rounds to zero loses its minus sign, and zero takes the plural.
    EXPECT_EQ(spokenSeconds(-0.2), "0 seconds");

    EXPECT_EQ(graphValueText({}, 0), "No data yet");
    // The current rates come from the last sample, the peak from the second argument. That is why
    // the text says 4 kilobytes although the highest sample here is 2048. The 1024 upload shows
    // the singular.
    EXPECT_EQ(graphValueText({{at(0), 1, 1}, {at(1), 2048, 1024}}, 4096),
              "Download 2 kilobytes per second, upload 1 kilobyte per second. Peak download 4 kilobytes per "
              "second.");
    EXPECT_EQ(inspectedSampleText({at(61), 3072, 0}),
              "2:01:01" + nnbsp + "PM: Download 3 kilobytes per second, upload 0 bytes per second");
}

// The plot begins 16 points down and is 168 high, so its middle lies at 100 and its bottom edge at
// 184. With a top rate of 1024, the coordinates and rate texts expected below follow from these
// numbers.
GraphGrid gridOf(double width, double span, std::optional<Date> pausedAt = std::nullopt) {
    return {{0, 16, width, 168}, 1024, span, pausedAt};
}

std::vector<std::string> timeLabelTexts(const GridPlan& plan) {
    std::vector<std::string> out;
    for (const auto& label : plan.labels) {
        // The alignment tells the kinds of label apart: the right end of the axis is topTrailing,
        // so this filter drops it together with the rate labels and keeps the times at the
        // quarters.
        if (label.alignment == GridLabel::Alignment::topCentre) out.push_back(label.text);
    }
    return out;
}

TEST_F(GraphTextsTest, TimeLabelsPerWindow) {
    const struct {
        double span;
        std::vector<std::string> expected;  // from the right edge leftwards
    } cases[] = {
        {60, {"-15 sec", "-30 sec", "-45 sec"}},
        {300, {"-75 sec", "-2.5 min", "-3.75 min"}},
        {900, {"-3.75 min", "-7.5 min", "-11.25 min"}},
    };
    // Labels stand at one, two and three quarters of the span. For 300 seconds that is 75, 150 and
    // 225, which axisDurationLabel turns into "-75 sec", "-2.5 min" and "-3.75 min". A width of
    // 600 is enough for all three.
    for (const auto& c : cases)
        EXPECT_EQ(timeLabelTexts(planGrid(gridOf(600, c.span))), c.expected) << c.span;
}

TEST_F(GraphTextsTest, ThreeTimeLabelsOnlyWhenThePlotIsWideEnoughInLabelHeights) {
    const struct {
        double width;  // label height 16
        bool paused;
        std::vector<int> expected;
    } cases[] = {
        {384, false, {2}},                                             // exactly 24 label heights
        {385, false, {1, 2, 3}}, {200, false, {2}}, {512, true, {2}},  // exactly 32
        {513, true, {1, 2, 3}},  {450, true, {2}},
    };
    // The limit is 24 × 16 = 384 points for a live graph and 32 × 16 = 512 for a paused one, and
    // the width must exceed it. At 450 a live graph would get three labels, a paused one gets just
    // the middle quarter.
    for (const auto& c : cases) {
        EXPECT_EQ(timeLabelQuarters({0, 16, c.width, 100}, c.paused), c.expected)
            << c.width << " " << c.paused;
    }
    // The same rule seen through the whole plan: 300 is below 384, so the label half way along the
    // 60 seconds is the one that remains.
    EXPECT_EQ(timeLabelTexts(planGrid(gridOf(300, 60))), (std::vector<std::string>{"-30 sec"}));
}

TEST_F(GraphTextsTest, GridLinesAndLabelsStandWhereTheyBelong) {
    const GridPlan plan = planGrid(gridOf(600, 60));
    ASSERT_EQ(plan.lines.size(), 3u);
    // The middle line lies at 16 + 168 / 2 = 100. The last line lies half a point below the plot's
    // bottom edge at 184 and is the one whose flag is false.
    EXPECT_EQ(plan.lines[0], (GridLine{{0, 100}, {600, 100}, true}));  // half way up
    EXPECT_EQ(plan.lines[1], (GridLine{{0, 16}, {600, 16}, true}));    // the top edge
    EXPECT_EQ(plan.lines[2], (GridLine{{0, 184.5}, {600, 184.5}, false}));

    ASSERT_EQ(plan.labels.size(), 6u);
    // Rate labels stand on their lines, 2 points in.
    EXPECT_EQ(plan.labels[0].text, "512 bytes/s");
    // The frame ends at 84 + 16 = 100, the height of the middle line, and the next rate label ends
    // at 16, the height of the top line.
    EXPECT_EQ(plan.labels[0].frame, (Rect{2, 84, 600, 16}));
    EXPECT_EQ(plan.labels[1].text, "1 KB/s");
    EXPECT_EQ(plan.labels[1].frame, (Rect{2, 0, 600, 16}));
    // Time labels centred under their quarter, 4 points under the plot.
    EXPECT_EQ(plan.labels[2].frame, (Rect{375, 188, 150, 12}));
    // A quarter of 600 is 150 points, which is also the frame's width. The labels are therefore
    // centred at 450, 300 and 150, and their top is 184 + 4 = 188.
    EXPECT_EQ(plan.labels[3].frame, (Rect{225, 188, 150, 12}));
    EXPECT_EQ(plan.labels[4].frame, (Rect{75, 188, 150, 12}));
    // The right end closes at the plot's right edge.
    EXPECT_EQ(plan.labels[5].text, "now");
    EXPECT_EQ(plan.labels[5].alignment, GridLabel::Alignment::topTrailing);
    // This frame is half a quarter wide, 75 points, so it begins at 525, where the frame of the
    // first time label ends, and the two do not overlap.
    EXPECT_EQ(plan.labels[5].frame, (Rect{525, 188, 75, 12}));

    const GridPlan paused = planGrid(gridOf(600, 60, at(5)));
    // The right end is the last label of the plan. On a paused grid it carries the time of the
    // pause in place of "now".
    EXPECT_EQ(paused.labels.back().text, "2:00:05" + nnbsp + "PM");

    GraphGrid scaled = gridOf(600, 60);
    scaled.top = 3 * 1024 * 1024;
    // The first rate label shows half of the top rate: 3 × 1024 × 1024 / 2 is 1.5 MB/s, counted in
    // steps of 1024.
    EXPECT_EQ(planGrid(scaled).labels[0].text, "1.5 MB/s");
    EXPECT_EQ(planGrid(scaled).labels[1].text, "3 MB/s");
}

TEST_F(GraphTextsTest, ADescriptorWithoutSamples) {
    const GraphDescriptor descriptor({}, GraphWindow::oneMinute, false, at(0));
    EXPECT_EQ(descriptor.title(), "Throughput graph, last minute");
    EXPECT_TRUE(descriptor.points().empty());
    EXPECT_EQ(descriptor.peak(), 0);
    const ChartDescriptor chart = descriptor.makeChartDescriptor(at(0));
    EXPECT_EQ(chart.title, "Throughput");
    EXPECT_EQ(chart.summary, "Throughput graph, last minute. No data yet");
    EXPECT_EQ(chart.xAxis.title, "Time");
    EXPECT_EQ(chart.xAxis.lowerBound, -60);
    EXPECT_EQ(chart.xAxis.upperBound, 0);
    EXPECT_EQ(chart.yAxis.title, "Rate");
    EXPECT_EQ(chart.yAxis.lowerBound, 0);
    // Without samples the rate axis still runs from 0 to 1, so its range is never empty.
    EXPECT_EQ(chart.yAxis.upperBound, 1);
    ASSERT_EQ(chart.series.size(), 2u);
    EXPECT_EQ(chart.series[0].name, "Download");
    EXPECT_EQ(chart.series[1].name, "Upload");
    EXPECT_TRUE(chart.series[0].dataPoints.empty());
}

TEST_F(GraphTextsTest, PointsAreTheSamplesWithinTheWindowOfTheNewest) {
    const std::vector<backend::RateSample> samples{
        {at(-0.001), 9e9, 9e9},  // a moment more than a minute older than the newest
        {at(0), 100, 7},         // exactly a minute older
        {at(30), 300, 5000},
        {at(60), 200, 2},
    };
    // The minute is measured back from the newest sample, not from the time passed in: counted
    // from 999 seconds, none of these samples would remain. The limit is inclusive, so the sample
    // exactly 60 seconds older stays.
    const GraphDescriptor descriptor(samples, GraphWindow::oneMinute, false, at(999));
    ASSERT_EQ(descriptor.points().size(), 3u);
    EXPECT_EQ(descriptor.points().front(), samples[1]);
    // The peak covers the download alone, although an upload of 5000 is in the window. The 9e9
    // sample would show up here if it were let in.
    EXPECT_EQ(descriptor.peak(), 300);

    const ChartDescriptor chart = descriptor.makeChartDescriptor(at(999));
    // Positions are seconds relative to the newest sample, so they are zero or negative: the
    // sample at 30 stands at 30 − 60 = -30.
    EXPECT_EQ(chart.series[0].dataPoints, (std::vector<ChartDataPoint>{{-60, 100}, {-30, 300}, {0, 200}}));
    EXPECT_EQ(chart.series[1].dataPoints, (std::vector<ChartDataPoint>{{-60, 7}, {-30, 5000}, {0, 2}}));
    EXPECT_EQ(chart.yAxis.upperBound, 5000);  // covers both series
    EXPECT_EQ(chart.summary,
              "Throughput graph, last minute. Download 200 bytes per second, upload 2 bytes per second. Peak "
              "download 300 bytes per second.");
    EXPECT_EQ(chart.xAxis.describe(-30), "-30 seconds");
    EXPECT_EQ(chart.yAxis.describe(2048), "2 kilobytes per second");
}

TEST_F(GraphTextsTest, TheRateRangeIsNeverBelowOne) {
    const struct {
        std::vector<backend::RateSample> samples;
        double expectedTop;
    } cases[] = {
        {{{at(0), 0, 0.2}}, 1},
        {{{at(0), 0, 500}}, 500},
        {{{at(0), 0.5, 0.7}}, 1},  // peak below 1: the upload maximum, at least 1
        {{{at(0), 40, 3}}, 40},
    };
    for (const auto& c : cases) {
        const GraphDescriptor descriptor(c.samples, GraphWindow::oneMinute, false, at(0));
        // The axis takes the highest rate of either series, with 1 as the floor: 500 comes from
        // the upload, 40 from the download, and 0.2 is lifted to 1.
        EXPECT_EQ(descriptor.makeChartDescriptor(at(0)).yAxis.upperBound, c.expectedTop);
    }
}

TEST_F(GraphTextsTest, APausedDescriptorSaysWhenItWasPaused) {
    const auto samples = testing::everySecond({{1, 1}, {2, 2}}, 59);
    const GraphDescriptor descriptor(samples, GraphWindow::fiveMinutes, true, at(999));
    // The second sample lies at 59 + 1 = 60 seconds, which gives 2:01:00. The pause is dated by
    // the newest sample; the time passed in, 999 seconds, would read 2:16:39.
    EXPECT_EQ(descriptor.title(), "Throughput graph, last 5 minutes, paused at 2:01:00" + nnbsp + "PM");
}

TEST_F(GraphTextsTest, UpdatingAChartKeepsItsTitle) {
    ChartDescriptor chart =
        GraphDescriptor({}, GraphWindow::oneMinute, false, at(0)).makeChartDescriptor(at(0));
    chart.title = "Kept";
    const GraphDescriptor later(testing::everySecond({{10, 20}, {30, 40}}), GraphWindow::fifteenMinutes,
                                false, at(0));
    // The update rewrites the axis range, the series and the summary in place. Its summary has to
    // match that of a freshly made chart, while the title set by the caller survives.
    later.updateChartDescriptor(chart, at(0));
    EXPECT_EQ(chart.title, "Kept");
    EXPECT_EQ(chart.xAxis.lowerBound, -900);
    EXPECT_EQ(chart.series[0].dataPoints.size(), 2u);
    EXPECT_EQ(chart.summary, later.makeChartDescriptor(at(0)).summary);
}

}  // namespace
}  // namespace tulvo::graph::core
