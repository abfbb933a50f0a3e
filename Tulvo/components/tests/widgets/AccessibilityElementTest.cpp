/*
 * Checks that plain Qt widgets report the role and the hiding given to them through
 * makeAccessibilityElement and setAccessibilityHidden. The single test queries a label's
 * interface, changes the widgets, then queries again, so an answer kept from before the change
 * would be noticed.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

class AccessibilityElementTest : public testing::WidgetTest {};

// Qt's own widget classes get their interfaces from Qt's factory; the app's roles and hiding
// reach them all the same, also when something asked for the interface before.
TEST_F(AccessibilityElementTest, QtsOwnWidgetsTakeTheRoleAndHidingTheyAreGiven) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* heading = new QLabel(QStringLiteral("Work"));
    auto* symbol = new QLabel;
    auto* button = new QPushButton(QStringLiteral("Retry"));
    column->addWidget(heading);
    column->addWidget(symbol);
    column->addWidget(button);
    // This query makes Qt create the label's interface with its stock role, which sets up the case
    // that the Heading check below has to survive.
    ASSERT_EQ(QAccessible::queryAccessibleInterface(heading)->role(), QAccessible::StaticText);

    heading->setAccessibleName(heading->text());
    makeAccessibilityElement(heading, QAccessible::Heading);
    setAccessibilityHidden(symbol, true);
    setAccessibilityHidden(button, false);
    window.show();

    QAccessibleInterface* spokenHeading = QAccessible::queryAccessibleInterface(heading);
    EXPECT_EQ(spokenHeading->role(), QAccessible::Heading);
    EXPECT_EQ(spokenHeading->text(QAccessible::Name), QStringLiteral("Work"));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(symbol)->state().invisible);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(button)->state().invisible);
    // By now the button's interface has been queried, so hiding must also reach an interface
    // already in use.
    setAccessibilityHidden(button, true);
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(button)->state().invisible);
}

}  // namespace
}  // namespace tulvo::components
