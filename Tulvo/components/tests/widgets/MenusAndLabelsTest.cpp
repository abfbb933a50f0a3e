/*
 * Checks the button that opens a menu, the label that names the host widget around it, and how
 * both menus and plain buttons are drawn. An action menu is given a function that fills a QMenu,
 * and the test counts its runs to see when the items are built. Host names are set on a later turn
 * of the event loop, so those tests wait for them. The drawing tests save pictures in several
 * appearances; for an open menu the appearance is set app-wide.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "Tulvo/components/ActionMenu.hpp"
#include "Tulvo/components/EmptyState.hpp"
#include "Tulvo/components/HostLabel.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

class MenusAndLabelsTest : public testing::WidgetTest {};

using testing::spokenName;

TEST_F(MenusAndLabelsTest, AnActionMenuOpensBelowItselfWithFreshItems) {
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    int builds = 0;
    QStringList chosen;
    // The builder and the items' actions write to the locals above by reference, so the test can
    // see both how often the menu was built and what was chosen.
    auto* menu = new ActionMenu(QStringLiteral("Add Tunnel"), "plus", [&](QMenu& m) {
        ++builds;
        m.addAction(QStringLiteral("Import from File…"), [&] { chosen << QStringLiteral("import"); });
        m.addAction(QStringLiteral("Paste from Clipboard"), [&] { chosen << QStringLiteral("paste"); });
        m.addSeparator();
        m.addAction(QStringLiteral("New Empty Tunnel"), [&] { chosen << QStringLiteral("new"); });
    });
    row->addWidget(menu);
    row->addStretch();
    window.resize(300, 80);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(spokenName(menu), QStringLiteral("Add Tunnel"));

    QTest::mouseClick(menu, Qt::LeftButton);
    // menu() gives the open menu and goes back to null after closing, so the pointer is kept here
    // for the key presses.
    QMenu* open = menu->menu();
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(testing::waitUntil([&] { return open->isVisible(); }));
    EXPECT_EQ(open->geometry().topLeft(), menu->mapToGlobal(QPoint(0, menu->height())));
    EXPECT_EQ(builds, 1);

    // Choosing an item by keyboard runs that item's action and closes the menu.
    QTest::keyClick(open, Qt::Key_Down);
    // The first Down selects the import item and this one the paste item, so Return must record
    // "paste".
    QTest::keyClick(open, Qt::Key_Down);
    QTest::keyClick(open, Qt::Key_Return);
    EXPECT_EQ(chosen, QStringList{QStringLiteral("paste")});
    EXPECT_TRUE(testing::waitUntil([&] { return menu->menu() == nullptr; }));

    // Each opening builds the items anew.
    menu->showMenu();
    EXPECT_EQ(builds, 2);
    // Closed by hand, since no item is chosen after this second opening.
    menu->menu()->close();
}

TEST_F(MenusAndLabelsTest, AnIconOnlyMenuKeepsItsTitleAsItsName) {
    ActionMenu more(QStringLiteral("More"), "ellipsis.circle", [](QMenu&) {});
    const QSize withTitle = more.sizeHint();
    more.setTitleShown(false);
    // Compared with the width measured before the title was hidden, so the check does not depend
    // on the font or the style.
    EXPECT_LT(more.sizeHint().width(), withTitle.width());
    more.show();
    EXPECT_EQ(spokenName(&more), QStringLiteral("More"));
    EXPECT_EQ(more.focusPolicy(), Qt::TabFocus);
}

TEST_F(MenusAndLabelsTest, AHostLabelNamesTheInnermostHostAroundIt) {
    QWidget outer;
    auto* inner = new QWidget(&outer);
    // Both widgets are marked, so that nothing but the nesting decides which of them takes the
    // name.
    HostLabel::markAsHost(&outer);
    HostLabel::markAsHost(inner);
    auto* view = new QWidget;
    auto* label = new HostLabel(view, QStringLiteral("Tulvo"));

    // Not inside any host yet: nothing happens.
    QApplication::processEvents();
    // Events have been run by now, so a name set late would already have shown up.
    EXPECT_TRUE(outer.accessibleName().isEmpty());

    // Once inside, the innermost host takes the name, on a later turn.
    view->setParent(inner);
    // Still empty straight after the move, because the name is not set within setParent. A caller
    // that reads it at once gets the old value.
    EXPECT_TRUE(inner->accessibleName().isEmpty());
    EXPECT_TRUE(testing::waitUntil([&] { return inner->accessibleName() == QStringLiteral("Tulvo"); }));
    EXPECT_TRUE(outer.accessibleName().isEmpty());

    label->setLabel(QStringLiteral("Office"));
    // A label changed later travels the same way, to the host already found.
    EXPECT_TRUE(testing::waitUntil([&] { return inner->accessibleName() == QStringLiteral("Office"); }));
}

TEST_F(MenusAndLabelsTest, RendersAnActionMenuAndPlainButtons) {
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    auto* add = new ActionMenu(QStringLiteral("Add Tunnel"), "plus", [](QMenu&) {});
    KeyboardOutline::attach(add);
    auto* more = new ActionMenu(QStringLiteral("More"), "ellipsis.circle", [](QMenu&) {});
    more->setTitleShown(false);
    auto* pause = new PlainButton(QStringLiteral("Pause graph"), "pause");
    pause->setTitleShown(false);
    pause->setEnabled(false);
    auto* secondary = new PlainButton(QStringLiteral("Settings…"), "gearshape");
    secondary->setInk(core::Ink::secondary);
    // The element type is written out because the pointers are of different classes, from which no
    // common type would be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{add, more, pause, secondary}) row->addWidget(w);
    row->addStretch();
    window.resize(360, 50);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // The Tab reason counts as keyboard focus, so the pictures include the ring attached to the
    // first button.
    add->setFocus(Qt::TabFocusReason);
    testing::saveScreenshotsInAppearances(&window, QStringLiteral("components-action-menu"));
}

TEST_F(MenusAndLabelsTest, RendersTheAddTunnelMenuOpen) {
    for (const testing::NamedAppearance& a : testing::screenshotAppearances()) {
        // Menus are windows of their own: the app-wide appearance colours them.
        AppearanceSource::instance().setCurrent(a.appearance);
        QWidget window;
        auto* row = new QHBoxLayout(&window);
        // The items get no callbacks, as the menu is only drawn and nothing in it is chosen.
        auto* add = new ActionMenu(QStringLiteral("Add Tunnel"), "plus",
                                   [](QMenu& menu) { addTunnelMenuItems(menu, {}); });
        row->addWidget(add);
        row->addStretch();
        window.resize(240, 50);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        add->showMenu();
        QMenu* menu = add->menu();
        ASSERT_TRUE(testing::waitUntil([&] { return menu->isVisible(); }));
        testing::saveScreenshot(menu, QStringLiteral("components-add-tunnel-menu-") + QLatin1String(a.name));
        // Closed within the turn, before the window and its button are destroyed and the next
        // appearance is set.
        menu->close();
    }
    // The source is shared by the whole process, so the default is put back for the tests that run
    // after this one.
    AppearanceSource::instance().setCurrent(core::Appearance{});
}

}  // namespace
}  // namespace tulvo::components
