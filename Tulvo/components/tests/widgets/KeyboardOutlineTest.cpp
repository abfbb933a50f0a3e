/*
 * Checks the focus ring that is attached to a control: when it shows, where it lies, and how long
 * it lives. The tests build a panel with a field and two ringed buttons, then move the focus by
 * Tab or by a focus reason that counts as keyboard use. The ring is looked up from its control
 * through KeyboardOutline::of. Since the ring lies over the control, clicks and assistive
 * technologies are checked to reach the control itself.
 */
#include "Tulvo/components/KeyboardOutline.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/core/Appearance.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

// A field and two small plain buttons, each button with a ring; made before they are placed, as
// views do.
struct Panel {
    QWidget window;
    QLineEdit* field = new QLineEdit;
    QToolButton* first = new QToolButton;
    QToolButton* second = new QToolButton;

    Panel() {
        for (QToolButton* b : {first, second}) {
            b->setAutoRaise(true);
            // Tab focus alone, so that a click on a button does not move the focus to it.
            b->setFocusPolicy(Qt::TabFocus);
            b->setText(QStringLiteral("Remove"));
            KeyboardOutline::attach(b);
        }
        auto* row = new QHBoxLayout(&window);
        row->setContentsMargins(12, 12, 12, 12);
        row->setSpacing(12);
        row->addWidget(field);
        row->addWidget(first);
        row->addWidget(second);
        window.show();
        window.activateWindow();
        // A fatal check returns from its function and cannot be used in a constructor, so this one
        // only records the failure.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        // The field comes first in the row, so one Tab from here lands on the first button and a
        // second Tab on the other.
        field->setFocus(Qt::OtherFocusReason);
        QApplication::processEvents();
    }
};

class KeyboardOutlineTest : public testing::WidgetTest {
  protected:
};

TEST_F(KeyboardOutlineTest, ShowsOnlyWhileItsControlHasKeyboardFocus) {
    Panel panel;
    KeyboardOutline* ring = KeyboardOutline::of(panel.first);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(KeyboardOutline::attach(panel.first), ring);  // one ring per control
    // The ring is a sibling, not a child, because a child would be clipped to the control and
    // could not draw outside it.
    EXPECT_EQ(ring->parentWidget(), panel.first->parentWidget());
    EXPECT_FALSE(ring->isVisible());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_TRUE(panel.first->hasFocus());
    EXPECT_TRUE(ring->isVisible());
    EXPECT_FALSE(KeyboardOutline::of(panel.second)->isVisible());
    // Two pixels outside the control on every side, plus half the line.
    EXPECT_EQ(ring->geometry(), panel.first->geometry().adjusted(-3, -3, 3, 3));
    EXPECT_EQ(ring->ringRect(), QRectF(ring->rect()).adjusted(1, 1, -1, -1));

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_TRUE(panel.second->hasFocus());
    EXPECT_FALSE(ring->isVisible());
    EXPECT_TRUE(KeyboardOutline::of(panel.second)->isVisible());

    // Hiding the control takes its ring along.
    panel.second->hide();
    EXPECT_FALSE(KeyboardOutline::of(panel.second)->isVisible());
}

TEST_F(KeyboardOutlineTest, ClicksReachTheControlBeneath) {
    Panel panel;
    panel.first->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(KeyboardOutline::of(panel.first)->isVisible());
    QSignalSpy clicked(panel.first, &QToolButton::clicked);
    // Through the window, so that Qt finds the widget under the pointer.
    const QPoint inside = panel.first->mapTo(&panel.window, QPoint(2, panel.first->height() / 2));
    // Clicking the button widget directly would deliver the event past the ring and prove nothing.
    // The point is 2 pixels inside the button's left edge, at half height.
    QTest::mouseClick(panel.window.windowHandle(), Qt::LeftButton, {}, inside);
    EXPECT_EQ(clicked.count(), 1);
}

TEST_F(KeyboardOutlineTest, IsHiddenFromAssistiveTechnologies) {
    Panel panel;
    panel.first->setFocus(Qt::TabFocusReason);
    QAccessibleInterface* ring = QAccessible::queryAccessibleInterface(KeyboardOutline::of(panel.first));
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->state().invisible);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(panel.first)->state().invisible);
}

TEST_F(KeyboardOutlineTest, GoesWithItsControl) {
    Panel panel;
    // The guarded pointer turns null when the ring is destroyed, so it can be watched after the
    // control is gone. Waiting allows for a deletion that happens on a later turn.
    QPointer<KeyboardOutline> ring = KeyboardOutline::of(panel.first);
    delete panel.first;
    EXPECT_TRUE(testing::waitUntil([&] { return ring.isNull(); }));

    // A ring that goes before its control leaves nothing behind on it.
    delete KeyboardOutline::of(panel.second);
    // A stale pointer must not be handed out here, and attaching again has to make a new ring.
    EXPECT_EQ(KeyboardOutline::of(panel.second), nullptr);
    EXPECT_NE(KeyboardOutline::attach(panel.second), nullptr);
}

TEST_F(KeyboardOutlineTest, RendersInEveryAppearance) {
    Panel panel;
    panel.first->setFocus(Qt::TabFocusReason);
    panel.window.resize(300, 60);
    testing::saveScreenshotsInAppearances(&panel.window, QStringLiteral("components-keyboard-outline"));
    // The ring is drawn in the accent colour.
    setAppearance(&panel.window, core::Appearance{core::ColorScheme::dark});
    KeyboardOutline* ring = KeyboardOutline::of(panel.first);
    const QImage image = ring->grab().toImage();
    const QColor accent =
        toQColor(resolve(core::SystemColor::accent, core::Appearance{core::ColorScheme::dark}));
    // The line's middle runs 1 pixel inside the ring widget's edge and the line is 2 wide, so row
    // 1 at half the width lies on the top stroke.
    EXPECT_EQ(image.pixelColor(image.width() / 2, 1).rgb(), accent.rgb());
}

}  // namespace
}  // namespace tulvo::components
