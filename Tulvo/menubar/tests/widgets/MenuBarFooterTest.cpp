// The tray panel's footer on its own: its buttons for each state, their shortcuts, hints,
// enabled states and accessible names and errors.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/menubar/MenuBarFooter.hpp"
#include "Tulvo/menubar/testing/MenuBarTestSupport.hpp"

namespace tulvo::menubar {
namespace {

// Shows a MenuBarFooter in a window of its own and checks what it makes of its inputs. Each test
// fills a core::FooterInputs, hands it over with setInputs(), lets the event loop settle and then
// reads the buttons back. The lookups search the live widget on each call and keep nothing, so
// they follow the latest inputs. SetUp also activates the window, because shortcuts and keyboard
// focus depend on that.
class MenuBarFooterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The application has to exist before the first widget is constructed.
        ensureApplication(testsupport::qt::widgetApplication());
        owned = std::make_unique<MenuBarFooter>();
        owned->setFixedWidth(328);
        owned->show();
        // A fatal failure in SetUp keeps the test's body from running on a window that never
        // appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(owned.get()));
        QApplication::setActiveWindow(owned.get());
    }
    QStringList titles() const {
        // The order is that of footerButtons(), and the tests compare it along with the texts.
        QStringList out;
        for (QAbstractButton* b : testing::footerButtons(owned.get())) out << b->text();
        return out;
    }
    // The button that speaks `title`, while it shows.
    QAbstractButton* button(const QString& title) const { return testing::footerButton(owned.get(), title); }
    // The administrator's notice, while it shows.
    QLabel* notice() const {
        // findChildren() returns hidden labels too. isHidden() skips those hidden themselves,
        // while a label whose window is not showing would still be found.
        for (QLabel* label : owned->findChildren<QLabel*>(QStringLiteral("administratorNotice")))
            if (!label->isHidden()) return label;
        return nullptr;
    }
    std::unique_ptr<MenuBarFooter> owned;
};

TEST_F(MenuBarFooterTest, TheCommandsFollowPolicyTunnelsAndUpdates) {
    core::FooterInputs inputs;
    inputs.hasTunnels = true;
    owned->setInputs(inputs);
    appcore::testing::settle();
    // Tunnels alone bring Import and Paste; no update entry shows while userUpdates is unset.
    EXPECT_EQ(titles(), (QStringList{"Import Tunnel…", "Paste Tunnel from Clipboard", "Open Dashboard",
                                     "Settings…", "Quit Tulvo"}));

    inputs.userUpdates = true;
    owned->setInputs(inputs);
    appcore::testing::settle();
    QAbstractButton* check = button(QStringLiteral("Check for Updates…"));
    // Stops the test here, since the next lines use the pointer.
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->text(), QStringLiteral("Check for Updates…"));
    EXPECT_FALSE(check->isEnabled()) << "shown disabled while no check is possible";
    // The same inputs are changed step by step, so what was set earlier still holds.
    inputs.canCheck = true;
    owned->setInputs(inputs);
    appcore::testing::settle();
    // Looked up again instead of through check, so it holds whether or not setInputs() kept that
    // button.
    EXPECT_TRUE(button(QStringLiteral("Check for Updates…"))->isEnabled());

    // hasTunnels and canCheck are still true, so the missing Import, Paste and update buttons come
    // from the management and update fields changed here.
    inputs.isManaged = true;
    inputs.userUpdates = false;
    inputs.awaitsAdministrator = true;
    owned->setInputs(inputs);
    appcore::testing::settle();
    EXPECT_EQ(titles(), (QStringList{"Open Dashboard", "Settings…", "Quit Tulvo"}));
    ASSERT_NE(notice(), nullptr);
    EXPECT_TRUE(notice()->isVisible());
    EXPECT_EQ(notice()->text(), QStringLiteral("An update is available. Your administrator installs it."));
}

TEST_F(MenuBarFooterTest, ThreeCommandsHaveCtrlShortcutsThatShowAsHints) {
    core::FooterInputs inputs;
    inputs.hasTunnels = true;
    owned->setInputs(inputs);
    appcore::testing::settle();
    // Listens before the first key, so the indexes below count from the first command triggered.
    QSignalSpy triggered(owned.get(), &MenuBarFooter::actionTriggered);
    QTest::keyClick(owned.get(), Qt::Key_D, Qt::ControlModifier);
    QTest::keyClick(owned.get(), Qt::Key_Comma, Qt::ControlModifier);
    QTest::keyClick(owned.get(), Qt::Key_Q, Qt::ControlModifier);
    ASSERT_EQ(triggered.count(), 3);
    // The first index is the emission, in the order of the keys, and the second its argument.
    EXPECT_EQ(triggered[0][0].value<core::FooterAction>(), core::FooterAction::openDashboard);
    EXPECT_EQ(triggered[1][0].value<core::FooterAction>(), core::FooterAction::openSettings);
    EXPECT_EQ(triggered[2][0].value<core::FooterAction>(), core::FooterAction::quit);

    QTest::mouseClick(button(QStringLiteral("Paste Tunnel from Clipboard")), Qt::LeftButton);
    ASSERT_EQ(triggered.count(), 4);
    EXPECT_EQ(triggered[3][0].value<core::FooterAction>(), core::FooterAction::paste);

    // The buttons speak their titles; hints are drawn, not spoken.
    for (QAbstractButton* b : testing::footerButtons(owned.get()))
        EXPECT_EQ(QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name), b->text());
    // Tab goes from button to button.
    testing::footerButtons(owned.get()).front()->setFocus();
    // The key goes to whichever widget really took the focus, so this relies on the window being
    // active.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), testing::footerButtons(owned.get())[1]);
}

// hasTunnels keeps its default here, and the expectations show that Import is then missing while
// Paste remains.
TEST_F(MenuBarFooterTest, PasteCarriesTheClipboardProblemWhileThereAreNoTunnels) {
    core::FooterInputs inputs;
    inputs.pasteError =
        "No configuration on the clipboard\nCopy the text of a WireGuard configuration (it starts "
        "with [Interface]) and try again.";
    owned->setInputs(inputs);
    appcore::testing::settle();
    EXPECT_EQ(button(QStringLiteral("Import Tunnel…")), nullptr);
    QAbstractButton* paste = button(QStringLiteral("Paste Tunnel from Clipboard"));
    ASSERT_NE(paste, nullptr);
    // The accessible error is the whole text, both the title line and the advice after the line
    // break.
    EXPECT_EQ(components::accessibilityError(paste), QString::fromStdString(*inputs.pasteError));
    // No value at all, as opposed to an empty text: the problem belongs to Paste and does not
    // spread to other buttons.
    EXPECT_EQ(components::accessibilityError(button(QStringLiteral("Open Dashboard"))), std::nullopt);
}

}  // namespace
}  // namespace tulvo::menubar
