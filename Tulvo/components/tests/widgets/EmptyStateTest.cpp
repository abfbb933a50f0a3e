/*
 * Exercises the view shown when there are no tunnels, together with the add-tunnel menu items, the
 * extension notice and the import alert. The view tests feed a content value into setContent and
 * read the result back from named child widgets, while key presses and clicks are observed as
 * signals. The extension notice is driven by a real activator over a fake manager, whose requests
 * the test answers in sequence. The import alert is driven by repeated updates and a counter of
 * dismissals. A last test saves pictures of the view's states.
 */
#include "Tulvo/components/EmptyState.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "Tulvo/backend/SystemExtensions.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/PlainButton.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

class EmptyStateTest : public testing::WidgetTest {};

using testing::spokenName;

// A view's parts, by the names it gives them.
template <class W>
W* part(const QWidget& view, const char* name) {
    // Parts are found at run time by name and type, so renaming a part in the view breaks these
    // tests without a compile error.
    return testing::namedChild<W>(&view, QString::fromLatin1(name));
}
QLabel* managedLabel(const EmptyTunnelsView& view) {
    return part<QLabel>(view, "managedMessage");
}
QPushButton* importButton(const EmptyTunnelsView& view) {
    return part<QPushButton>(view, "importTunnel");
}
PlainButton* newTunnelButton(const EmptyTunnelsView& view) {
    return part<PlainButton>(view, "newEmptyTunnel");
}
NoticeBlock* noticeBlock(const EmptyTunnelsView& view) {
    return part<NoticeBlock>(view, "importError");
}
// Whether the import's notice shows a scroll bar for a message longer than its block.
bool noticeScrolls(const EmptyTunnelsView& view) {
    // The scroll area is looked up inside the notice block, not in the whole view. isVisible is
    // false while an ancestor is hidden, so the answer means something only once the view is shown
    // and its layout has settled.
    return part<QScrollArea>(*noticeBlock(view), "scroll")->verticalScrollBar()->isVisible();
}

TEST_F(EmptyStateTest, TheAddTunnelItemsRunTheirActions) {
    QMenu menu;
    QStringList ran;
    // The callbacks go in as import, paste, new, the same order as the menu's entries. They record
    // into `ran` by reference, so the order of the runs can be compared.
    addTunnelMenuItems(menu,
                       {[&] { ran << QStringLiteral("import"); }, [&] { ran << QStringLiteral("paste"); },
                        [&] { ran << QStringLiteral("new"); }});
    const auto actions = menu.actions();
    // Three actions and one separator make four entries. The check is fatal because the fixed
    // indexes 0 to 3 below would otherwise read past the end.
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("Import from File…"));
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Paste from Clipboard"));
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), QStringLiteral("New Empty Tunnel"));
    for (QAction* a : actions) EXPECT_TRUE(a->isSeparator() || !a->icon().isNull());
    // Triggered against the menu's order, last entry first, so that the recorded list proves each
    // of the two triggered items is tied to its own callback.
    actions[3]->trigger();
    actions[0]->trigger();
    EXPECT_EQ(ran, (QStringList{QStringLiteral("new"), QStringLiteral("import")}));
}

TEST_F(EmptyStateTest, AManagedComputerShowsOnlyItsSentence) {
    EmptyTunnelsView view;
    // The first argument marks the computer as managed; the two empty optionals are the import
    // notice and the problem reported on the import button.
    view.setContent(core::emptyState(true, std::nullopt, std::nullopt));
    // Showing comes before the checks, because isVisible is false for the children of a window
    // that is not shown, and the hidden parts would then pass for the wrong reason.
    view.show();
    EXPECT_TRUE(managedLabel(view)->isVisible());
    EXPECT_EQ(managedLabel(view)->text(),
              QStringLiteral("No tunnels have been assigned to this computer yet."));
    EXPECT_FALSE(importButton(view)->isVisible());
    EXPECT_FALSE(view.extensionNotice()->isVisible());
    EXPECT_FALSE(noticeBlock(view)->isVisible());
    // Return does not import either.
    QSignalSpy imports(&view, &EmptyTunnelsView::importFileRequested);
    // The key goes to the view itself, since the import button that would own the shortcut is
    // hidden here.
    QTest::keyClick(&view, Qt::Key_Return);
    EXPECT_EQ(imports.count(), 0);
}

TEST_F(EmptyStateTest, OffersTheWaysToAddATunnel) {
    EmptyTunnelsView view;
    view.setContent(core::emptyState(false, std::nullopt, std::nullopt));
    view.show();
    view.activateWindow();
    // Keyboard focus and shortcuts depend on the window being active, so the test stops here if
    // activation does not come.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    EXPECT_FALSE(managedLabel(view)->isVisible());
    EXPECT_EQ(spokenName(importButton(view)), QStringLiteral("Import Tunnel…"));
    EXPECT_EQ(spokenName(newTunnelButton(view)), QStringLiteral("New Empty Tunnel"));

    QSignalSpy imports(&view, &EmptyTunnelsView::importFileRequested);
    QSignalSpy creates(&view, &EmptyTunnelsView::newTunnelRequested);
    // Return is the import button's shortcut wherever the focus is.
    newTunnelButton(view)->setFocus(Qt::TabFocusReason);
    // The focused widget is the new-tunnel button, so an import signal shows that Return is taken
    // as the shortcut before that button could act on it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    EXPECT_EQ(imports.count(), 1);
    QTest::mouseClick(newTunnelButton(view), Qt::LeftButton);
    EXPECT_EQ(creates.count(), 1);
    QTest::mouseClick(importButton(view), Qt::LeftButton);
    // The count runs on from the key press: one import from Return and one from the click make
    // two.
    EXPECT_EQ(imports.count(), 2);
}

TEST_F(EmptyStateTest, ShowsTheNoticeAndAnnouncesTheFileImportProblem) {
    EmptyTunnelsView view;
    view.resize(420, 420);
    view.show();
    // A notice without a message: one line, and the title alone as the button's problem.
    view.setContent(emptyState(false, core::ImportNoticeText{"Could not import 1 tunnel", ""},
                               std::string("Could not import 1 tunnel")));
    // The content was set after the view was shown, so the notice has to appear in a view already
    // on screen.
    EXPECT_TRUE(noticeBlock(view)->isVisible());
    EXPECT_EQ(part<QLabel>(*noticeBlock(view), "title")->text(), QStringLiteral("Could not import 1 tunnel"));
    EXPECT_FALSE(part<QLabel>(*noticeBlock(view), "message")->isVisible());
    EXPECT_EQ(accessibilityError(importButton(view)), QStringLiteral("Could not import 1 tunnel"));
    // The stored problem has no prefix; "Error: " is added only in the description that assistive
    // technologies read. The notice block speaks the same title with a comma instead.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(importButton(view))->text(QAccessible::Description),
              QStringLiteral("Error: Could not import 1 tunnel"));
    EXPECT_EQ(spokenName(noticeBlock(view)), QStringLiteral("Error, Could not import 1 tunnel"));
    EXPECT_FALSE(noticeScrolls(view));

    // A long message scrolls inside a block of 120 pixels.
    QString many;
    // Thirty lines in a block of 120 pixels would leave 4 pixels for each, so the message
    // overflows at any readable font size.
    for (int i = 1; i <= 30; ++i)
        many += QStringLiteral("tunnel-%1.conf: The file is not a configuration.\n").arg(i);
    // emptyState is found without `core::` because its ImportNoticeText argument brings that
    // namespace into the lookup. Calls with nothing but `std::nullopt` have to spell it out.
    view.setContent(emptyState(
        false, core::ImportNoticeText{"Could not import 30 tunnels", many.toStdString()}, std::nullopt));
    // Layout requests are posted events, so the block's height and the scroll bar are read only
    // after these have run.
    QApplication::processEvents();
    EXPECT_TRUE(noticeScrolls(view));
    EXPECT_EQ(noticeBlock(view)->height(), 120);
    // The button's problem is an argument of its own: passing none clears the earlier error
    // although the notice is still on show.
    EXPECT_EQ(accessibilityError(importButton(view)), std::nullopt);

    // The notice is dismissed: the block goes.
    view.setContent(core::emptyState(false, std::nullopt, std::nullopt));
    EXPECT_FALSE(noticeBlock(view)->isVisible());
}

// An extension manager that keeps the requests so that the test answers them.
struct FakeManager : backend::ExtensionManager {
    // The delegate stays a weak pointer, as it was handed in, so the fake does not prolong its
    // life. The test locks it for the length of one answer.
    struct Submitted {
        backend::RequestPtr request;
        std::weak_ptr<backend::RequestDelegate> delegate;
    };
    std::vector<Submitted> submitted;
    // Nothing is answered here. The activator moves on only when the test calls the delegate,
    // which lets the test look at the notice between two steps.
    void submitRequest(backend::RequestPtr request,
                       std::weak_ptr<backend::RequestDelegate> delegate) override {
        submitted.push_back({std::move(request), std::move(delegate)});
    }
};

TEST_F(EmptyStateTest, TheExtensionNoticeFollowsTheActivator) {
    auto manager = std::make_shared<FakeManager>();
    int settingsOpened = 0;
    backend::SystemExtensionActivator::Environment environment;
    // The test keeps its own share of the manager, so it can read the submitted requests after the
    // activator has taken the environment.
    environment.manager = manager;
    environment.openSettings = [&] { ++settingsOpened; };
    backend::SystemExtensionActivator activator(environment);
    // Declared after the activator and therefore destroyed before it, so the notice inside the
    // window never outlives what it follows.
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* noticeWidget = new ExtensionNotice;
    column->addWidget(noticeWidget);
    ExtensionNotice& notice = *noticeWidget;
    window.resize(420, 80);
    window.show();
    notice.follow(&activator);
    EXPECT_FALSE(notice.isVisible());  // nothing to say yet

    // Nothing installed: the activation waits for an administrator.
    activator.startMonitoring();
    // Requests are told apart by position: 0 asks for the installed properties, 1 is the
    // activation and 2 the activation repeated by "Retry". The size is checked before indexing.
    ASSERT_EQ(manager->submitted.size(), 1u);
    // An empty list of properties stands for nothing being installed. The locked pointer is used
    // without a null check, so the answer relies on the delegate still being alive.
    manager->submitted[0].delegate.lock()->foundProperties(manager->submitted[0].request, {});
    activator.activate();
    ASSERT_EQ(manager->submitted.size(), 2u);
    manager->submitted[1].delegate.lock()->requestNeedsUserApproval(manager->submitted[1].request);
    ASSERT_EQ(activator.state().kind(), backend::SystemExtensionActivator::State::Kind::awaitingApproval);
    EXPECT_TRUE(notice.isVisible());
    EXPECT_EQ(part<QLabel>(notice, "text")->text(),
              QStringLiteral("Allow Tulvo with “sudo tulvo-netd approve”"));
    EXPECT_EQ(part<QPushButton>(notice, "action")->text(), QStringLiteral("Show How to Allow"));
    // The button has just become visible; letting the layout run first gives it its place before
    // the click is aimed at its centre.
    QApplication::processEvents();
    QTest::mouseClick(part<QPushButton>(notice, "action"), Qt::LeftButton);
    EXPECT_EQ(settingsOpened, 1);

    // The activation fails: "Retry" activates again.
    manager->submitted[1].delegate.lock()->didFailWithError(
        manager->submitted[1].request, backend::SystemError(backend::errorDomain, 1, "failed"));
    // The same request that was waiting for approval is now failed, so the notice has to replace
    // both its text and its button's action in place.
    ASSERT_EQ(activator.state().kind(), backend::SystemExtensionActivator::State::Kind::failed);
    EXPECT_EQ(part<QPushButton>(notice, "action")->text(), QStringLiteral("Retry"));
    EXPECT_EQ(part<QLabel>(notice, "text")->text(), QString::fromStdString(*activator.notice()));
    QApplication::processEvents();
    QTest::mouseClick(part<QPushButton>(notice, "action"), Qt::LeftButton);
    // Two requests had been submitted before the click, so a third one is the proof that "Retry"
    // activated again and did not open the settings.
    EXPECT_EQ(manager->submitted.size(), 3u);
    EXPECT_EQ(spokenName(notice.findChild<QLabel*>()), QStringLiteral("Action needed"));

    // Done: the notice goes.
    manager->submitted[2].delegate.lock()->didFinishWithResult(manager->submitted[2].request,
                                                               backend::RequestResult::completed);
    EXPECT_FALSE(notice.isVisible());
}

// The import's alert over `window`, while it is presented.
QMessageBox* importAlert(const QWidget& window) {
    // Gives null when no alert is open, and the tests below use that to tell whether one is
    // presented. It is looked up afresh each time, so no pointer to a closed alert is kept.
    return testing::openWindow<QMessageBox>(&window, QStringLiteral("importAlert"));
}

TEST_F(EmptyStateTest, TheImportAlertClearsTheNoticeOnlyWhenDismissed) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    int dismissed = 0;
    ImportNoticeAlert alert(&window, [&] { ++dismissed; });
    // The second argument of update suppresses the alert: a notice is there, yet nothing may open.
    alert.update(core::ImportNoticeText{"Imported 2 tunnels", ""}, true);
    EXPECT_EQ(importAlert(window), nullptr);  // suppressed

    alert.update(core::ImportNoticeText{"Could not import 1 tunnel", "home.conf: no [Interface]"}, false);
    ASSERT_NE(importAlert(window), nullptr);
    EXPECT_EQ(importAlert(window)->text(), QStringLiteral("Could not import 1 tunnel"));
    EXPECT_EQ(importAlert(window)->informativeText(), QStringLiteral("home.conf: no [Interface]"));
    // The alert is already found above, but the picture needs it on screen, so the test waits for
    // it to become visible.
    ASSERT_TRUE(testing::waitUntil([&] { return importAlert(window)->isVisible(); }));
    testing::saveScreenshot(importAlert(window), QStringLiteral("components-import-alert"));

    // Suppressed while shown: it closes and the notice stays.
    alert.update(core::ImportNoticeText{"Could not import 1 tunnel", ""}, true);
    EXPECT_EQ(importAlert(window), nullptr);
    // Closing through suppression must not count as a dismissal, or the callback would clear a
    // notice the user has not acknowledged.
    EXPECT_EQ(dismissed, 0);

    // "OK" dismisses it and clears the notice.
    alert.update(core::ImportNoticeText{"Could not import 1 tunnel", ""}, false);
    ASSERT_NE(importAlert(window), nullptr);
    QPushButton* ok = importAlert(window)->findChild<QPushButton*>();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->text(), QStringLiteral("OK"));
    QTest::mouseClick(ok, Qt::LeftButton);
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(importAlert(window), nullptr);
}

// Saves pictures without comparing them. Each view lives in its own block, so it is destroyed
// before the next is built.
TEST_F(EmptyStateTest, RendersItsStates) {
    {
        EmptyTunnelsView view;
        view.setContent(core::emptyState(false, std::nullopt, std::nullopt));
        view.resize(480, 360);
        testing::saveScreenshotsInAppearances(&view, QStringLiteral("components-empty-state"));
    }
    {
        EmptyTunnelsView view;
        view.setContent(core::emptyState(true, std::nullopt, std::nullopt));
        view.resize(480, 200);
        testing::saveScreenshotsInAppearances(&view, QStringLiteral("components-empty-state-managed"));
    }
    {
        EmptyTunnelsView view;
        view.setContent(
            emptyState(false,
                       core::ImportNoticeText{"Could not import 2 tunnels",
                                              "home.conf: The file is not a configuration.\nwork.conf: Line "
                                              "3: PrivateKey is not a valid key."},
                       std::nullopt));
        // The notice's content is set directly, with no activator behind it, so this state can be
        // drawn without going through any requests.
        view.extensionNotice()->setContent(core::ExtensionNoticeContent{
            "Allow Tulvo with “sudo tulvo-netd approve”", core::ExtensionNoticeContent::Action::openSettings,
            "Show How to Allow"});
        view.resize(480, 460);
        testing::saveScreenshotsInAppearances(&view, QStringLiteral("components-empty-state-notices"));
    }
}

}  // namespace
}  // namespace tulvo::components
