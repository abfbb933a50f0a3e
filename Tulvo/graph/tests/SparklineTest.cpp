/*
 * Checks the sparkline's plan as plain data, without a widget: which samples it takes, how rates
 * become heights, and which colours and fill the surroundings give. The cases go through planOf,
 * which fixes the size at 52 by 20 and the time at zero, so expected coordinates can be worked out
 * by hand. The choice of samples is also tested directly through sparklineWindow.
 */
#include <gtest/gtest.h>

#include "Tulvo/graph/core/SparklinePlan.hpp"
#include "Tulvo/graph/testing/GraphTestSupport.hpp"

namespace tulvo::graph::core {
namespace {

using testing::at;
using testing::everySecond;

constexpr Size size{52, 20};

SparklinePlan planOf(
    const std::vector<backend::RateSample>& samples, const components::core::Appearance& appearance = {},
    components::core::BackgroundProminence prominence = components::core::BackgroundProminence::standard) {
    // The time stays at zero even for samples up to 75 seconds, and the newest one still has to
    // land on the right edge.
    return planSparkline(samples, size, appearance, prominence, at(0));
}

TEST(Sparkline, NeedsTwoSamplesForItsLines) {
    for (const auto& samples : {std::vector<backend::RateSample>{}, everySecond({{5000, 5000}})}) {
        const SparklinePlan plan = planOf(samples);
        // The baseline is planned even when there are no lines. Half a point above the bottom of
        // 20 gives 19.5.
        EXPECT_EQ(plan.baselineFrom, (Point{0, 19.5}));
        EXPECT_EQ(plan.baselineTo, (Point{52, 19.5}));
        EXPECT_FALSE(plan.showsLines);
        EXPECT_FALSE(plan.fill);
        EXPECT_TRUE(plan.download.empty());
        EXPECT_TRUE(plan.upload.empty());
    }
}

TEST(Sparkline, ShowsTheLastMinuteEnteringFromTheLeft) {
    std::vector<backend::RateSample> samples{
        {at(0), 1, 1}, {at(10), 2, 2}, {at(16), 3, 3}, {at(40), 4, 4}, {at(75), 5, 5}};
    const auto window = sparklineWindow(samples);
    ASSERT_EQ(window.size(), 4u);  // from 10 s, the newest sample older than a minute before 75 s
    EXPECT_EQ(window.front().date, at(10));
    EXPECT_EQ(sparklineWindow(std::span(samples).first(4)).size(), 4u);  // none that old: all

    const SparklinePlan plan = planOf(samples);
    ASSERT_TRUE(plan.showsLines);
    // The newest sample on the right edge; the oldest kept one left of the view.
    EXPECT_EQ(plan.download.currentPoint()->x, 52);
    // The kept sample is 65 seconds older than the newest, and 52 points stand for 60 seconds, so
    // it lies at about -4.3. Without it the line would begin inside the view, at about 0.9, where
    // the sample at 16 seconds stands.
    EXPECT_LT(plan.download.elements().front().to.x, 0);
    EXPECT_NEAR(plan.download.elements().front().to.x, 52 - 52 * 65 / 60.0, 1e-9);
}

TEST(Sparkline, ScalesToTheHigherPeakWithHeadroom) {
    const struct {
        std::vector<backend::RateSample> samples;
        double top;
    } cases[] = {
        {everySecond({{0, 0}, {0, 0}}), 1126.4},
        {everySecond({{10'000, 20}, {50, 30}}), 11'000},
        {everySecond({{10, 20'000}, {50, 30}}), 22'000},  // upload counts too
    };
    // The top is the higher peak times 1.1, with the peak taken as at least 1024: silence gives
    // 1126.4, a peak of 10 000 gives 11 000.
    for (const auto& c : cases) EXPECT_NEAR(planOf(c.samples).top, c.top, 1e-9);

    // Quiet lines lie one point above the bottom edge; the peak (h − 2) / 1.1 above that.
    const SparklinePlan quiet = planOf(everySecond({{0, 0}, {0, 0}}));
    EXPECT_EQ(quiet.download.currentPoint()->y, 19);
    EXPECT_EQ(quiet.upload.currentPoint()->y, 19);
    // The peak comes last here because currentPoint gives the newest sample. Its height is 10 000
    // / 11 000 of the 18 usable points, about 16.4, so y is about 2.6.
    const SparklinePlan busy = planOf(everySecond({{50, 0}, {10'000, 0}}));
    EXPECT_NEAR(busy.download.currentPoint()->y, 19 - 18 / 1.1, 1e-9);
}

TEST(Sparkline, LinesAndFillFollowTheSurroundings) {
    const auto samples = everySecond({{100, 200}, {3000, 50}, {700, 900}});
    const struct {
        components::core::Appearance appearance;
        components::core::BackgroundProminence prominence;
        bool fill;
        components::core::Rgb download;
        components::core::Rgb upload;
    } cases[] = {
        {{components::core::ColorScheme::light, components::core::ColorSchemeContrast::standard, false,
          false},
         components::core::BackgroundProminence::standard,
         true,
         {0.07, 0.36, 0.74, 1},
         {0.68, 0.30, 0.03, 1}},
        {{components::core::ColorScheme::dark, components::core::ColorSchemeContrast::standard, false, false},
         components::core::BackgroundProminence::standard,
         true,
         {0.36, 0.71, 1.00, 1},
         {1.00, 0.65, 0.28, 1}},
        {{components::core::ColorScheme::dark, components::core::ColorSchemeContrast::standard, false, false},
         components::core::BackgroundProminence::increased,
         false,
         {1, 1, 1, 1},
         {1, 1, 1, 1}},  // a selected row
        {{components::core::ColorScheme::light, components::core::ColorSchemeContrast::standard, true, false},
         components::core::BackgroundProminence::standard,
         false,
         {0.07, 0.36, 0.74, 1},
         {0.68, 0.30, 0.03, 1}},
        {{components::core::ColorScheme::light, components::core::ColorSchemeContrast::increased, false,
          false},
         components::core::BackgroundProminence::standard,
         false,
         {0.07, 0.36, 0.74, 1},
         {0.68, 0.30, 0.03, 1}},
    };
    for (const auto& c : cases) {
        const SparklinePlan plan = planOf(samples, c.appearance, c.prominence);
        EXPECT_TRUE(plan.showsLines);
        // Each of three things removes the fill: a prominent background, the appearance's first
        // flag, and increased contrast. Of these, the prominent background alone changes the line
        // colours as well, turning both white.
        EXPECT_EQ(plan.fill.has_value(), c.fill);
        EXPECT_EQ(plan.downloadColour, c.download);
        EXPECT_EQ(plan.uploadColour, c.upload);
    }

    // The fill closes the download line along the bottom edge.
    const SparklinePlan plan = planOf(samples);
    const auto& fill = plan.fill->elements();
    EXPECT_EQ(fill.back().kind, Path::Kind::close);
    // After the curve the path goes to the bottom right corner, then to the bottom under the
    // curve's left end, and closes. Three samples span two seconds, so that left end lies near
    // 50.3 and not at 0.
    EXPECT_EQ(fill[fill.size() - 3].to, (Point{52, 20}));
    EXPECT_EQ(fill[fill.size() - 2].to, (Point{plan.download.boundingBox()->minX(), 20}));
    EXPECT_EQ(plan.fillTop, withAlpha(plan.downloadColour, 0.1));
    EXPECT_EQ(plan.fillBottom, withAlpha(plan.downloadColour, 0));
}

}  // namespace
}  // namespace tulvo::graph::core
