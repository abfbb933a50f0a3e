// Ctrl+W on the offscreen platform: it closes the window that has the keyboard, as its close
// button does, and leaves the others and every other key alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "Tulvo/components/WindowCommands.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

class WindowCommandsTest : public testsupport::qt::WidgetTest {
  protected:
    WindowCommandsTest() { installWindowCommands(); }

    // A window with a text field that has the keyboard.
    static QLineEdit* fieldIn(QWidget* window) {
        auto* layout = new QVBoxLayout(window);
        auto* field = new QLineEdit(window);
        layout->addWidget(field);
        return field;
    }
    static void focus(QWidget* window, QWidget* field) {
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        field->setFocus();
    }
};

TEST_F(WindowCommandsTest, CtrlWClosesTheFocusedWindowOnly) {
    QWidget first;
    QWidget second;
    QLineEdit* typing = fieldIn(&first);
    fieldIn(&second);
    second.show();
    focus(&first, typing);

    QTest::keyClicks(typing, "wW");
    EXPECT_EQ(typing->text(), QStringLiteral("wW")) << "other keys reach the field";
    EXPECT_TRUE(first.isVisible());

    QTest::keyClick(typing, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(first.isVisible());
    EXPECT_TRUE(second.isVisible());
    EXPECT_EQ(typing->text(), QStringLiteral("wW"));
    installWindowCommands();  // a second call adds nothing
}

TEST_F(WindowCommandsTest, ADialogIsCancelledAsByItsCloseButton) {
    QWidget owner;
    owner.show();
    auto* dialog = new QDialog(&owner);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<QDialog> alive = dialog;
    QLineEdit* field = fieldIn(dialog);
    QSignalSpy rejected(dialog, &QDialog::rejected);
    focus(dialog, field);
    QTest::keyClick(field, Qt::Key_W, Qt::ControlModifier);
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return alive.isNull(); }));
    EXPECT_TRUE(owner.isVisible());
}

}  // namespace
}  // namespace tulvo::components
