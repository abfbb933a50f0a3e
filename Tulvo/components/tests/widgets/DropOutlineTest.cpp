// The outline over a window while files are dragged over it: out of the way of the mouse and of
// assistive technologies, shown only while targeted, and drawn in the accent colour where the
// window's shape puts it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>

#include "Tulvo/components/DropOutline.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

class DropOutlineTest : public testing::WidgetTest {};

TEST_F(DropOutlineTest, ShowsOverItsSiblingsOnlyWhileTargetedAndTakesNoInput) {
    QWidget window;
    window.resize(200, 120);
    auto* outline = new DropOutline(core::DropOutlineShape{3, 2, 9}, &window);
    auto* sibling = new QWidget(&window);
    sibling->setGeometry(window.rect());
    outline->setGeometry(window.rect());
    window.show();
    EXPECT_FALSE(outline->isVisible()) << "hidden until a drag is over the window";
    EXPECT_TRUE(outline->testAttribute(Qt::WA_TransparentForMouseEvents));

    outline->setTargeted(true);
    EXPECT_TRUE(outline->isVisible());
    EXPECT_EQ(window.childAt(100, 60), sibling) << "clicks go through to what is below";
    EXPECT_EQ(window.children().last(), outline) << "drawn over its siblings";
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(outline);
    ASSERT_NE(a11y, nullptr);
    EXPECT_TRUE(a11y->state().invisible);

    outline->setTargeted(false);
    EXPECT_FALSE(outline->isVisible());
}

TEST_F(DropOutlineTest, TheLineRunsInTheAccentColourWhereTheShapePutsIt) {
    const struct {
        const char* what;
        const char* name;  // of the screenshot
        core::DropOutlineShape shape;
        int lineFrom;  // the first and last pixel column the line covers at mid height
        int lineTo;
    } cases[] = {
        {"tray panel: inset 3, 2 wide", "panel", {3, 2, 9}, 3, 4},
        {"dashboard: inset 6, 3 wide", "dashboard", {6, 3, 12}, 6, 8},
    };
    for (const auto& k : cases) {
        QWidget window;
        window.resize(200, 120);
        setAppearance(&window, core::Appearance{});
        window.setAutoFillBackground(true);
        auto* outline = new DropOutline(k.shape, &window);
        outline->setGeometry(window.rect());
        outline->setTargeted(true);
        testing::saveScreenshot(&window, QStringLiteral("drop-outline-") + QLatin1String(k.name));
        const QImage image = window.grab().toImage();
        const QRgb accent = systemColor(core::SystemColor::accent, outline).rgb();
        const int middle = image.height() / 2;
        for (int x = k.lineFrom; x <= k.lineTo; ++x)
            EXPECT_EQ(image.pixel(x, middle), accent) << k.what << " x " << x;
        EXPECT_NE(image.pixel(k.lineFrom - 1, middle), accent) << k.what << ": the margin stays clear";
        EXPECT_NE(image.pixel(k.lineTo + 1, middle), accent) << k.what << ": the inside stays clear";
        EXPECT_NE(image.pixel(100, middle), accent) << k.what;
    }
}

}  // namespace
}  // namespace tulvo::components
