// The tray panel over the app model: its sections for an empty and a full list, the summary and
// the groups, the keyboard focus on the switches, closing, the footer's and the rows' commands,
// and dropped files, driven as a person would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDragEnterEvent>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QMimeData>
#include <QScrollArea>
#include <QTest>

#include "Tulvo/components/EmptyState.hpp"
#include "Tulvo/components/Switch.hpp"
#include "Tulvo/menubar/MenuBarFooter.hpp"
#include "Tulvo/menubar/MenuBarTunnelRow.hpp"
#include "Tulvo/menubar/MenuBarView.hpp"
#include "Tulvo/menubar/testing/MenuBarTestSupport.hpp"

namespace tulvo::menubar {
namespace {

using backend::VPNStatus;
using ::testing::ElementsAre;

// Puts one MenuBarView over the fixture's model and sends it real Qt mouse, key and drag events,
// then reads the result from the widgets and from the model. A test prepares tunnels, policy and
// statuses first, because the first call of panel(), made directly or through a helper that looks
// up a part, builds and shows the window. The file chooser and the quit command are callbacks that
// count into the fixture, and the chooser's completion is kept so that the test decides when and
// how the choice ends. Work that finishes later is awaited with settle() or waitUntil() before it
// is checked.
class MenuBarViewTest : public testing::AppFixture {
  protected:
    MenuBarView& panel() {
        // Later calls return the same window, so helpers can call this freely. After view.reset()
        // the next call builds a new panel over the model as it is then.
        if (view) return *view;
        MenuBarView::Options options;
        options.chooseFiles = [this](QWidget*, std::function<void(appcore::ImporterResult)> done) {
            ++choosers;
            // The completion is stored and not called, so to the panel the chooser stays open
            // until the test calls chosen.
            chosen = std::move(done);
        };
        options.quit = [this] { ++quits; };
        view = std::make_unique<MenuBarView>(model(), options);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        // Qt's focusWidget() and hasFocus() go by the active window. The key tests send their keys
        // to focusWidget(), so the panel has to be active before they start.
        QApplication::setActiveWindow(view.get());
        appcore::testing::settle();
        return *view;
    }
    // The panel's parts, by the names the panel gives them.
    template <class W>
    W* part(const char* name) {
        // The lookup goes through panel(), so asking for a part of a panel that is not there yet
        // builds and shows it.
        return components::testing::namedChild<W>(&panel(), QString::fromLatin1(name));
    }
    QLabel* titleLabel() { return part<QLabel>("title"); }
    QLabel* summaryLabel() { return part<QLabel>("summary"); }
    QWidget* extensionSection() { return part<QWidget>("extensionSection"); }
    components::EmptyTunnelsView* emptyState() { return part<components::EmptyTunnelsView>("emptyState"); }
    QScrollArea* list() { return part<QScrollArea>("tunnels"); }
    // The footer's button that speaks `title`, while it shows.
    QAbstractButton* footer(const QString& title) {
        // Tests also use a null result, as the sign that the footer does not offer a command.
        return testing::footerButton(part<MenuBarFooter>("footer"), title);
    }
    // The alert of an import's outcome, while it is presented.
    QMessageBox* importAlert() {
        return components::testing::openWindow<QMessageBox>(&panel(), QStringLiteral("importAlert"));
    }
    void TearDown() override {
        // The view was built over the fixture's model and its callbacks capture this fixture, so
        // it goes before the base class tears down.
        view.reset();
        testing::AppFixture::TearDown();
    }
    // What the list shows, top to bottom: its tunnels' rows and its groups' headers.
    template <class W>
    std::vector<W*> listed() {
        std::vector<W*> shown;
        // The order of the layout's items is the order on screen, so tests can compare the result
        // with the expected order of the list.
        QLayout* column = list()->widget()->layout();
        // An item without a widget, such as a spacer, gives null and is passed over. The test is
        // isHidden(), not isVisible(), so rows still count after the panel itself has closed.
        for (int i = 0; i < column->count(); ++i)
            if (auto* w = qobject_cast<W*>(column->itemAt(i)->widget()); w && !w->isHidden())
                shown.push_back(w);
        return shown;
    }
    std::vector<MenuBarTunnelRow*> rows() { return listed<MenuBarTunnelRow>(); }
    std::vector<QLabel*> groupHeaders() { return listed<QLabel>(); }
    MenuBarTunnelRow* row(const UUID& id) {
        // Searches the rows afresh on each call, so it follows changes of the list. Null means
        // that no listed row has the tunnel.
        for (MenuBarTunnelRow* r : rows())
            if (r->tunnel().id == id) return r;
        return nullptr;
    }
    QStringList rowNames() {
        QStringList names;
        for (MenuBarTunnelRow* r : rows()) names << r->nameButton()->text();
        return names;
    }
    // The tunnel whose row shows the keyboard's focus outline; never more than one does.
    std::optional<UUID> outlinedRow() {
        // The loop goes on after the first outlined row, so a second one fails the check below
        // instead of going unnoticed.
        std::optional<UUID> outlined;
        for (MenuBarTunnelRow* r : rows()) {
            if (!r->isFocusOutlined()) continue;
            EXPECT_EQ(outlined, std::nullopt) << "two rows are outlined";
            outlined = r->tunnel().id;
        }
        return outlined;
    }
    // Whether the panel shows the outline of files dragged over it.
    bool dropTargeted() { return part<QWidget>("dropOutline")->isVisible(); }
    QString writeFile(const QString& name, const std::string& text) {
        const QString path = folder.filePath(name);
        // The file is a local object: its destructor flushes and closes it before the caller goes
        // on with the path.
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
        return path;
    }
    // Plays a drag in the order Qt delivers it: the drop is sent only if the enter event was
    // accepted. IgnoreAction comes back for a refused enter, for a refused drop, and whenever drop
    // is false.
    Qt::DropAction drag(QWidget* target, QMimeData& data, bool drop) {
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        if (!enter.isAccepted() || !drop) return Qt::IgnoreAction;
        QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &dropped);
        return dropped.isAccepted() ? dropped.dropAction() : Qt::IgnoreAction;
    }

    std::unique_ptr<MenuBarView> view;
    int choosers = 0;
    int quits = 0;
    // Empty until the panel has asked for files once. Calling an empty std::function throws, so a
    // test has to click the import command first.
    std::function<void(appcore::ImporterResult)> chosen;
};

TEST_F(MenuBarViewTest, WithoutTunnelsThePanelShowsTheEmptyStateAndCarriesNoticesThere) {
    // The need for approval is set before activation is asked for, so the notice already exists
    // when the panel first opens.
    extensionNeedsApproval = true;
    model().activator()->startMonitoring();
    model().activator()->activate();
    appcore::testing::settle();
    ASSERT_TRUE(model().activator()->notice().has_value());
    MenuBarView& p = panel();
    EXPECT_EQ(titleLabel()->text(), QStringLiteral("Tulvo"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(titleLabel())->role(), QAccessible::Heading);
    EXPECT_EQ(summaryLabel()->text(), QStringLiteral("Not connected"));
    EXPECT_TRUE(emptyState()->isVisible());
    EXPECT_FALSE(list()->isVisible());
    EXPECT_FALSE(extensionSection()->isVisible()) << "the empty state has its own";
    EXPECT_TRUE(emptyState()->extensionNotice()->isVisible());
    // Without tunnels the footer leaves out Import but keeps Paste, which the next step clicks.
    EXPECT_EQ(footer(QStringLiteral("Import Tunnel…")), nullptr);
    ASSERT_NE(footer(QStringLiteral("Paste Tunnel from Clipboard")), nullptr);

    // Pasting with nothing on the clipboard: the empty state shows the problem, no alert.
    QTest::mouseClick(footer(QStringLiteral("Paste Tunnel from Clipboard")), Qt::LeftButton);
    // Checked before settle(), so the click itself has to leave the notice in the model.
    ASSERT_TRUE(model().importer().notice().has_value());
    appcore::testing::settle();
    // The same notice has two places: text inside the empty state while that shows, and an alert
    // once the list has replaced it.
    EXPECT_EQ(importAlert(), nullptr);
    EXPECT_TRUE(
        components::testing::namedChild<components::NoticeBlock>(emptyState(), QStringLiteral("importError"))
            ->isVisible());
    EXPECT_TRUE(p.isVisible()) << "pasting leaves the panel open";

    // With a tunnel the list takes the empty state's place, with the extension's notice above it,
    // and the notice becomes an alert; its OK clears it.
    addTunnel("Home");
    // The panel has been open since before the tunnel was added, so these checks show that it
    // follows the model while it is visible.
    EXPECT_FALSE(emptyState()->isVisible());
    EXPECT_TRUE(list()->isVisible());
    EXPECT_TRUE(extensionSection()->isVisible());
    ASSERT_NE(importAlert(), nullptr);
    EXPECT_EQ(importAlert()->text(), QStringLiteral("No configuration on the clipboard"));
    // Closing the box is not enough: the button also has to clear the importer's notice in the
    // model, which the last check reads.
    importAlert()->buttons().front()->click();
    appcore::testing::settle();
    EXPECT_FALSE(model().importer().notice().has_value());
}

TEST_F(MenuBarViewTest, TheSummaryCountsConnectedTunnelsAndGroupsHaveSpokenHeaders) {
    const UUID alpha = addTunnel("Alpha");
    const UUID beta = addTunnel("Beta", appcore::testing::validText(2), "Work");
    const UUID gamma = addTunnel("Gamma", appcore::testing::validText(1), "Work");
    answerStatus(TunnelHealth::healthy);
    report(alpha, VPNStatus::connected);
    report(beta, VPNStatus::reasserting);
    report(gamma, VPNStatus::connecting);
    panel();
    // Alpha is connected and Beta is reasserting, and both count. Gamma is still connecting and
    // does not, so the sum is 1 + 1 + 0 = 2.
    EXPECT_EQ(summaryLabel()->text(), QStringLiteral("2 tunnels connected"));
    EXPECT_EQ(rowNames(), (QStringList{"Alpha", "Beta", "Gamma"}));
    // Beta and Gamma share the group Work and so one header. Alpha has no group and gets none.
    ASSERT_EQ(groupHeaders().size(), 1u);
    QLabel* work = groupHeaders().front();
    EXPECT_EQ(work->text(), QStringLiteral("Work"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(work)->role(), QAccessible::Heading);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(work)->text(QAccessible::Name), QStringLiteral("Work"));

    report(alpha, VPNStatus::disconnected);
    // Only Beta's reasserting connection is left, which also brings out the singular wording.
    EXPECT_EQ(summaryLabel()->text(), QStringLiteral("1 tunnel connected"));
}

TEST_F(MenuBarViewTest, TheFirstEnabledSwitchTakesTheFocusAndArrowKeysMoveIt) {
    const UUID broken = addTunnel("Alpha");
    const UUID beta = addTunnel("Beta", appcore::testing::validText(2));
    const UUID gamma = addTunnel("Gamma");
    // The first tunnel's text no longer parses: its switch is disabled and cannot take the focus.
    for (auto& [key, item] : items->items)
        if (key.second == broken.uuidString()) item.data = "[Interface]\nPrivateKey = nonsense\n";
    // The stored item was changed behind the store's back, so the store has to read its items
    // again before the tunnel counts as unreadable.
    run(store().reload());
    appcore::testing::settle();
    panel();
    // A precondition for the rest: if Alpha's switch were enabled, the focus on Beta would not
    // show that a disabled one is skipped.
    ASSERT_FALSE(row(broken)->connectSwitch()->isEnabled());
    EXPECT_EQ(outlinedRow(), beta);
    EXPECT_TRUE(row(beta)->connectSwitch()->hasFocus());
    EXPECT_TRUE(row(beta)->isFocusOutlined());
    EXPECT_FALSE(row(broken)->isFocusOutlined());

    // The key goes to whichever widget has the focus, as from a real keyboard, so each press
    // starts where the one before it ended.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(outlinedRow(), gamma);
    EXPECT_TRUE(row(gamma)->connectSwitch()->hasFocus());
    EXPECT_TRUE(row(gamma)->isFocusOutlined());
    EXPECT_FALSE(row(beta)->isFocusOutlined());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(outlinedRow(), gamma) << "the list does not wrap around";
    // The first Up goes from Gamma to Beta. The second would reach Alpha, whose switch is
    // disabled, so the focus stays on Beta.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Up);
    EXPECT_EQ(outlinedRow(), beta) << "the disabled switch is skipped";
    // Left has no meaning in a vertical list and must not move the focus.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
    EXPECT_EQ(outlinedRow(), beta);

    // Space on the focused switch connects its tunnel.
    service->starts.clear();
    // The recorded starts were cleared just before, so a count of one belongs to this key press.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_TRUE(
        waitUntil([&] { return service->starts.size() == 1; }, testsupport::qt::waitDeadline, clock.get()));

    // A footer button with the focus: the arrows do nothing, and no row is outlined.
    footer(QStringLiteral("Open Dashboard"))->setFocus();
    appcore::testing::settle();
    EXPECT_EQ(outlinedRow(), std::nullopt);
    // This Down is sent to the footer button, and it must not pull the focus back into the list.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_EQ(outlinedRow(), std::nullopt);
    EXPECT_TRUE(footer(QStringLiteral("Open Dashboard"))->hasFocus());
}

TEST_F(MenuBarViewTest, OnAManagedComputerWithoutTogglingNoSwitchTakesTheFocus) {
    // The policy is set before the panel is built, so the panel opens under it and has no switch
    // to focus from the start.
    policy->manage(/*allowUserToggle=*/false);
    addProfile("Corp");
    panel();
    EXPECT_EQ(outlinedRow(), std::nullopt);
    ASSERT_EQ(rows().size(), 1u);
    // The switch is hidden here, not merely disabled as it is for a tunnel whose text does not
    // parse.
    EXPECT_FALSE(rows().front()->connectSwitch()->isVisible());
    // The footer withholds both ways to add a tunnel, while the dashboard can still be opened.
    EXPECT_EQ(footer(QStringLiteral("Import Tunnel…")), nullptr);
    EXPECT_EQ(footer(QStringLiteral("Paste Tunnel from Clipboard")), nullptr);
    EXPECT_NE(footer(QStringLiteral("Open Dashboard")), nullptr);
}

TEST_F(MenuBarViewTest, EscapeClosesThePanelAndItStopsCountingAsAVisibleSurface) {
    addTunnel("Home");
    MenuBarView& p = panel();
    // The store's count is awaited at one first. Otherwise the wait for zero at the end could pass
    // without the panel ever having counted.
    ASSERT_TRUE(testsupport::qt::waitUntil([&] { return store().visibleSurfaces() == 1; }));
    // With no switch or button focused, focusWidget() is null and the key goes to the panel
    // itself.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &p, Qt::Key_Escape);
    EXPECT_FALSE(p.isVisible());
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return store().visibleSurfaces() == 0; }));
}

TEST_F(MenuBarViewTest, WindowCommandsCloseThePanelFirstImportAndPasteLeaveItOpen) {
    addTunnel("Home");
    allowUpdates();
    MenuBarView& p = panel();
    // Shows the panel again before each click, since the command before may have closed it, and
    // footer() finds a button only while it shows.
    const auto click = [&](const QString& title) {
        p.show();
        appcore::testing::settle();
        QAbstractButton* button = footer(title);
        EXPECT_NE(button, nullptr);
        // EXPECT_NE records a failure but does not leave the lambda, so the guard keeps a missing
        // button from being clicked through a null pointer.
        if (button) QTest::mouseClick(button, Qt::LeftButton);
        appcore::testing::settle();
    };

    click(QStringLiteral("Open Dashboard"));
    EXPECT_FALSE(p.isVisible());
    EXPECT_THAT(opened, ElementsAre("dashboard"));
    // Read after the dashboard has opened, so the comparison below counts only what the Settings
    // command adds.
    const int activations = host->activations;

    click(QStringLiteral("Settings…"));
    EXPECT_FALSE(p.isVisible());
    EXPECT_THAT(opened, ElementsAre("dashboard", "settings"));
    EXPECT_EQ(host->activations, activations + 1);

    click(QStringLiteral("Check for Updates…"));
    EXPECT_FALSE(p.isVisible());

    click(QStringLiteral("Quit Tulvo"));
    // The quit callback only counts, so the test goes on after the command.
    EXPECT_EQ(quits, 1);

    clipboard->contents = appcore::testing::validText(2);
    click(QStringLiteral("Paste Tunnel from Clipboard"));
    EXPECT_TRUE(p.isVisible());
    // The import ends after the click has returned. Home and the pasted tunnel make two.
    ASSERT_TRUE(
        waitUntil([&] { return store().tunnels().size() == 2; }, testsupport::qt::waitDeadline, clock.get()));
    // Clipboard text comes without a file name, so the tunnel gets the name Pasted Tunnel.
    EXPECT_EQ(rowNames(), (QStringList{"Home", "Pasted Tunnel"}));

    click(QStringLiteral("Import Tunnel…"));
    EXPECT_TRUE(p.isVisible());
    // The stored completion has not been called yet, so this chooser still counts as open for the
    // next click.
    EXPECT_EQ(choosers, 1);
    // A second ask while the chooser is open opens no second one.
    QTest::mouseClick(footer(QStringLiteral("Import Tunnel…")), Qt::LeftButton);
    EXPECT_EQ(choosers, 1);
    // Calling the completion ends the chooser with one file. The tunnel takes its name from the
    // file, so Office.conf becomes Office.
    chosen(std::vector<QUrl>{QUrl::fromLocalFile(writeFile("Office.conf", appcore::testing::validText(1)))});
    ASSERT_TRUE(
        waitUntil([&] { return store().tunnels().size() == 3; }, testsupport::qt::waitDeadline, clock.get()));
    EXPECT_TRUE(store().tunnel(std::string_view("Office")).has_value());
    // Once the chooser has ended, the next ask opens one again; cancelling it changes nothing.
    click(QStringLiteral("Import Tunnel…"));
    EXPECT_EQ(choosers, 2);
    // A default ImporterError stands for a cancelled choice, so the count of three has to stay.
    chosen(appcore::ImporterError{});
    appcore::testing::settle();
    EXPECT_EQ(store().tunnels().size(), 3u);
}

TEST_F(MenuBarViewTest, ARowShowsItsTunnelInTheDashboardOrEditsIt) {
    const UUID home = addTunnel("Home");
    MenuBarView& p = panel();
    QTest::mouseClick(row(home)->nameButton(), Qt::LeftButton);
    EXPECT_FALSE(p.isVisible());
    EXPECT_EQ(model().selection(), home);
    EXPECT_THAT(opened, ElementsAre("dashboard"));

    p.show();
    appcore::testing::settle();
    // The action is performed directly on the row, without going through a menu.
    row(home)->perform(core::RowAction::edit);
    EXPECT_FALSE(p.isVisible());
    ASSERT_TRUE(model().editorRequest().has_value());
    EXPECT_EQ(model().editorRequest()->tunnelID, home);
    // Editing also opens the dashboard, so a second entry joins the one from the click on the
    // name.
    EXPECT_THAT(opened, ElementsAre("dashboard", "dashboard"));
}

TEST_F(MenuBarViewTest, DroppedFilesAreImportedUnlessTheComputerIsManaged) {
    addTunnel("Home");
    MenuBarView& p = panel();
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(writeFile("One.conf", appcore::testing::validText(1))),
                   QUrl::fromLocalFile(writeFile("Two.conf", appcore::testing::validText(2))),
                   QUrl::fromLocalFile(writeFile("Three.conf", appcore::testing::validText(1)))});
    // The enter event is sent by itself here, so that the outline can be checked before the drag
    // leaves without a drop.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&p, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(dropTargeted());
    testsupport::qt::saveScreenshot(&p, QStringLiteral("menubar-drag"));
    QDragLeaveEvent leave;
    QApplication::sendEvent(&p, &leave);
    EXPECT_FALSE(dropTargeted());

    EXPECT_EQ(drag(&p, files, true), Qt::CopyAction);
    EXPECT_FALSE(dropTargeted());
    // Home and the three dropped files make four. The rows then stand by name, Three before Two,
    // not in the order of the drop.
    ASSERT_TRUE(
        waitUntil([&] { return store().tunnels().size() == 4; }, testsupport::qt::waitDeadline, clock.get()));
    EXPECT_EQ(rowNames(), (QStringList{"Home", "One", "Three", "Two"}));

    // Text without files is not taken.
    QMimeData text;
    // The text looks like a configuration, but without file URLs the panel refuses the drag at its
    // enter event.
    text.setText(QStringLiteral("[Interface]"));
    EXPECT_EQ(drag(&p, text, true), Qt::IgnoreAction);
}

TEST_F(MenuBarViewTest, AManagedComputerRefusesDropsWithoutAHighlight) {
    policy->manage();
    addProfile("Corp");
    MenuBarView& p = panel();
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(writeFile("One.conf", appcore::testing::validText(1)))});
    EXPECT_EQ(drag(&p, files, true), Qt::IgnoreAction);
    EXPECT_FALSE(dropTargeted());
    // drag() stops at the refused enter event, so the drop is sent directly here to check that the
    // drop handler refuses it too.
    QDropEvent dropped(QPointF(20, 20), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&p, &dropped);
    EXPECT_FALSE(dropped.isAccepted());
    appcore::testing::settle();
    EXPECT_EQ(store().tunnels().size(), 1u);
}

// A tunnel's row stays while its tunnel is listed: a change of the list makes rows only for new
// tunnels, and the keyboard then goes through the rows in the order they show.
TEST_F(MenuBarViewTest, RowsStayAcrossChangesOfTheListAndTheKeyboardFollowsItsOrder) {
    const UUID alpha = addTunnel("Alpha");
    const UUID gamma = addTunnel("Gamma", appcore::testing::validText(2));
    panel();
    // The pointers are kept to compare identity later: a row that was rebuilt for the same tunnel
    // would have the right name but another address.
    MenuBarTunnelRow* alphaRow = row(alpha);
    MenuBarTunnelRow* gammaRow = row(gamma);

    // Beta is added last but belongs in the middle, so the order of the rows now differs from the
    // order in which they were made.
    const UUID beta = addTunnel("Beta", appcore::testing::validText(2));
    ASSERT_EQ(rowNames(), (QStringList{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(row(alpha), alphaRow);
    EXPECT_EQ(row(gamma), gammaRow);
    row(alpha)->connectSwitch()->setFocus();
    appcore::testing::settle();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_TRUE(row(beta)->connectSwitch()->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    EXPECT_TRUE(row(gamma)->connectSwitch()->hasFocus());
    row(alpha)->connectSwitch()->setFocus();
    appcore::testing::settle();
    // From Alpha's switch, Tab visits the name and then the switch of each following row. A tab
    // order left as the rows were created would put Gamma before Beta.
    const std::vector<QWidget*> tabbed{row(beta)->nameButton(), row(beta)->connectSwitch(),
                                       row(gamma)->nameButton(), row(gamma)->connectSwitch()};
    for (QWidget* next : tabbed) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next);
    }

    run(store().deleteTunnel(beta));
    appcore::testing::settle();
    EXPECT_EQ(rowNames(), (QStringList{"Alpha", "Gamma"}));
    EXPECT_EQ(row(alpha), alphaRow);
    // Deleting a tunnel takes away its own row, while the rows for the others are the same objects
    // as before.
    EXPECT_EQ(row(beta), nullptr);
}

// A long list: 250 tunnels in five sections, and the keyboard's Down goes through them to the
// last, which the list scrolls into view.
TEST_F(MenuBarViewTest, TwoHundredFiftyTunnelsOpenAndScrollToTheirEnd) {
    for (int n = 1; n <= 250; ++n) {
        // Tunnels 1 to 50 have no group. Then 51 gives 50 / 50 = 1 and so Site 1, 101 gives Site
        // 2, and 250 gives 249 / 50 = 4 and so Site 4: five sections, four of them with a header.
        const std::optional<std::string> group =
            n > 50 ? std::optional<std::string>("Site " + std::to_string((n - 1) / 50)) : std::nullopt;
        // The number is padded to three digits, so sorting by name is also sorting by number and
        // Tunnel 250 comes last.
        addStoredTunnel(QString::asprintf("Tunnel %03d", n).toStdString(),
                        appcore::testing::validText(1 + n % 2), group);
    }
    MenuBarView& p = panel();
    ASSERT_EQ(rows().size(), 250u);
    EXPECT_EQ(groupHeaders().size(), 4u);
    EXPECT_EQ(summaryLabel()->text(), "Not connected");
    EXPECT_EQ(list()->height(), 420);
    EXPECT_TRUE(rows().front()->connectSwitch()->hasFocus());
    // From the first of 250 switches it takes 249 presses to reach the last, and the headers in
    // between must not cost a press.
    for (int i = 0; i < 249; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    MenuBarTunnelRow* last = rows().back();
    EXPECT_EQ(last->nameButton()->text(), "Tunnel 250");
    EXPECT_TRUE(last->connectSwitch()->hasFocus());
    // The row's corner in the viewport's coordinates: a top below zero or a bottom beyond the
    // viewport's height would mean that part of the row is scrolled out of sight.
    const QPoint inViewport = last->mapTo(list()->viewport(), QPoint(0, 0));
    EXPECT_GE(inViewport.y(), 0);
    EXPECT_LE(inViewport.y() + last->height(), list()->viewport()->height());
    testsupport::qt::saveScreenshotsInAppearances(&p, QStringLiteral("menubar-250-tunnels-end"));
}

TEST_F(MenuBarViewTest, ThirtyTunnelsScrollInAListOfAtMost420Pixels) {
    for (int i = 0; i < 30; ++i)
        addTunnel("Tunnel " + std::to_string(100 + i), appcore::testing::validText(1 + i % 2));
    MenuBarView& p = panel();
    EXPECT_EQ(rows().size(), 30u);
    EXPECT_EQ(p.width(), 340);
    EXPECT_EQ(list()->height(), 420);
    // The content has to be taller than the list's 420 pixels, or the checks after the key presses
    // would pass without any scrolling.
    EXPECT_GT(list()->widget()->height(), 420);
    // Moving the focus down the list keeps the focused row in view.
    for (int i = 0; i < 29; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    MenuBarTunnelRow* last = rows().back();
    EXPECT_TRUE(last->connectSwitch()->hasFocus());
    const QPoint inViewport = last->mapTo(list()->viewport(), QPoint(0, 0));
    EXPECT_GE(inViewport.y(), 0);
    EXPECT_LE(inViewport.y() + last->height(), list()->viewport()->height());

    // A short list: the panel is as tall as its rows.
    view.reset();
    // Copies all tunnels but the first into a vector of its own, because each deletion changes the
    // store's list while the loop runs.
    for (const backend::Tunnel& t :
         std::vector<backend::Tunnel>(store().tunnels().begin() + 1, store().tunnels().end()))
        run(store().deleteTunnel(t.id));
    appcore::testing::settle();
    // The old panel was reset, so list() builds a new one, which takes its height from the single
    // tunnel left.
    EXPECT_LT(list()->height(), 100);
}

}  // namespace
}  // namespace tulvo::menubar
