#include "Tulvo/components/WindowVisibility.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

struct FakeStore : core::SurfaceCounter {
    int count = 0;
    int refreshes = 0;
    int visibleSurfaces() const override { return count; }
    void setVisibleSurfaces(int value) override { count = value; }
    bool isPolling() const override { return true; }
    void refreshRunning() override { ++refreshes; }
};

class WindowVisibilityTest : public testing::WidgetTest {
  protected:
    // Waits for the next report and returns it.
    static bool nextReport(QSignalSpy& spy) {
        const qsizetype before = spy.count();
        EXPECT_TRUE(testing::waitUntil([&] { return spy.count() > before; }));
        return spy.count() > before && spy.last().at(0).toBool();
    }
};

TEST_F(WindowVisibilityTest, ReportsTheWindowShownMinimisedAndHidden) {
    QWidget window;
    auto* view = new QWidget(&window);
    auto* reader = new WindowVisibilityReader(view);
    QSignalSpy reports(reader, &WindowVisibilityReader::visibilityReported);
    // Never in a window: false, once, on a later turn.
    EXPECT_EQ(reports.count(), 0);
    EXPECT_FALSE(nextReport(reports));

    window.show();
    EXPECT_TRUE(testing::waitUntil([&] { return !reports.isEmpty() && reports.last().at(0).toBool(); }));

    window.showMinimized();
    EXPECT_TRUE(testing::waitUntil([&] { return !reports.last().at(0).toBool(); }));
    window.showNormal();
    EXPECT_TRUE(testing::waitUntil([&] { return reports.last().at(0).toBool(); }));

    window.hide();
    EXPECT_TRUE(testing::waitUntil([&] { return !reports.last().at(0).toBool(); }));
}

TEST_F(WindowVisibilityTest, FollowsTheViewIntoAnotherWindow) {
    QWidget first;
    QWidget second;
    auto* holder = new QWidget(&first);
    auto* view = new QWidget(holder);
    auto* reader = new WindowVisibilityReader(view);
    QSignalSpy reports(reader, &WindowVisibilityReader::visibilityReported);
    first.show();
    EXPECT_TRUE(testing::waitUntil([&] { return !reports.isEmpty() && reports.last().at(0).toBool(); }));

    // Its ancestor moves to a window that is not shown: no longer visible.
    holder->setParent(&second);
    EXPECT_TRUE(testing::waitUntil([&] { return !reports.last().at(0).toBool(); }));
    // That window is shown: visible again, through the new window.
    second.show();
    holder->show();
    EXPECT_TRUE(testing::waitUntil([&] { return reports.last().at(0).toBool(); }));
    first.hide();
    QApplication::processEvents();
    EXPECT_TRUE(reports.last().at(0).toBool());
}

TEST_F(WindowVisibilityTest, CountsTheVisibleWindowsOfLiveData) {
    FakeStore store;
    auto panel = std::make_unique<QWidget>();
    auto dashboard = std::make_unique<QWidget>();
    auto* panelTracking = new SurfaceTracking(panel.get(), store);
    new SurfaceTracking(dashboard.get(), store);
    QApplication::processEvents();
    EXPECT_EQ(store.count, 0);

    panel->show();
    dashboard->show();
    EXPECT_TRUE(testing::waitUntil([&] { return store.count == 2; }));

    // Closing the panel counts it down once, the dashboard stays counted.
    panel->close();
    EXPECT_TRUE(testing::waitUntil([&] { return !panelTracking->state().isCounted(); }));
    QApplication::processEvents();
    EXPECT_EQ(store.count, 1);

    // Opening it again counts it again; destroying a window takes it away.
    panel->show();
    EXPECT_TRUE(testing::waitUntil([&] { return store.count == 2; }));
    dashboard.reset();
    EXPECT_EQ(store.count, 1);
    panel.reset();
    EXPECT_EQ(store.count, 0);
}

}  // namespace
}  // namespace tulvo::components
