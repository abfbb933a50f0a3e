/*
 * Checks how a model of two curves becomes a plan in points, and when the layers make a new plan.
 * Expected positions come from a plot of 600 points for 60 seconds, so one second is 10 points
 * wide, and from a top rate of 1024 over 168 points of height. Scrolling is tested by letting the
 * visible end lag behind the newest sample.
 */
#include <gtest/gtest.h>

#include "Tulvo/graph/core/GraphLayers.hpp"
#include "Tulvo/graph/testing/GraphTestSupport.hpp"

namespace tulvo::graph::core {
namespace {

using testing::at;
using testing::everySecond;

constexpr Rect plot{0, 16, 600, 168};  // bottom edge at 184
constexpr Size bounds{600, 200};

// `behind` is how many seconds the right edge lags behind the newest sample; 0 means no scroll.
// The key holds just the two times, so models with equal times count as the same content even if
// their rates differ.
LayerModel modelOf(const std::vector<backend::RateSample>& samples, double behind = 0) {
    const CurvePair curves = buildCurves(samples, at(0));
    LayerModel model;
    model.download = curves.download;
    model.upload = curves.upload;
    model.target = curves.download.empty() ? 0 : curves.download.times().back();
    model.end = model.target - behind;
    model.span = 60;
    model.top = 1024;
    model.plotRect = plot;
    model.showsLeadingEdge = true;
    model.key = {model.target, model.end};
    return model;
}

// The expected height of a rate, measured up from the bottom edge: 300 gives 184 - 168 * 300 /
// 1024 = 134.78. Rates beyond the top stop at 1.04 of the height, which is 9.28.
double yOf(double rate) {
    return plot.maxY() - plot.height * std::min(rate / 1024, 1.04);
}

TEST(SampleInterval, IsTheLastIntervalWithinHalfASecondAndThreeSeconds) {
    // With fewer than two samples the interval is 1. Otherwise the last difference is clamped: 0.2
    // rises to 0.5, 5 drops to 3, and the backward step of -0.5 also ends at 0.5.
    const struct {
        std::vector<backend::RateSample> samples;
        double expected;
    } cases[] = {
        {{}, 1},
        {{{at(0), 0, 0}}, 1},
        {{{at(0), 0, 0}, {at(0.2), 0, 0}}, 0.5},
        {{{at(0), 0, 0}, {at(5), 0, 0}}, 3},
        {{{at(0), 0, 0}, {at(4), 0, 0}, {at(6), 0, 0}}, 2},  // only the last interval counts
        {{{at(0), 0, 0}, {at(1), 0, 0}, {at(0.5), 0, 0}}, 0.5},
    };
    for (const auto& c : cases) EXPECT_EQ(sampleInterval(c.samples), c.expected);
}

TEST(ThroughputLayers, RebuildsOnlyForANewKeyOrSize) {
    ThroughputLayers layers;
    const auto samples = everySecond({{100, 50}, {400, 80}, {300, 90}});
    EXPECT_TRUE(layers.setModel(modelOf(samples, 1), bounds));
    // The same content again leaves the running scroll alone.
    EXPECT_FALSE(layers.setModel(modelOf(samples, 1), bounds));
    EXPECT_FALSE(layers.layout(bounds));
    // A new size alone rebuilds: paths are laid out in points.
    EXPECT_TRUE(layers.layout({640, 200}));
    EXPECT_FALSE(layers.layout({640, 200}));
    // Samples and size stay equal here; the longer key alone forces the rebuild.
    LayerModel other = modelOf(samples, 1);
    other.key.push_back(1);
    EXPECT_TRUE(layers.setModel(other, {640, 200}));
}

TEST(ThroughputLayers, NothingIsBuiltWithoutAModelOrAWidth) {
    ThroughputLayers layers;
    EXPECT_FALSE(layers.layout(bounds));
    // The model is kept although the width of 0 builds nothing, which is why layout() alone
    // succeeds afterwards.
    EXPECT_FALSE(layers.setModel(modelOf(everySecond({{1, 1}, {2, 2}})), {0, 200}));
    // The first layout with a width builds.
    EXPECT_TRUE(layers.layout(bounds));
}

TEST(LayerPlan, WithoutScrollTheDotsRestAtTheNewestValue) {
    const LayerPlan plan = planLayers(modelOf(everySecond({{100, 50}, {400, 80}, {300, 90}})), bounds);
    EXPECT_EQ(plan.scrollDuration, 0);
    EXPECT_EQ(plan.scrollOffset(0.5), 0);
    EXPECT_TRUE(plan.download.ride.empty());
    EXPECT_TRUE(plan.download.dotVisible);
    // The dot is centred 4 points inside the right edge at 600, while the line itself runs up to
    // the edge.
    EXPECT_EQ(plan.download.dotPosition, (Point{596, yOf(300)}));
    EXPECT_EQ(plan.upload.dotPosition, (Point{596, yOf(90)}));
    // With an empty ride the progress has no effect, and the dot's resting height is returned.
    EXPECT_EQ(LayerPlan::dotY(plan.download, 0.3), yOf(300));
    // The newest sample stands at the right edge.
    EXPECT_EQ(plan.download.line.currentPoint(), (Point{600, yOf(300)}));
}

TEST(LayerPlan, ScrollsOneIntervalAndTheDotsRideAlong) {
    const auto model = modelOf(everySecond({{100, 50}, {400, 80}, {300, 90}}), 1);
    const LayerPlan plan = planLayers(model, bounds);
    // The end lags by one second, which takes one second to scroll and covers 600 / 60 = 10
    // points.
    EXPECT_EQ(plan.scrollDuration, 1);
    EXPECT_EQ(plan.scrollDx, 10);  // one second of a 600-point minute
    EXPECT_EQ(plan.scrollOffset(0), 0);
    EXPECT_EQ(plan.scrollOffset(0.5), -5);
    EXPECT_EQ(plan.scrollOffset(1), -10);
    // The path reaches past the right edge up to the newest sample.
    EXPECT_EQ(plan.download.line.currentPoint(), (Point{610, yOf(300)}));

    // Thirteen heights make twelve equal steps from time 1 to time 2. Index 6 is therefore time
    // 1.5, and a progress of 1/24 lies halfway through the first step, where dotY() interpolates
    // between its neighbours.
    ASSERT_EQ(plan.download.ride.size(), 13u);
    EXPECT_DOUBLE_EQ(plan.download.ride.front(), yOf(400));  // the value at `end`
    EXPECT_DOUBLE_EQ(plan.download.ride.back(), plan.download.dotPosition.y);
    EXPECT_DOUBLE_EQ(plan.download.ride[6], yOf(model.download.value(1.5)));
    EXPECT_DOUBLE_EQ(LayerPlan::dotY(plan.download, 0.5), plan.download.ride[6]);
    EXPECT_DOUBLE_EQ(LayerPlan::dotY(plan.download, 1.0 / 24),
                     (plan.download.ride[0] + plan.download.ride[1]) / 2);
    EXPECT_EQ(LayerPlan::dotY(plan.download, 1), plan.download.dotPosition.y);

    // Without leading dots there is nothing to ride.
    auto still = model;
    still.showsLeadingEdge = false;
    const LayerPlan quiet = planLayers(still, bounds);
    // Hiding the dots drops their ride but not the scroll, which still moves by 10.
    EXPECT_FALSE(quiet.download.dotVisible);
    EXPECT_TRUE(quiet.download.ride.empty());
    EXPECT_EQ(quiet.scrollDx, 10);
}

TEST(LayerPlan, WithoutSamplesOnlyAFlatFillFrameIsLeft) {
    const LayerPlan plan = planLayers(modelOf({}), bounds);
    for (TrafficSeries series : allTrafficSeries) {
        EXPECT_TRUE(plan[series].line.empty());
        EXPECT_TRUE(plan[series].fillMask.empty());
        EXPECT_FALSE(plan[series].dotVisible);
        // Without a curve the frame takes the minimum height of 24, from 160 to 184. Its width is
        // 2 points more than the plot's.
        EXPECT_EQ(plan[series].fillFrame, (Rect{0, 160, 602, 24}));
    }
    EXPECT_FALSE(plan.peakRing);
}

TEST(LayerPlan, FillsRunFromTheCurveToTheBottomEdge) {
    const LayerPlan plan = planLayers(modelOf(everySecond({{100, 50}, {800, 80}, {300, 90}}), 1), bounds);
    const auto& fill = plan.download;
    EXPECT_TRUE(fill.fillVisible);
    // Smaller y is higher on screen, so the top of the bounding box is the curve's highest point,
    // and the fill starts there.
    const double top = fill.line.boundingBox()->minY();
    // The width of 612 is the plot's 600, the scroll of 10 and the same 2 extra points as without
    // samples.
    EXPECT_EQ(fill.fillFrame, (Rect{0, top, 612, 184 - top}));
    EXPECT_EQ(fill.gradientTop, (components::core::Rgb{0.07, 0.36, 0.74, 0.1}));
    EXPECT_EQ(fill.gradientBottom, (components::core::Rgb{0.07, 0.36, 0.74, 0}));
    // The mask is the line closed along the bottom edge, in the fill's own coordinates.
    const auto& mask = fill.fillMask.elements();
    ASSERT_GE(mask.size(), 4u);
    EXPECT_EQ(mask.back().kind, Path::Kind::close);
    // Mask points are relative to the frame, so `top` is subtracted and the bottom edge at 184
    // becomes 184 - top. The elements before the close run down from the newest sample at 610 and
    // back along that edge.
    EXPECT_EQ(mask[mask.size() - 3].to, (Point{610, 184 - top}));
    EXPECT_EQ(mask[mask.size() - 2].to.y, 184 - top);
    EXPECT_EQ(mask.front().to.y, fill.line.elements().front().to.y - top);

    // A quiet curve still gets a gradient 24 points high.
    const LayerPlan quiet = planLayers(modelOf(everySecond({{0, 0}, {0, 0}})), bounds);
    // Rates of 0 put the line on the bottom edge at 184; the minimum height of 24 lifts the
    // frame's top to 160.
    EXPECT_EQ(quiet.download.fillFrame.minY(), 160);
}

TEST(LayerPlan, RatesAboveTheTopAreDrawnAtMostFourPercentAboveIt) {
    const LayerPlan plan = planLayers(modelOf(everySecond({{5000, 0}, {100, 0}})), bounds);
    const double highest = plan.download.line.boundingBox()->minY();
    // The rate of 5000 is nearly five times the top of 1024 and is capped at 1.04, so y is 9.28:
    // above the plot's top at 16, yet still inside the bounds.
    EXPECT_NEAR(highest, 184 - 168 * 1.04, 1e-9);
    EXPECT_EQ(plan.download.line.elements().front().to.y, 184 - 168 * 1.04);
}

TEST(LayerPlan, ThePeakRingMarksTheEarliestHighestPositiveDownloadSample) {
    const LayerPlan plan =
        planLayers(modelOf(everySecond({{100, 0}, {700, 0}, {200, 0}, {700, 0}, {50, 0}})), bounds);
    ASSERT_TRUE(plan.peakRing);
    // The second sample: 3 seconds before the newest.
    EXPECT_EQ(plan.peakRing->midX(), 600 - 30);
    EXPECT_EQ(plan.peakRing->midY(), yOf(700));
    EXPECT_EQ(plan.peakRing->width, 7);
    EXPECT_EQ(plan.peakRingColour, (components::core::Rgb{0.07, 0.36, 0.74, 1}));

    // Upload rates do not count, and a highest download of 0 gets no ring.
    EXPECT_FALSE(planLayers(modelOf(everySecond({{0, 900}, {0, 900}})), bounds).peakRing);
}

TEST(LayerPlan, StylesFollowTheSeriesAndTheAppearance) {
    auto model = modelOf(everySecond({{100, 50}, {400, 80}}));
    const LayerPlan plain = planLayers(model, bounds);
    // Dashes and a square dot mark the upload and a solid line with a round dot the download, so
    // the series differ in more than colour.
    EXPECT_EQ(plain.upload.dashPattern, (std::vector<double>{5, 4}));
    EXPECT_TRUE(plain.upload.dotIsSquare);
    EXPECT_TRUE(plain.download.dashPattern.empty());
    EXPECT_FALSE(plain.download.dotIsSquare);
    EXPECT_EQ(plain.download.lineWidth, 1.5);
    EXPECT_EQ(plain.upload.colour, (components::core::Rgb{0.68, 0.30, 0.03, 1}));

    // Three independent switches are set together: `dark` picks the other colours, `plain` hides
    // the fills, and `bold` widens the lines from 1.5 to 2.5.
    model.dark = true;
    model.plain = true;
    model.bold = true;
    const LayerPlan contrast = planLayers(model, bounds);
    EXPECT_FALSE(contrast.download.fillVisible);
    EXPECT_FALSE(contrast.upload.fillVisible);
    EXPECT_EQ(contrast.download.lineWidth, 2.5);
    EXPECT_EQ(contrast.upload.lineWidth, 2.5);
    EXPECT_EQ(contrast.download.colour, (components::core::Rgb{0.36, 0.71, 1.00, 1}));
    EXPECT_EQ(contrast.upload.colour, (components::core::Rgb{1.00, 0.65, 0.28, 1}));
}

}  // namespace
}  // namespace tulvo::graph::core
