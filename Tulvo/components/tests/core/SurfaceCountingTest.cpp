#include "Tulvo/components/core/SurfaceCounting.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tulvo::components::core {
namespace {

// The store's side: the counter with every value it was set to, whether it polls, and the
// passes it was asked for.
struct FakeStore : SurfaceCounter {
    int count = 0;
    std::vector<int> history;
    bool polling = true;
    int refreshes = 0;

    int visibleSurfaces() const override { return count; }
    void setVisibleSurfaces(int value) override {
        count = value;
        history.push_back(value);
    }
    bool isPolling() const override { return polling; }
    void refreshRunning() override { ++refreshes; }
};

TEST(SurfaceCountingTest, CountsEachVisibleWindowAndRefreshesForTheFirst) {
    FakeStore store;
    SurfaceTrackingState panel(store);
    SurfaceTrackingState dashboard(store);
    panel.visibilityReported(true);
    dashboard.visibilityReported(true);
    EXPECT_EQ(store.count, 2);
    EXPECT_EQ(store.refreshes, 1);

    // Repeated reports change nothing.
    panel.visibilityReported(true);
    EXPECT_EQ(store.history, (std::vector<int>{1, 2}));
    EXPECT_EQ(store.refreshes, 1);
}

TEST(SurfaceCountingTest, ACoveredWindowStopsCountingUntilItIsUncovered) {
    FakeStore store;
    SurfaceTrackingState dashboard(store);
    dashboard.visibilityReported(true);
    dashboard.visibilityReported(false);
    EXPECT_EQ(store.count, 0);
    dashboard.visibilityReported(true);
    EXPECT_EQ(store.history, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(store.refreshes, 2);  // again the only visible surface
}

TEST(SurfaceCountingTest, AClosingWindowCountsDownOnce) {
    // Closing reports both a hidden window and a surface that goes, in either order. The other
    // window stays visible and must stay counted.
    for (const bool reportFirst : {true, false}) {
        SCOPED_TRACE(reportFirst ? "report, then disappearance" : "disappearance, then report");
        FakeStore store;
        SurfaceTrackingState closing(store);
        SurfaceTrackingState staying(store);
        closing.visibilityReported(true);
        staying.visibilityReported(true);
        ASSERT_EQ(store.count, 2);
        if (reportFirst) {
            closing.visibilityReported(false);
            closing.disappeared();
        } else {
            closing.disappeared();
            closing.visibilityReported(false);
        }
        EXPECT_EQ(store.count, 1);
        EXPECT_FALSE(closing.isCounted());
        EXPECT_TRUE(staying.isCounted());
    }
}

TEST(SurfaceCountingTest, WithoutPollingTheCountStillMoves) {
    FakeStore store;
    store.polling = false;
    SurfaceTrackingState panel(store);
    panel.visibilityReported(true);
    EXPECT_EQ(store.count, 1);
    EXPECT_EQ(store.refreshes, 0);
}

TEST(SurfaceCountingTest, NeverGoesBelowZero) {
    FakeStore store;
    SurfaceTrackingState never(store);
    never.visibilityReported(false);  // never in a window: counts nothing
    never.disappeared();
    EXPECT_EQ(store.count, 0);

    SurfaceTrackingState counted(store);
    counted.visibilityReported(true);
    store.count = 0;  // the store started afresh meanwhile
    counted.disappeared();
    EXPECT_EQ(store.count, 0);
}

TEST(SurfaceCountingTest, AWindowIsVisibleOnlyWhenShownExposedAndNotMinimised) {
    const struct {
        WindowFacts facts;
        bool visible;
    } cases[] = {
        {{true, true, false, true}, true},    {{false, false, false, false}, false},  // never in a window
        {{true, false, false, false}, false},                                         // hidden or closed
        {{true, true, true, false}, false},                                           // minimised
        {{true, true, false, false}, false},                                          // fully covered
        {{true, true, true, true}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(isWindowVisible(c.facts), c.visible);
}

}  // namespace
}  // namespace tulvo::components::core
