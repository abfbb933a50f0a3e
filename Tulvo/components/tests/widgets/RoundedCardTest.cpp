// The rounded card of the grouped forms: what it draws in each appearance, and that the window
// shows it drawn again when the appearance that reaches it changes while it is open.

#include <gtest/gtest.h>

#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/RoundedCard.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

class RoundedCardTest : public testing::WidgetTest {
  protected:
    RoundedCardTest() {
        window.resize(160, 80);
        card = new RoundedCard(&window);
        card->setGeometry(10, 10, 140, 60);
    }

    // The card as the window last showed it, not a fresh rendering.
    QImage shown() const {
        const QPoint at = card->mapTo(&window, QPoint(0, 0));
        return window.screen()
            ->grabWindow(window.winId(), at.x(), at.y(), card->width(), card->height())
            .toImage();
    }

    QRgb colour(core::SystemColor color) const { return systemColor(color, card).rgb(); }

    QWidget window;
    RoundedCard* card = nullptr;
};

TEST_F(RoundedCardTest, FillsARoundedBoxInsideAOnePixelLine) {
    for (const auto& [name, appearance] : testing::screenshotAppearances()) {
        setAppearance(&window, appearance);
        const QImage image = card->grab().toImage();
        const int right = image.width() - 1;
        const int bottom = image.height() - 1;
        // Inside, a pixel in from the line, and across the middle: the control background.
        for (const QPoint inside :
             {QPoint(70, 30), QPoint(1, 30), QPoint(right - 1, 30), QPoint(70, 1), QPoint(70, bottom - 1)})
            EXPECT_EQ(image.pixelColor(inside).rgb(), colour(core::SystemColor::controlBackground))
                << name << " at " << inside.x() << "," << inside.y();
        // The corners are round: their outermost pixels keep the window's background.
        for (const QPoint corner : {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
            EXPECT_EQ(image.pixelColor(corner).rgb(), colour(core::SystemColor::windowBackground))
                << name << " at " << corner.x() << "," << corner.y();
        // The edges carry the separator's line, the same all round.
        const QRgb edge = image.pixel(70, 0);
        EXPECT_NE(edge, colour(core::SystemColor::controlBackground)) << name;
        EXPECT_NE(edge, colour(core::SystemColor::windowBackground)) << name;
        for (const QPoint other : {QPoint(70, bottom), QPoint(0, 30), QPoint(right, 30)})
            EXPECT_EQ(image.pixel(other), edge) << name << " at " << other.x() << "," << other.y();
    }
}

TEST_F(RoundedCardTest, TheOpenWindowShowsItDrawnAgainInAnotherAppearance) {
    const auto& appearances = testing::screenshotAppearances();
    setAppearance(&window, appearances.front().appearance);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto showsFill = [&] {
        return shown().pixel(70, 30) == colour(core::SystemColor::controlBackground);
    };
    ASSERT_TRUE(testing::waitUntil(showsFill));
    for (const auto& [name, appearance] : appearances) {
        const QRgb before = shown().pixel(70, 30);
        setAppearance(&window, appearance);
        EXPECT_TRUE(testing::waitUntil(showsFill)) << name << ": still " << std::hex << before;
    }
}

}  // namespace
}  // namespace tulvo::components
