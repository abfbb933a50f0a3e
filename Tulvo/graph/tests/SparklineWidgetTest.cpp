/*
 * Shows the sparkline widgets in a small window and checks the painted pixels, the accessibility
 * state and the plan. A test calls frame first, because image and background read the window it
 * creates. Painted lines are recognised by colour distance, not by exact values, since thin lines
 * blend with what lies behind them. The live widget is fed through TunnelLive and has to update
 * its plan before the call that adds a sample returns.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QVBoxLayout>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/graph/ThroughputSparkline.hpp"
#include "Tulvo/graph/testing/GraphTestSupport.hpp"
#include "WidgetTestSupport.hpp"

namespace tulvo::graph {
namespace {

using testing::at;
using testing::everySecond;

class SparklineWidgetTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(testing::widgetApplication()); }

    // The sparkline in a 52 × 20 frame of a window.
    template <class Sparkline, class... Args>
    Sparkline& frame(Args&&... args) {
        // A second call would destroy the earlier window and the sparkline in it, so a returned
        // reference is good until the next call or the end of the test.
        window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        // Without margins, a pixel of the grabbed window has the same coordinates as in the
        // sparkline.
        layout->setContentsMargins(0, 0, 0, 0);
        auto* sparkline = new Sparkline(std::forward<Args>(args)..., window.get());
        sparkline->setFixedSize(52, 20);
        layout->addWidget(sparkline);
        window->show();
        return *sparkline;
    }
    QImage image() { return window->grab().toImage(); }
    QColor background() {
        return components::systemColor(components::core::SystemColor::windowBackground, window.get());
    }

    std::unique_ptr<QWidget> window;
};

TEST_F(SparklineWidgetTest, WithoutSamplesOnlyTheBaselineIsDrawn) {
    frame<ThroughputSparkline>(std::vector<backend::RateSample>{});
    const QImage picture = image();
    for (int y = 0; y < 20; ++y) {
        int changed = 0;
        for (int x = 0; x < 52; ++x)
            changed += testing::colourDistance(picture.pixelColor(x, y), background()) > 0.01;
        // The baseline at 19.5 runs through the middle of pixel row 19, so it fills that row
        // across the full width and must leave no trace in row 18.
        if (y == 19) {
            EXPECT_EQ(changed, 52) << "the baseline";
        } else {
            EXPECT_EQ(changed, 0) << "row " << y;
        }
    }
}

TEST_F(SparklineWidgetTest, DrawsBothLinesAndIsHiddenFromAssistiveTechnologies) {
    // A minute of download at about twice the upload.
    std::vector<backend::RateSample> samples;
    // Download moves between 9000 and 10 000, upload stays at 4000. The top is 11 000, so the
    // lines lie near y 3 and y 12, far enough apart to be told from each other.
    for (int i = 0; i < 60; ++i) samples.push_back({at(i), 9000.0 + 500 * (i % 3), 4000});
    auto& sparkline = frame<ThroughputSparkline>(samples);
    EXPECT_TRUE(components::isAccessibilityHidden(&sparkline));
    QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&sparkline);
    ASSERT_TRUE(element);
    // The hidden widget still has an accessible interface; it is marked invisible, not missing.
    EXPECT_TRUE(element->state().invisible);

    // Some pixels above the baseline are nearer to each series' colour than to the other's and to
    // the background.
    const QImage picture = image();
    const QColor download = components::toQColor(
        core::color(core::TrafficSeries::download, components::core::ColorScheme::light));
    const QColor upload =
        components::toQColor(core::color(core::TrafficSeries::upload, components::core::ColorScheme::light));
    const auto seen = [&](const QColor& colour, const QColor& other) {
        // Row 19 is left out, since the baseline is painted there and is no evidence of a series.
        for (int y = 0; y < 19; ++y) {
            for (int x = 0; x < 52; ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                const double d = testing::colourDistance(pixel, colour);
                if (d < testing::colourDistance(pixel, other) &&
                    d < testing::colourDistance(pixel, background()))
                    return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(seen(download, upload));
    EXPECT_TRUE(seen(upload, download));
}

TEST_F(SparklineWidgetTest, InASelectedRowTheLinesAreWhite) {
    auto& sparkline = frame<ThroughputSparkline>(everySecond({{100, 5000}, {9000, 3000}, {4000, 8000}}));
    // The prominence is set on the window after the sparkline is shown, so the sparkline has to
    // pick up a later change from its parent.
    components::setBackgroundProminence(window.get(), components::core::BackgroundProminence::increased);
    EXPECT_EQ(sparkline.plan().downloadColour, (components::core::Rgb{1, 1, 1, 1}));
    EXPECT_EQ(sparkline.plan().uploadColour, (components::core::Rgb{1, 1, 1, 1}));
    EXPECT_FALSE(sparkline.plan().fill);
}

TEST_F(SparklineWidgetTest, TheLiveSparklineFollowsTheTunnelsSamples) {
    auto live = std::make_shared<backend::TunnelLive>();
    live->setSamples(everySecond({{100, 100}}));
    auto& sparkline = frame<LiveSparkline>(live);
    EXPECT_FALSE(sparkline.plan().showsLines);
    live->appendSample({at(1), 20'000, 100});
    EXPECT_TRUE(sparkline.plan().showsLines);
    // The new download peak sets the top: 20 000 × 1.1 = 22 000.
    EXPECT_NEAR(sparkline.plan().top, 22'000, 1e-9);
    EXPECT_EQ(sparkline.samples().size(), 2u);
}

}  // namespace
}  // namespace tulvo::graph
