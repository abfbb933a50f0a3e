/*
 * Drives two switches in an open window with simulated clicks and keys, and checks that a switch
 * reports what the user asks for without changing its own value. The value moves only when
 * setChecked is called, here by the test in the owner's place, and the spoken state follows it.
 * The window is shown and exposed before each test body runs, because focus and key handling
 * depend on it. The last test saves pictures of the states for a person to compare.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QHBoxLayout>
#include <QSignalSpy>
#include <QTest>

#include "Tulvo/components/Switch.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

class SwitchTest : public testing::WidgetTest {
  protected:
    void SetUp() override {
        auto* row = new QHBoxLayout(&window);
        // The layout hands both switches to the window, which deletes them with itself, so the
        // fixture must not. The order of adding is also the order in which Tab reaches them.
        row->addWidget(first);
        row->addWidget(second);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWidget window;
    Switch* first = new Switch;
    Switch* second = new Switch;
};

TEST_F(SwitchTest, AClickOrSpaceAsksAndTheOwnerDecides) {
    QSignalSpy clicks(first, &QAbstractButton::clicked);
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_FALSE(first->isChecked()) << "the switch keeps the owner's value";
    EXPECT_TRUE(first->hasFocus());

    first->setChecked(true);
    QTest::keyClick(first, Qt::Key_Space);
    EXPECT_EQ(clicks.count(), 2);
    EXPECT_TRUE(first->isChecked());

    first->setEnabled(false);
    // Neither reported nor counted: the total stays at the 2 from the click and the Space above.
    QTest::mouseClick(first, Qt::LeftButton);
    EXPECT_EQ(clicks.count(), 2);
}

TEST_F(SwitchTest, TabMovesBetweenSwitchesAndTheStateIsSpoken) {
    first->setFocus();
    QTest::keyClick(first, Qt::Key_Tab);
    EXPECT_TRUE(second->hasFocus());

    second->setAccessibleName(QStringLiteral("Connect Home"));
    second->setChecked(true);
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(second);
    EXPECT_EQ(spoken->text(QAccessible::Name), QStringLiteral("Connect Home"));
    EXPECT_TRUE(spoken->state().checkable);
    EXPECT_TRUE(spoken->state().checked);
    second->setChecked(false);
    EXPECT_FALSE(spoken->state().checked);
}

TEST_F(SwitchTest, Renders) {
    QWidget states;
    auto* row = new QHBoxLayout(&states);
    for (const bool on : {false, true}) {
        // Gives four switches in the order off, off disabled, on, on disabled; the small one
        // follows them.
        for (const bool enabled : {true, false}) {
            auto* s = new Switch;
            s->setChecked(on);
            s->setEnabled(enabled);
            row->addWidget(s);
        }
    }
    auto* small = new Switch;
    small->setControlSize(Switch::ControlSize::small);
    small->setChecked(true);
    row->addWidget(small);
    testing::saveScreenshotsInAppearances(&states, QStringLiteral("components-switch"));
}

}  // namespace
}  // namespace tulvo::components
