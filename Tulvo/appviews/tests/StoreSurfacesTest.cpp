// The tunnel store's visible-surface count as the views' surface tracking keeps it, on the
// offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "FakeStore.hpp"
#include "Tulvo/components/WindowVisibility.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::appviews {
namespace {

using StoreSurfacesTest = testsupport::qt::WidgetTest;

TEST_F(StoreSurfacesTest, KeepsTheStoresCountOfVisibleSurfaces) {
    // Declared before the widgets because locals are destroyed in reverse order: the store must
    // outlive the widgets whose trackers were given its counter.
    const auto store = testing::makeEmptyStore();
    QWidget panel;
    QWidget dashboard;
    new components::SurfaceTracking(&panel, store->surfaceCounter());
    new components::SurfaceTracking(&dashboard, store->surfaceCounter());
    panel.show();
    dashboard.show();
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return store->visibleSurfaces() == 2; }));
    dashboard.close();
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return store->visibleSurfaces() == 1; }));
    // waitUntil may stop as soon as the count reads 1. Running the pending events and checking
    // again catches a close that is counted twice, which would take 2 to 1 and then to 0.
    QApplication::processEvents();
    EXPECT_EQ(store->visibleSurfaces(), 1);
}

}  // namespace
}  // namespace tulvo::appviews
