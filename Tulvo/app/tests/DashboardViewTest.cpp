// The dashboard, its sidebar and the detail pane, driven as a person would over the app model on
// the real backend, with the VPN service in memory and virtual time; and the app's windows as the
// app entry opens them.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <fstream>

#include "AppFixture.hpp"
#include "Tulvo/app/DashboardView.hpp"
#include "Tulvo/app/SidebarList.hpp"
#include "Tulvo/app/TulvoApp.hpp"
#include "Tulvo/app/TunnelDetailView.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/ActionMenu.hpp"
#include "Tulvo/components/EmptyState.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"
#include "Tulvo/graph/ThroughputGraph.hpp"
#include "Tulvo/menubar/SettingsWindow.hpp"

namespace tulvo::app {
namespace {

using tulvo::app::testing::AppFixture;
using tulvo::components::testing::spokenName;
using tulvo::testsupport::qt::saveScreenshot;

// Separators and hidden actions are left out and the order is kept, so a test can compare the
// result with the list a user would read.
QStringList actionTitles(const QMenu& menu) {
    QStringList titles;
    for (QAction* action : menu.actions())
        if (!action->isSeparator() && action->isVisible()) titles << action->text();
    return titles;
}

// The first match wins, and hidden items are searched too, unlike in actionTitles. A miss is
// recorded as a test failure and gives null.
QAction* actionTitled(const QMenu& menu, const QString& title) {
    for (QAction* action : menu.actions())
        if (action->text() == title) return action;
    ADD_FAILURE() << "no menu item " << title.toStdString();
    return nullptr;
}

// Needs a box that is open. The cast holds for the push buttons a message box makes from a text or
// a standard button, and the title must match the button's text exactly.
QPushButton* buttonTitled(QMessageBox* box, const QString& title) {
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) return static_cast<QPushButton*>(b);
    ADD_FAILURE() << "no button " << title.toStdString();
    return nullptr;
}

// The detail pane's parts, by the names the pane gives them.
template <class W>
W* partOf(const QObject* view, const char* name) {
    return tulvo::components::testing::namedChild<W>(view, QString::fromLatin1(name));
}
QAbstractButton* reconnectButton(const TunnelDetailView* detail) {
    return partOf<QAbstractButton>(detail, "reconnect");
}
QAbstractButton* editButton(const TunnelDetailView* detail) {
    return partOf<QAbstractButton>(detail, "edit");
}
QAbstractButton* diagnosticsButton(const TunnelDetailView* detail) {
    return partOf<QAbstractButton>(detail, "diagnostics");
}
components::ActionMenu* moreMenu(const TunnelDetailView* detail) {
    return partOf<components::ActionMenu>(detail, "more");
}
QLabel* nameLabel(const TunnelDetailView* detail) {
    return partOf<QLabel>(detail, "name");
}
StatusLine* statusLine(const TunnelDetailView* detail) {
    return partOf<StatusLine>(detail, "statusLine");
}
ConnectionSwitch* connectionSwitch(const TunnelDetailView* detail) {
    return partOf<ConnectionSwitch>(detail, "connectionSwitch");
}
QWidget* problemNotice(const TunnelDetailView* detail) {
    return partOf<QWidget>(detail, "problem");
}
QLabel* problemText(const TunnelDetailView* detail) {
    return partOf<QLabel>(detail, "problemText");
}
QAbstractButton* problemEditButton(const TunnelDetailView* detail) {
    return partOf<QAbstractButton>(detail, "problemEdit");
}
// The live figures and the graph exist only while the tunnel has them.
LiveStats* liveStats(const TunnelDetailView* detail) {
    // A plain findChild, since having none is a valid answer: it gives null, which the tests
    // accept before the tunnel connects.
    return detail->findChild<LiveStats*>(QStringLiteral("liveStats"));
}
graph::ThroughputGraph* throughputGraph(const TunnelDetailView* detail) {
    return detail->findChild<graph::ThroughputGraph*>(QStringLiteral("graph"));
}

// A window's action, by the name the window gives it.
QAction* settingsAction(const QWidget* window) {
    return tulvo::components::testing::namedChild<QAction>(window, QStringLiteral("settings"));
}

// Runs a real dashboard over the fixture's model. A test arranges tunnels, policy or service
// errors through app, calls open(), acts with clicks and keys, and then settles or waits before it
// looks. The helpers find widgets by object name each time they are called, so they follow a pane
// that has been replaced.
class DashboardViewTest : public ::testing::Test {
  protected:
    DashboardViewTest() {
        tulvo::testsupport::qt::ensureApplication(tulvo::testsupport::qt::widgetApplication());
    }
    void TearDown() override {
        // The window goes while the model it refers to is still alive, and the settling afterwards
        // lets work set off by its closing finish inside this test.
        window_.reset();
        app.settle();
    }

    // Tests may start the app early, to arrange policy before the window exists, and open() calls
    // this again. The flag keeps app.start() to one run, also when a test opens the window twice.
    void start() {
        if (started_) return;
        started_ = true;
        app.start();
    }
    // Shows a dashboard whose file dialogs, clock and networks belong to the test. The callbacks
    // read the fixture's members when they are called, so a test may change chosenFiles or
    // exportPath after opening. The reference is good until window_ is reset or replaced.
    DashboardView& open() {
        start();
        DashboardView::Options options;
        options.chooseImportFiles = [this](QWidget*) -> appcore::ImporterResult {
            // Counted even when the pick is cancelled, so a test can tell that the dialog was
            // asked for although nothing was imported.
            ++importerOpened;
            return chosenFiles;
        };
        // The pane takes its time from the fixture's virtual clock, so what it shows by age does
        // not depend on how fast the test runs.
        options.detail.now = [this] { return app.clock->now(); };
        // Reports no local networks, so the pane does not depend on the network of the machine
        // that runs the tests.
        options.detail.localNetworks = [] { return std::vector<IPCIDR>{}; };
        // When the option is left unset the pane opens the desktop's own save dialog. This is
        // decided here once, so desktopSaveDialog has to be set before open().
        if (!desktopSaveDialog)
            options.detail.chooseExportFile = [this](QWidget*, const QString& name,
                                                     std::function<void(std::optional<QString>)> chosen) {
                exportOffered = name;
                // The dialog answers on a later turn of the event loop, unless the test holds it open.
                if (holdExportDialog) {
                    // Keeps the pane's callback instead of answering it. The test calls it when
                    // the user is meant to have chosen, which may be after the pane has gone.
                    heldExport = std::move(chosen);
                } else {
                    // The path is copied when the pane asks, not when the timer fires, so
                    // exportPath must be set before Export is chosen. An empty one stands for a
                    // dialog closed without a choice.
                    QTimer::singleShot(0, [chosen = std::move(chosen), path = exportPath] { chosen(path); });
                }
            };
        window_ = std::make_unique<DashboardView>(app.model(), options);
        window_->show();
        app.settle();
        return *window_;
    }

    // The window's parts and the windows it presents, by the names the dashboard gives them.
    template <class W>
    W* part(const char* name) {
        // Looks inside the current window, so open() has to come first.
        return tulvo::components::testing::namedChild<W>(window_.get(), QString::fromLatin1(name));
    }
    SidebarList& sidebar() { return *part<SidebarList>("sidebar"); }
    // The sidebar's lines and the delegate that paints them, as the list view holds them.
    core::SidebarModel& sidebarModel() { return *qobject_cast<core::SidebarModel*>(sidebar().model()); }
    SidebarRowDelegate& rowDelegate() { return *qobject_cast<SidebarRowDelegate*>(sidebar().itemDelegate()); }
    // The row the sidebar shows selected.
    std::optional<int> selectedRow() {
        // The first selected index is taken as the row, and no selection gives nothing instead of
        // row 0, which is a header.
        const QModelIndexList rows = sidebar().selectionModel()->selectedIndexes();
        return rows.isEmpty() ? std::nullopt : std::optional<int>(rows.front().row());
    }
    QWidget* addTunnelBar() { return part<QWidget>("addTunnelBar"); }
    components::ActionMenu* addTunnelMenu() { return part<components::ActionMenu>("addTunnel"); }
    components::EmptyTunnelsView* emptyState() { return part<components::EmptyTunnelsView>("emptyState"); }
    QPushButton* tryAgainButton() { return part<QPushButton>("tryAgain"); }
    // The alert of an import's outcome, while it is presented.
    QMessageBox* importAlert() {
        // Gives null while no such window is presented, so tests use it both to find the alert and
        // to show that there is none. The editor and the other two dialogs are found the same way.
        return tulvo::components::testing::openWindow<QMessageBox>(window_.get(), "importAlert");
    }
    QMenu* appMenu() { return part<QMenu>("appMenu"); }
    QMenu* fileMenu() { return part<QMenu>("fileMenu"); }
    // The pane of the selected tunnel, while it shows.
    TunnelDetailView* detailView() {
        // A quiet lookup that gives null when no tunnel is shown. Tests call it again after steps
        // that may have replaced the pane.
        return window_->findChild<TunnelDetailView*>(QStringLiteral("tunnelDetail"));
    }
    // The pane the detail column shows.
    core::DetailPane shownPane() {
        // Goes by the object name of the stack's current widget, so it reports what the user sees
        // and not what the model asked for.
        static const std::pair<const char*, core::DetailPane> panes[] = {
            {"tunnelDetail", core::DetailPane::tunnel},
            {"emptyState", core::DetailPane::empty},
            {"loadError", core::DetailPane::loadError},
        };
        const QWidget* shown = part<QStackedWidget>("detailColumn")->currentWidget();
        for (const auto& [name, pane] : panes)
            if (shown != nullptr && shown->objectName() == QLatin1String(name)) return pane;
        // The return value needs some pane, so empty is given back. The recorded failure keeps a
        // test that expects the empty pane from passing by accident.
        ADD_FAILURE() << "the detail column shows no known pane";
        return core::DetailPane::empty;
    }
    // Whether the window shows the outline of files dragged over it.
    bool dropTargeted() { return part<QWidget>("dropOutline")->isVisible(); }
    TunnelEditorView* editor() {
        return tulvo::components::testing::openWindow<TunnelEditorView>(window_.get(), "editor");
    }
    QMessageBox* deleteConfirmation() {
        return tulvo::components::testing::openWindow<QMessageBox>(window_.get(), "deleteConfirmation");
    }
    QMessageBox* errorAlert() {
        return tulvo::components::testing::openWindow<QMessageBox>(window_.get(), "errorAlert");
    }

    int rowOf(const UUID& id) {
        const auto row = sidebarModel().rowOf(id);
        // Throws because an ASSERT cannot be used in a function that returns a value. The test
        // framework reports the exception as a failure of the running test.
        if (!row) throw std::runtime_error("the tunnel has no row");
        return *row;
    }
    void clickRow(const UUID& id) {
        // Item views take mouse events on their viewport, and visualRect is in the viewport's
        // coordinates, so both belong together. Nothing scrolls here: the row must already be in
        // view.
        const QRect rect = sidebar().visualRect(sidebarModel().index(rowOf(id)));
        QTest::mouseClick(sidebar().viewport(), Qt::LeftButton, {}, rect.center());
        app.settle();
    }
    // Right-clicks the row and picks the item from the menu that opens; the menu's titles.
    QStringList rightClickRow(const UUID& id, const QString& pick = QString()) {
        QStringList titles;
        // Queued before the event is sent, because an open menu can hold sendEvent in an event
        // loop of its own. The callback then runs inside that loop, reads the titles and closes
        // the menu, which lets the call return.
        QTimer::singleShot(0, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            // If no menu opened, the titles stay empty and the caller's comparison fails.
            if (!menu) return;
            titles = actionTitles(*menu);
            // An empty pick just lists the menu and chooses nothing.
            if (QAction* chosen = pick.isEmpty() ? nullptr : actionTitled(*menu, pick)) {
                chosen->trigger();
            }
            // Triggering an action from code does not close the menu it stands in, so it is closed
            // by hand.
            menu->close();
        });
        const QRect rect = sidebar().visualRect(sidebarModel().index(rowOf(id)));
        // The event carries the point twice: in viewport coordinates to find the row, and in
        // screen coordinates for where a menu opens.
        QContextMenuEvent event(QContextMenuEvent::Mouse, rect.center(),
                                sidebar().viewport()->mapToGlobal(rect.center()));
        QApplication::sendEvent(sidebar().viewport(), &event);
        app.settle();
        return titles;
    }
    // Sends the enter and the drop straight to the window and returns whether the drop was
    // accepted. Qt would hold back a drop after a refused enter, but here it arrives regardless,
    // so the window's drop handling is tested by itself.
    bool drop(const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = window_->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(window_.get(), &enter);
        // Read between the two events, because the outline goes away with the drop.
        dropHighlighted = dropTargeted();
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(window_.get(), &dropped);
        app.settle();
        return dropped.isAccepted();
    }
    QString writeFile(const QString& name, const std::string& text) {
        const QString path = files.filePath(name);
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before anyone gets the path. A second call with the same name overwrites the
        // file.
        std::ofstream(path.toStdString()) << text;
        return path;
    }

    // Declared before window_, so it is destroyed after it: the dashboard refers to this fixture's
    // model.
    AppFixture app;
    QTemporaryDir files;
    std::unique_ptr<DashboardView> window_;
    // What the import dialog answers next. The default error acts as a cancelled pick, so a test
    // that does not set files imports nothing.
    appcore::ImporterResult chosenFiles = appcore::ImporterError{};
    int importerOpened = 0;
    std::optional<QString> exportPath;
    // The file name the pane last proposed for an export.
    QString exportOffered;
    // Read each time the pane asks for a file, so it may be set after open().
    bool holdExportDialog = false;
    bool desktopSaveDialog = false;
    // The unanswered callback of a held dialog. It is empty until an export has asked, so testing
    // it shows that the dialog was opened.
    std::function<void(std::optional<QString>)> heldExport;
    // Whether the outline showed during the last drop(), which is over by the time a test can
    // look.
    bool dropHighlighted = false;

  private:
    bool started_ = false;
};

// MARK: - The empty state and the menus that add tunnels

TEST_F(DashboardViewTest, WithoutTunnelsTheEmptyStateOffersImportAndShowsTheNoticeInline) {
    // No tunnel was added first, which is what brings the empty state.
    open();
    EXPECT_EQ(shownPane(), core::DetailPane::empty);
    EXPECT_FALSE(addTunnelBar()->isVisible());
    EXPECT_EQ(window_->windowTitle(), "Tulvo");
    components::EmptyTunnelsView* empty = emptyState();
    QPushButton* importButton = partOf<QPushButton>(empty, "importTunnel");
    ASSERT_TRUE(importButton->isVisible());
    EXPECT_EQ(importButton->text(), "Import Tunnel…");
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-empty");

    importButton->click();
    EXPECT_EQ(importerOpened, 1);
    EXPECT_EQ(app.model().importer().notice(), std::nullopt) << "a cancelled pick says nothing";

    // A paste of what is no configuration: the notice shows in the empty state, not as an alert.
    app.clipboard->contents = "hello";
    // Sent to the window and not to a button, so it is the menu's shortcut that does the pasting.
    QTest::keySequence(window_.get(), QKeySequence(QStringLiteral("Ctrl+Shift+V")));
    app.settle();
    ASSERT_TRUE(app.model().importer().notice().has_value());
    auto* importError = partOf<components::NoticeBlock>(empty, "importError");
    EXPECT_TRUE(importError->isVisible());
    EXPECT_EQ(partOf<QLabel>(importError, "title")->text().toStdString(),
              app.model().importer().notice()->title);
    EXPECT_EQ(importAlert(), nullptr);
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-empty-notice");

    // A file that holds no configuration: the import button announces the file import's problem,
    // which a clipboard notice never is.
    EXPECT_EQ(components::accessibilityError(importButton), std::nullopt);
    chosenFiles = std::vector<QUrl>{QUrl::fromLocalFile(writeFile("notes.conf", "just some notes\n"))};
    importButton->click();
    // The clipboard's notice from the paste is still standing here, so waiting for just any notice
    // would succeed at once. The condition asks for one that did not come from the clipboard.
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil(
        [&] { return app.model().importer().notice() && !app.model().importer().notice()->fromClipboard; },
        tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    app.settle();
    const auto& notice = *app.model().importer().notice();
    // The spoken error is the title alone when there is no message, and otherwise the title and
    // the message on two lines.
    EXPECT_EQ(
        components::accessibilityError(importButton),
        QString::fromStdString(notice.message.empty() ? notice.title : notice.title + "\n" + notice.message));
    EXPECT_EQ(importAlert(), nullptr);

    partOf<QAbstractButton>(empty, "newEmptyTunnel")->click();
    app.settle();
    ASSERT_NE(editor(), nullptr);
    EXPECT_TRUE(editor()->isVisible());
    // Either kind of modality will do: what matters is that the dashboard cannot be used behind
    // the editor.
    EXPECT_TRUE(editor()->isModal() || editor()->windowModality() == Qt::WindowModal);
}

TEST_F(DashboardViewTest, TheAddTunnelMenuImportsPastesAndCreates) {
    // The bar is hidden while there are no tunnels, so one has to exist before the menu can be
    // reached.
    const UUID first = app.addTunnel("Home");
    open();
    ASSERT_TRUE(addTunnelBar()->isVisible());
    components::ActionMenu* add = addTunnelMenu();
    EXPECT_EQ(add->text(), "Add Tunnel");
    // Set before the click, which may not return until the menu closes. A failed ASSERT inside the
    // callback leaves the callback and not the whole test.
    QTimer::singleShot(0, [&] {
        QMenu* menu = add->menu();
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(actionTitles(*menu),
                  (QStringList{"Import from File…", "Paste from Clipboard", "New Empty Tunnel"}));
        menu->close();
    });
    QTest::mouseClick(add, Qt::LeftButton);
    app.settle();

    // A file chosen in the dialog is imported and selected.
    chosenFiles = std::vector<QUrl>{QUrl::fromLocalFile(writeFile("work.conf", AppFixture::cleanText(2)))};
    QTimer::singleShot(0, [&] {
        if (QMenu* menu = add->menu()) actionTitled(*menu, "Import from File…")->trigger();
    });
    add->showMenu();
    // The import finishes on later turns of the event loop, so its result is waited for and not
    // read straight away.
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return app.store().tunnels().size() == 2; },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    app.settle();
    ASSERT_TRUE(app.model().selection().has_value());
    EXPECT_NE(*app.model().selection(), first);
    // The tunnel takes its name from the file without the extension: work.conf becomes work.
    EXPECT_EQ(app.store().tunnel(*app.model().selection())->name, "work");
    // The model's selection and the highlighted row are held separately, so both are checked.
    EXPECT_EQ(selectedRow(), rowOf(*app.model().selection()));
}

// MARK: - Selection and the keyboard

// A long list: 250 tunnels in five sections open in the sidebar, and the keyboard's End selects
// the last of them and scrolls it into view.
TEST_F(DashboardViewTest, TwoHundredFiftyTunnelsOpenAndScrollToTheirEnd) {
    UUID last;
    for (int n = 1; n <= 250; ++n) {
        // Tunnels 1 to 50 have no group. After that the integer division makes blocks of fifty: 51
        // gives 50 / 50 = 1 and 100 gives 99 / 50 = 1, so both are in Site 1, while 250 gives 249
        // / 50 = 4. That is four sites and the unnamed section.
        const std::optional<std::string> group =
            n > 50 ? std::optional<std::string>("Site " + std::to_string((n - 1) / 50)) : std::nullopt;
        // The zero padding makes the order by name the same as the order of adding, so the tunnel
        // kept in last is the last row by either. Two configurations alternate between the
        // tunnels.
        last = app.addStoredTunnel(QString::asprintf("Tunnel %03d", n).toStdString(),
                                   AppFixture::cleanText(1 + n % 2), group);
    }
    open();
    // 250 tunnels and 5 headers.
    EXPECT_EQ(sidebarModel().rowCount(), 255);  // five headers
    // The list must have the keyboard before End is pressed.
    sidebar().setFocus();
    QTest::keyClick(&sidebar(), Qt::Key_End);
    app.settle();
    EXPECT_EQ(app.model().selection(), last);
    ASSERT_NE(detailView(), nullptr);
    EXPECT_EQ(nameLabel(detailView())->text(), "Tunnel 250");
    const QRect row = sidebar().visualRect(sidebarModel().index(rowOf(last)));
    // The whole row has to lie inside the viewport, so one that is cut off at the bottom edge
    // fails.
    EXPECT_TRUE(sidebar().viewport()->rect().contains(row));
    tulvo::testsupport::qt::saveScreenshotsInAppearances(window_.get(), "dashboard-250-tunnels-end");
}

TEST_F(DashboardViewTest, TheFirstTunnelIsSelectedAndClicksAndArrowKeysMoveTheSelection) {
    const UUID a = app.addTunnel("Alpha");
    // The group puts a header between the two: the rows are header, Alpha, header, Bravo. One
    // arrow key therefore has to pass over a row that cannot be selected.
    const UUID b = app.addTunnel("Bravo", AppFixture::cleanText(2), "Work");
    open();
    // Nothing was clicked yet: opening alone selects the first tunnel.
    EXPECT_EQ(app.model().selection(), a);
    EXPECT_EQ(shownPane(), core::DetailPane::tunnel);
    EXPECT_EQ(nameLabel(detailView())->text(), "Alpha");
    EXPECT_TRUE(sidebar().hasFocus()) << "the keyboard starts in the list";

    clickRow(b);
    EXPECT_EQ(app.model().selection(), b);
    EXPECT_EQ(nameLabel(detailView())->text(), "Bravo");

    // Up from Bravo passes its group's header and lands on Alpha.
    QTest::keyClick(&sidebar(), Qt::Key_Up);
    app.settle();
    EXPECT_EQ(app.model().selection(), a);
    QTest::keyClick(&sidebar(), Qt::Key_Down);
    app.settle();
    // Down passes the same header the other way.
    EXPECT_EQ(app.model().selection(), b);

    EXPECT_EQ(spokenName(&sidebar()), "Tunnels");
    EXPECT_EQ(sidebarModel().index(rowOf(a)).data(Qt::AccessibleTextRole).toString(), "Alpha, Off");
}

TEST_F(DashboardViewTest, DeleteAsksFirstThenMovesTheSelectionAndAFailureShowsOneAlert) {
    const UUID a = app.addTunnel("Alpha");
    const UUID b = app.addTunnel("Bravo", AppFixture::cleanText(2));
    open();
    clickRow(a);
    // Delete is a key of the list, so the list needs the focus when it is pressed.
    sidebar().setFocus();
    QTest::keyClick(&sidebar(), Qt::Key_Delete);
    // The question is there as soon as keyClick returns, so asking does not block the caller, and
    // the deletion has to continue from the button's click.
    QMessageBox* confirm = deleteConfirmation();
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), "Delete “Alpha”?");
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-delete-confirmation");
    // Cancel keeps it.
    buttonTitled(confirm, "Cancel")->click();
    app.settle();
    // Cancelling leaves the tunnel in the store, and the next press of Delete asks again.
    EXPECT_EQ(app.store().tunnels().size(), 2u);

    QTest::keyClick(&sidebar(), Qt::Key_Delete);
    buttonTitled(deleteConfirmation(), "Delete Tunnel")->click();
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return app.store().tunnels().size() == 1; },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    // The selected tunnel went, so the selection moves to the one that remains.
    EXPECT_EQ(app.model().selection(), b);

    // The system refuses the next removal: one alert with the store's sentence and "OK".
    app.service->removeError = backend::SystemError("tulvo-netd", 1, "The system said no.");
    // Goes to the dashboard directly instead of through the key, and still has to bring the same
    // question first.
    window_->requestDelete(*app.store().tunnel(b));
    buttonTitled(deleteConfirmation(), "Delete Tunnel")->click();
    // The refusal comes back after the click has returned, so the alert is waited for.
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return errorAlert() != nullptr; },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    QMessageBox* alert = errorAlert();
    EXPECT_FALSE(alert->text().isEmpty());
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons()[0]->text(), "OK");
    // A refused removal leaves the tunnel listed.
    EXPECT_EQ(app.store().tunnels().size(), 1u);
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-error-alert");
    alert->buttons()[0]->click();
    app.settle();
    EXPECT_EQ(errorAlert(), nullptr) << "OK closes the alert";

    // Deleting the last one clears the selection and brings the empty state.
    app.service->removeError.reset();
    // The service's error was cleared just above: while it was set, this deletion would be refused
    // like the last.
    window_->requestDelete(*app.store().tunnel(b));
    buttonTitled(deleteConfirmation(), "Delete Tunnel")->click();
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return app.store().tunnels().empty(); },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    EXPECT_EQ(app.model().selection(), std::nullopt);
    EXPECT_EQ(shownPane(), core::DetailPane::empty);
}

// MARK: - The switch, the live figures and the graph

TEST_F(DashboardViewTest, TheSwitchConnectsAndThePaneShowsTheLiveFiguresAndGraph) {
    const UUID id = app.addTunnel("Office");
    open();
    TunnelDetailView* detail = detailView();
    ConnectionSwitch* toggle = connectionSwitch(detail);
    ASSERT_TRUE(toggle->isVisible());
    EXPECT_EQ(spokenName(toggle), "Connect Office");
    EXPECT_FALSE(toggle->isChecked());
    // There is nothing to reconnect while the tunnel is off. The button is disabled, and becomes
    // enabled once connected, further down.
    EXPECT_FALSE(reconnectButton(detail)->isEnabled());
    // Both count as not showing: the figures may not have been made yet, or may be there but
    // hidden.
    EXPECT_TRUE(liveStats(detail) == nullptr || !liveStats(detail)->isVisible());
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-off");

    QTest::mouseClick(toggle, Qt::LeftButton);
    // The in-memory service records each start, so this shows that the click reached the service
    // and did not just move the switch.
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return !app.service->starts.empty(); },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()))
        << "the switch started nothing";
    app.settle();
    EXPECT_TRUE(toggle->isChecked()) << "a connecting tunnel shows the switch on";

    // The service has so far been asked to start. This brings the tunnel to connected, and the
    // polls after it supply the samples the figures and the graph are made from.
    app.connect(id);
    for (int i = 0; i < 40; ++i) app.pollOnce();
    detail = detailView();
    // At least 5 samples are asked for and not 40, so the test does not fix how many polls make a
    // sample.
    EXPECT_GE(app.store().live(id)->samples().size(), 5u);
    EXPECT_TRUE(reconnectButton(detail)->isEnabled());
    ASSERT_NE(liveStats(detail), nullptr);
    EXPECT_TRUE(liveStats(detail)->isVisible());
    ASSERT_NE(throughputGraph(detail), nullptr);
    EXPECT_TRUE(throughputGraph(detail)->isVisible());
    // The pane shows the backend's own status text, so the expected value is taken from the store
    // and not spelled out.
    EXPECT_EQ(statusLine(detail)->text().toStdString(), app.store().tunnel(id)->statusText());
    EXPECT_NE(rowDelegate().sparkline(id), nullptr) << "the row shows its live graph";
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-connected");
    // The appearance is shared by the whole process, so it is set back to the default at the end
    // of the picture checks. Otherwise the tests that follow would run dark.
    components::AppearanceSource::instance().setCurrent(
        components::core::Appearance{components::core::ColorScheme::dark});
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-connected-dark");
    {
        // The row's live graph is drawn inside its row's right end, and nowhere in the header above,
        // as the window shows it.
        const QImage shown = window_->grab().toImage();
        // Counts the pixels in the right end of a row that differ from the row's background. With
        // R as the row's right edge, the strip runs from R - 60 to R - 5, and leaves out 2 pixels
        // at the top and bottom to stay clear of the neighbouring rows.
        auto inks = [&](QRect area) {
            // visualRect is in viewport coordinates and the picture is of the window, so the area
            // is moved first. Widget coordinates are then used as picture pixels, which holds at a
            // device pixel ratio of 1.
            area.translate(sidebar().viewport()->mapTo(window_.get(), QPoint(0, 0)));
            area = QRect(area.right() - 60, area.top() + 2, 56, area.height() - 4);
            // The background is taken from the same row, 2 pixels to the right of the strip, so a
            // selected row is measured against its highlight and not against the list's plain
            // colour.
            const QRgb ground = shown.pixel(area.right() + 2, area.top());
            int marked = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) marked += shown.pixel(x, y) != ground;
            return marked;
        };
        const auto& lines = sidebarModel();
        EXPECT_EQ(inks(sidebar().visualRect(lines.index(0))), 0) << "the header row has marks";
        // More than 20 pixels are asked for, so a few stray ones do not pass as a graph.
        EXPECT_GT(inks(sidebar().visualRect(lines.index(rowOf(id)))), 20) << "the tunnel's row has no graph";
    }
    components::AppearanceSource::instance().setCurrent(components::core::Appearance{});

    // The sidebar's menu now offers Disconnect, which stops the tunnel.
    const std::size_t stopped = app.service->stops.size();
    EXPECT_EQ(rightClickRow(id, "Disconnect"), (QStringList{"Disconnect", "Edit…"}));
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return app.service->stops.size() == stopped + 1; },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()))
        << app.service->stops.size() << " " << static_cast<int>(app.store().tunnel(id)->state);
}

TEST_F(DashboardViewTest, AFailingTunnelShowsItsErrorAndTheProblemNoticeOpensTheEditor) {
    const UUID id = app.addTunnel("Broken", AppFixture::textWithError());
    open();
    TunnelDetailView* detail = detailView();
    // The notice is there before anything was tried, since it is the configuration itself that has
    // the problem.
    ASSERT_TRUE(problemNotice(detail)->isVisible());
    EXPECT_FALSE(problemText(detail)->text().isEmpty());
    // Makes the next start fail in the service. The tunnel keeps the failure as its last error,
    // which is what the wait below looks for.
    app.service->startError = backend::SystemError("tulvo-netd", 1, "No route to the peer.");
    connectionSwitch(detail)->click();
    ASSERT_TRUE(
        tulvo::testsupport::qt::waitUntil([&] { return app.store().tunnel(id)->lastError.has_value(); },
                                          tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    app.settle();
    // The stored error takes the place of the usual status text, with the same wording as in the
    // store.
    EXPECT_EQ(statusLine(detailView())->text().toStdString(), *app.store().tunnel(id)->lastError);
    EXPECT_EQ(errorAlert(), nullptr) << "a failed connect is the status line's, not an alert";
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-failing");

    problemEditButton(detailView())->click();
    app.settle();
    ASSERT_NE(editor(), nullptr);
    // The request names the tunnel, so the notice opens this configuration and not a new one.
    EXPECT_EQ(app.model().editorRequest()->tunnelID, id);
}

// MARK: - The More menu and the editor

// Picks an item of the detail pane's More menu as a person would: open it, choose.
void chooseFromMore(TunnelDetailView* detail, const QString& title) {
    // Set before the click, since the open menu may hold the click in an event loop of its own
    // until the callback has chosen.
    QTimer::singleShot(0, [detail, title] {
        // The item may remove the pane, and its menu with it.
        QPointer<QMenu> menu = moreMenu(detail)->menu();
        if (!menu) return;
        if (QAction* item = actionTitled(*menu, title)) {
            // Clicks at the item's place in the menu instead of triggering the action, so the menu
            // handles the pick and closes as it would for a person.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
        }
        // Checked again, because the chosen item may have removed the menu: the pointer is null in
        // that case.
        if (menu) menu->close();
    });
    QTest::mouseClick(moreMenu(detail), Qt::LeftButton);
}

TEST_F(DashboardViewTest, DuplicateSelectsTheCopyAndExportWritesThePrivateFileOrSaysWhyNot) {
    const UUID id = app.addTunnel("Office");
    open();
    chooseFromMore(detailView(), "Duplicate");
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return app.store().tunnels().size() == 2; },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    app.settle();
    // An ASSERT, since the checks that follow are about the copy and mean nothing if the original
    // is still selected.
    ASSERT_NE(app.model().selection(), id);
    EXPECT_EQ(detailView()->tunnel().id, app.model().selection());
    EXPECT_NE(detailView()->tunnel().name, "Office");

    // Back to the original, because exporting acts on the tunnel whose pane is shown.
    clickRow(id);
    exportPath = files.filePath("Office.conf");
    chooseFromMore(detailView(), "Export…");
    app.settle();
    // The proposed name is the tunnel's name with .conf added.
    EXPECT_EQ(exportOffered, "Office.conf");
    QFile exported(*exportPath);
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    // The file holds the stored configuration unchanged, byte for byte.
    EXPECT_EQ(exported.readAll().toStdString(), app.store().tunnel(id)->wgQuick);
    // Picks out the read bits for the group and for others, and neither may be set: a file with
    // mode 600 passes, one with 644 does not.
    EXPECT_EQ(exported.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0)
        << "the private key stays the user's";
    EXPECT_EQ(errorAlert(), nullptr);

    // The folder does not exist, so the file cannot be opened for writing and the export has to
    // report it.
    exportPath = files.filePath("missing/folder/Office.conf");
    chooseFromMore(detailView(), "Export…");
    app.settle();
    ASSERT_NE(errorAlert(), nullptr);
    EXPECT_EQ(errorAlert()->text(), "Couldn’t export the tunnel. Choose a different location and try again.");
}

TEST_F(DashboardViewTest, TheToolbarsSymbolsTakeTheTextColoursOfTheirAppearance) {
    const UUID id = app.addTunnel("Office");
    for (const components::core::Appearance appearance :
         {components::core::Appearance{},
          components::core::Appearance{components::core::ColorScheme::dark}}) {
        SCOPED_TRACE(appearance.isDark() ? "dark" : "light");
        // Set before open(), so the window and its icons are built under this appearance. Each
        // pass makes a window of its own.
        components::AppearanceSource::instance().setCurrent(appearance);
        open();
        TunnelDetailView* detail = detailView();
        const QPalette palette = reconnectButton(detail)->palette();
        // Not connected: Reconnect shows, disabled, in the disabled text colour.
        ASSERT_TRUE(reconnectButton(detail)->isVisible());
        // An ASSERT, because the colour check below is about the disabled look and would compare
        // the wrong colours on an enabled button.
        ASSERT_FALSE(reconnectButton(detail)->isEnabled());
        const tulvo::components::testing::SymbolPixels disabled =
            tulvo::components::testing::symbolPixels(reconnectButton(detail));
        // Compared as colour names such as #rrggbb, which also makes a failure readable.
        EXPECT_EQ(disabled.strongest.name().toStdString(),
                  palette.color(QPalette::Disabled, QPalette::ButtonText).name().toStdString());
        // A disabled symbol must still stand out from its background, but is held to less than the
        // 4.5 asked of the buttons in use.
        EXPECT_GE(disabled.contrast, 1.5);
        for (QAbstractButton* button : {editButton(detail), diagnosticsButton(detail)}) {
            // A button that is not shown has no symbol to measure.
            if (!button->isVisible()) continue;
            const tulvo::components::testing::SymbolPixels symbol =
                tulvo::components::testing::symbolPixels(button);
            EXPECT_GE(symbol.contrast, 4.5)
                << button->accessibleName().toStdString() << ": " << symbol.strongest.name().toStdString()
                << " on " << symbol.background.name().toStdString();
        }
        app.connect(id);
        app.settle();
        // The button is the one fetched before connecting, so the pane has to stay the same
        // through the change of state.
        ASSERT_TRUE(reconnectButton(detail)->isEnabled());
        const tulvo::components::testing::SymbolPixels enabled =
            tulvo::components::testing::symbolPixels(reconnectButton(detail));
        EXPECT_GE(enabled.contrast, 4.5)
            << enabled.strongest.name().toStdString() << " on " << enabled.background.name().toStdString();
        testsupport::qt::saveScreenshot(
            window_.get(), appearance.isDark() ? "dashboard-toolbar-dark" : "dashboard-toolbar-light");
        // Back to disconnected, so the next pass starts with Reconnect disabled again.
        app.report(id, backend::VPNStatus::disconnected);
        app.settle();
        // Closes the window before the appearance changes, so the next one starts fresh.
        window_.reset();
    }
    // Puts the shared appearance back for the tests that follow.
    components::AppearanceSource::instance().setCurrent(components::core::Appearance{});
}

TEST_F(DashboardViewTest, AnExportOutlivesItsPaneWhenTheTunnelGoesWhileTheDialogIsOpen) {
    const UUID id = app.addTunnel("Office");
    // Copied now, because the tunnel is gone from the store by the time the file is compared.
    const std::string text = app.store().tunnel(id)->wgQuick;
    open();
    // Becomes null when the pane is destroyed, which is how the test sees that it went.
    QPointer<TunnelDetailView> pane = detailView();
    ASSERT_TRUE(pane);
    // Leaves the dialog open: the pane's callback is kept in heldExport until the test calls it.
    holdExportDialog = true;
    chooseFromMore(pane, "Export…");
    app.settle();
    ASSERT_TRUE(heldExport) << "no dialog opened";
    // Removed elsewhere (the control socket) while the user picks a place: the pane goes.
    app.run(app.store().deleteTunnel(id));
    // The pane may be destroyed on a later turn of the event loop, so this waits for it.
    EXPECT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return !pane; }, tulvo::testsupport::qt::waitDeadline,
                                                  app.clock.get()))
        << "the pane stayed";
    EXPECT_EQ(app.store().tunnel(id), std::nullopt);
    // The user picks a place: the export finishes with the text the tunnel had when it began.
    exportPath = files.filePath("Office.conf");
    // Runs after both the pane and the tunnel have gone, so the callback has to carry the text
    // with it and may use neither.
    heldExport(exportPath);
    app.settle();
    QFile exported(*exportPath);
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    EXPECT_EQ(exported.readAll().toStdString(), text);
    EXPECT_EQ(errorAlert(), nullptr);
}

TEST_F(DashboardViewTest, TheDesktopsSaveDialogProposesTheFileNameAndOutlivesThePane) {
    const UUID id = app.addTunnel("Office");
    const std::string text = app.store().tunnel(id)->wgQuick;
    // Set before open(), which reads it once and then leaves the pane to its own dialog.
    desktopSaveDialog = true;
    open();
    QPointer<TunnelDetailView> pane = detailView();
    chooseFromMore(pane, "Export…");
    app.settle();
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil(
        [&] {
            // Searched among the application's top-level windows, since the dialog must not depend
            // on the pane that asked for it. It has to be visible to count.
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QFileDialog*>(widget); d && d->isVisible()) dialog = d;
            return dialog != nullptr;
        },
        tulvo::testsupport::qt::waitDeadline, app.clock.get()))
        << "no save dialog";
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    // This is the name Qt's own file dialog gives its name field. A native dialog of the platform
    // would have no such child.
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), QStringLiteral("Office.conf"));
    EXPECT_TRUE(dialog->isModal());

    app.run(app.store().deleteTunnel(id));
    EXPECT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return !pane; }, tulvo::testsupport::qt::waitDeadline,
                                                  app.clock.get()))
        << "the pane stayed";
    // An ASSERT, because the steps below type into the dialog.
    ASSERT_TRUE(dialog->isVisible()) << "the dialog went with the pane";
    const QString target = files.filePath(QStringLiteral("Office.conf"));
    // A full path, so it does not matter which folder the dialog shows.
    name->setText(target);
    QTest::keyClick(name, Qt::Key_Return);
    app.settle();
    QFile exported(target);
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly)) << "nothing written";
    EXPECT_EQ(exported.readAll().toStdString(), text);
}

TEST_F(DashboardViewTest, TheEditorHidesTheWindowBehindItFromAssistiveTechnologiesUntilItCloses) {
    const UUID id = app.addTunnel("Office");
    open();
    editButton(detailView())->click();
    app.settle();
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(app.model().editorRequest()->tunnelID, id);
    // The content of the window is hidden and not the editor in front of it, so a screen reader is
    // left with just the editor.
    EXPECT_TRUE(components::isAccessibilityHidden(window_->centralWidget()));
    EXPECT_FALSE(components::isAccessibilityHidden(editor()));
    testsupport::qt::saveScreenshot(editor(), "dashboard-editor-sheet");
    QTest::keyClick(editor(), Qt::Key_Escape);
    app.settle();
    // Escape has to clear the request in the model too, not just close the window.
    EXPECT_EQ(app.model().editorRequest(), std::nullopt);
    EXPECT_FALSE(components::isAccessibilityHidden(window_->centralWidget()));

    // A request made while the window was closed shows as soon as it opens.
    window_.reset();
    // Asked for while no window exists, so the new dashboard has to look at a request that already
    // stands and not just wait for the next change.
    app.model().newTunnel();
    window_ = std::make_unique<DashboardView>(app.model());
    window_->show();
    app.settle();
    ASSERT_NE(editor(), nullptr);
    EXPECT_TRUE(editor()->isVisible());
}

// MARK: - Context menus

TEST_F(DashboardViewTest, ARowsMenuFollowsPolicyAndOrigin) {
    // Started here, ahead of the tunnels. open() finds the flag set and does not start the app
    // again.
    start();
    const UUID own = app.addTunnel("Own");
    const UUID profile = app.addProfileTunnel("Profile", AppFixture::cleanText(2));
    open();
    // A tunnel from a profile can be toggled but not edited, even while the computer is unmanaged.
    EXPECT_EQ(rightClickRow(profile), (QStringList{"Connect"}));
    EXPECT_EQ(rightClickRow(own, "Edit…"), (QStringList{"Connect", "Edit…"}));
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(app.model().editorRequest()->tunnelID, own);
    // Ends the editor as cancelling would, which also has to take back the request.
    editor()->reject();
    app.settle();
    EXPECT_EQ(app.model().editorRequest(), std::nullopt);

    // A managed computer lists only the profiles' tunnels.
    app.manage(false);
    EXPECT_FALSE(sidebarModel().rowOf(own).has_value());
    // The menu is asked for directly, without a right click, so an empty one can be examined
    // without opening. With false the user may not toggle and nothing is left to offer; with true
    // Connect returns.
    EXPECT_TRUE(sidebar().contextMenuFor(rowOf(profile))->isEmpty());
    app.manage(true);
    EXPECT_EQ(actionTitles(*sidebar().contextMenuFor(rowOf(profile))), (QStringList{"Connect"}));
}

// MARK: - Keyboard habits of the desktop

TEST_F(DashboardViewTest, AltAndTheUnderlinedLetterOpensEachMenu) {
    app.addTunnel("Office");
    open();
    // The ampersand marks the underlined letter, which gives the keys used below: Alt+T and Alt+F.
    EXPECT_EQ(appMenu()->title().toStdString(), "&Tulvo");
    EXPECT_EQ(fileMenu()->title().toStdString(), "&File");
    window_->activateWindow();
    // Menu shortcuts go to the active window, so the keys would do nothing before the window has
    // become active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    for (const auto& [key, menu] : {std::pair{Qt::Key_T, appMenu()}, std::pair{Qt::Key_F, fileMenu()}}) {
        QTest::keyClick(window_.get(), key, Qt::AltModifier);
        EXPECT_TRUE(
            tulvo::testsupport::qt::waitUntil([&] { return QApplication::activePopupWidget() == menu; },
                                              tulvo::testsupport::qt::waitDeadline, app.clock.get()))
            << menu->title().toStdString() << " did not open";
        // An open menu takes the keyboard, so it is closed before the next one's key is pressed.
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        app.settle();
    }
}

// MARK: - A managed computer

TEST_F(DashboardViewTest, OnAManagedComputerNothingIsAddedDroppedOrDeleted) {
    start();
    app.addProfileTunnel("Assigned");
    app.manage(false);
    open();
    ASSERT_EQ(shownPane(), core::DetailPane::tunnel);
    EXPECT_FALSE(addTunnelBar()->isVisible());
    // The whole menu goes, and not just its items, so the menu bar has no empty menu.
    EXPECT_FALSE(fileMenu()->menuAction()->isVisible());
    EXPECT_FALSE(connectionSwitch(detailView())->isVisible());
    // Looking at a tunnel's diagnostics changes nothing, so it stays available where the switch
    // does not.
    EXPECT_TRUE(diagnosticsButton(detailView())->isVisible());
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-managed");

    QTest::keyClick(&sidebar(), Qt::Key_Delete);
    // The key is ignored without a word: neither a question nor an alert comes.
    EXPECT_EQ(deleteConfirmation(), nullptr);
    QTest::keySequence(window_.get(), QKeySequence(QStringLiteral("Ctrl+N")));
    app.settle();
    // The shortcut has to be dead too, since hiding a menu from view would not by itself prove
    // that.
    EXPECT_EQ(editor(), nullptr);
    // The file is a valid configuration, so the refusal comes from the policy and not from the
    // content.
    EXPECT_FALSE(drop({QUrl::fromLocalFile(writeFile("x.conf", AppFixture::cleanText(2)))}));
    EXPECT_FALSE(dropHighlighted);
    EXPECT_EQ(app.store().tunnels().size(), 1u);

    // Unmanaged again, the commands come back without a restart.
    app.policy->forced.clear();
    // The changed policy takes effect when the store reads it again.
    app.run(app.store().refreshPolicy());
    app.settle();
    EXPECT_TRUE(fileMenu()->menuAction()->isVisible());
    EXPECT_TRUE(addTunnelBar()->isVisible());
}

TEST_F(DashboardViewTest, AManagedComputerWithoutTunnelsSaysSo) {
    // Set before the window opens, so the empty state is built under management from the start.
    app.manage(false);
    open();
    EXPECT_TRUE(partOf<QLabel>(emptyState(), "managedMessage")->isVisible());
    EXPECT_EQ(partOf<QLabel>(emptyState(), "managedMessage")->text(),
              "No tunnels have been assigned to this computer yet.");
    // The message takes the place of the import button, which could do nothing here.
    EXPECT_FALSE(partOf<QPushButton>(emptyState(), "importTunnel")->isVisible());
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-managed-empty");
}

// MARK: - Drops

TEST_F(DashboardViewTest, ADroppedFileIsImportedAndWhatWasNotIsSaid) {
    app.addTunnel("Home");
    open();
    // While files are dragged over the window, the outline shows; it goes when the drag leaves.
    {
        // The events are sent by hand instead of through drop(), because this part has to stop
        // halfway. The data is declared first, since a drag event keeps a pointer to it and does
        // not own it.
        QMimeData dragged;
        dragged.setUrls({QUrl::fromLocalFile(writeFile("dragged.conf", AppFixture::cleanText(2)))});
        QDragEnterEvent enter(window_->rect().center(), Qt::CopyAction, &dragged, Qt::LeftButton, {});
        QApplication::sendEvent(window_.get(), &enter);
        ASSERT_TRUE(dropTargeted());
        testsupport::qt::saveScreenshot(window_.get(), "dashboard-drag");
        // A drag that leaves never drops, so the outline has to go by this event alone.
        QDragLeaveEvent leave;
        QApplication::sendEvent(window_.get(), &leave);
        EXPECT_FALSE(dropTargeted());
    }
    EXPECT_TRUE(drop({QUrl::fromLocalFile(writeFile("dropped.conf", AppFixture::cleanText(2)))}));
    // Recorded by drop() between its two events, since afterwards the outline is gone.
    EXPECT_TRUE(dropHighlighted);
    EXPECT_FALSE(dropTargeted()) << "the highlight goes with the drop";
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return app.store().tunnels().size() == 2; },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    app.settle();
    // The import selects the new tunnel, named after its file.
    EXPECT_EQ(app.store().tunnel(app.model().selection())->name, "dropped");

    // Web links only: nothing is imported, and the user is told.
    drop({QUrl(QStringLiteral("https://example.com/a.conf"))});
    // The drop gives no tunnel to wait for, so the notice is what shows that it has been dealt
    // with.
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return app.model().importer().notice().has_value(); },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    app.settle();
    EXPECT_EQ(app.store().tunnels().size(), 2u);
    ASSERT_NE(importAlert(), nullptr) << "with tunnels listed the notice is an alert";
    // The text may stand in either part of the alert, so the two are joined and one of them must
    // say something.
    EXPECT_NE(importAlert()->informativeText() + importAlert()->text(), QString());
    testsupport::qt::saveScreenshot(importAlert(), "dashboard-import-alert");
    importAlert()->buttons().value(0)->click();
    app.settle();
    // Closing the alert also clears the notice in the model, so it does not stand there to be
    // shown again.
    EXPECT_EQ(app.model().importer().notice(), std::nullopt);
}

// MARK: - The load error

TEST_F(DashboardViewTest, ALoadFailureShowsTryAgainWhichReloads) {
    // Set before open(), because the tunnels are loaded when the app starts.
    app.service->loadError = backend::SystemError("tulvo-netd", 1, "The VPN service is not running.");
    open();
    ASSERT_EQ(shownPane(), core::DetailPane::loadError);
    EXPECT_TRUE(tryAgainButton()->isVisible());
    EXPECT_EQ(tryAgainButton()->text(), "Try Again");
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-load-error");
    app.service->loadError.reset();
    app.addTunnel("Back");
    // The cause is gone by now, so pressing the button is enough to bring the tunnel's pane
    // without a restart.
    tryAgainButton()->click();
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return shownPane() == core::DetailPane::tunnel; },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
}

// MARK: - The extension's notice and the approval instructions

TEST_F(DashboardViewTest, ShowHowToAllowShowsTheApprovalCommand) {
    // Makes the activation stop at waiting for approval, which is the state that brings the
    // notice.
    app.extensions->awaitingApproval = true;
    open();
    app.model().activator()->activate();
    ASSERT_TRUE(
        tulvo::testsupport::qt::waitUntil([&] { return emptyState()->extensionNotice()->isVisible(); },
                                          tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    auto* how = partOf<QPushButton>(emptyState()->extensionNotice(), "action");
    ASSERT_TRUE(how->isVisible());
    EXPECT_EQ(how->text(), "Show How to Allow");
    testsupport::qt::saveScreenshot(window_.get(), "dashboard-extension-notice");

    // The app's own activator answers the button with a window, not only a line in the log.
    auto activator = appModelEnvironment().makeActivator();
    // The fixture's hook is pointed at the activator the app itself makes, so the click goes the
    // whole way to the real window.
    app.openExtensionSettings = [activator] { activator->openExtensionSettings(); };
    how->click();
    // The window is found through a static function, since it does not belong to the dashboard.
    ApprovalInstructions* instructions = ApprovalInstructions::current();
    ASSERT_NE(instructions, nullptr);
    EXPECT_TRUE(instructions->isVisible());
    auto* command = partOf<QLineEdit>(instructions, "command");
    EXPECT_EQ(command->text(), "sudo tulvo-netd approve");
    EXPECT_TRUE(command->isReadOnly());
    // The command is selected when the window opens, so copying takes a single key press.
    EXPECT_EQ(command->selectedText(), "sudo tulvo-netd approve") << "ready to copy";
    testsupport::qt::saveScreenshot(instructions, "approval-instructions");
    // A second request while the window is open must reuse it: the same pointer comes back.
    activator->openExtensionSettings();
    EXPECT_EQ(ApprovalInstructions::current(), instructions) << "one window, brought forward";
    QTest::keyClick(command, Qt::Key_Return);
    // The wait covers a window that is destroyed on a later turn of the event loop. After that,
    // current() has to give null and not the closed window.
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([] { return ApprovalInstructions::current() == nullptr; },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
}

// MARK: - The app's windows

TEST_F(DashboardViewTest, TheAppOpensOneDashboardAtItsDefaultSizeAndNeverQuitsWithIt) {
    app.addTunnel("Home");
    // The app is started directly, since this test opens its windows through TulvoApp and not
    // through open().
    app.start();
    bool visible = false;
    TulvoApp::Options options;
    // Reads the local flag whenever the app asks, so the test decides what counts as open. The
    // flag is declared before the app and so outlives it.
    options.hasVisibleWindows = [&] { return visible; };
    TulvoApp tulvoApp(app.sharedModel(), options);
    tulvoApp.launch();
    // Qt would otherwise end the application with its last window, while this one has to go on
    // without any.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    EXPECT_EQ(tulvoApp.dashboard(), nullptr) << "a run with tunnels opens no window by itself";

    // An empty request is what a later start without files sends, and it brings the dashboard.
    tulvoApp.handle(core::Request{});
    app.settle();
    // Turns null once the dashboard is destroyed, which the check after closing depends on.
    QPointer<DashboardView> first = tulvoApp.dashboard();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->size(), QSize(940, 600));
    EXPECT_EQ(first->minimumSize(), QSize(760, 480));
    // From here on the app is told that a window is showing.
    visible = true;
    tulvoApp.openDashboard();
    EXPECT_EQ(tulvoApp.dashboard(), first.data()) << "one window, brought forward";

    // Without a taskbar entry it stays open as a utility window, which still counts as a window.
    app.host->setActivationPolicy(appcore::ApplicationHost::ActivationPolicy::accessory);
    EXPECT_TRUE(first->windowFlags().testFlag(Qt::Tool));
    // Qt hides a window when its flags change, so it has to be shown again after each switch. That
    // is why visibility is checked both times.
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(app.host->hasVisibleTitledWindow());
    app.host->setActivationPolicy(appcore::ApplicationHost::ActivationPolicy::regular);
    EXPECT_FALSE(first->windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(first->isVisible());

    // Closing it leaves the app running; a later start opens a fresh one.
    first->close();
    // Closing destroys the dashboard and does not just hide it, so the next start has to build
    // another.
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return first.isNull(); },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
    // Keeps the flag in step with the closed window.
    visible = false;
    tulvoApp.handle(core::Request{});
    ASSERT_NE(tulvoApp.dashboard(), nullptr);
    EXPECT_TRUE(tulvoApp.dashboard()->isVisible());

    // A later start with a file imports it.
    tulvoApp.handle(core::Request{{QUrl::fromLocalFile(writeFile("opened.conf", AppFixture::cleanText(2)))}});
    // The file reaches the importer through the request, and the import ends on a later turn of
    // the event loop.
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return app.store().tunnels().size() == 2; },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()));
}

TEST_F(DashboardViewTest, TheAppsScenesAreTheTrayIconTheDashboardAndOneSettingsWindow) {
    app.addTunnel("Home");
    app.start();
    QStringList told;
    menubar::MenuBarExtra::Options tray;
    // Claims a tray, so the outcome does not depend on the desktop that runs the test.
    tray.trayAvailable = [] { return true; };
    // Collects what the app would tell the user. The list must stay empty, since with a tray there
    // is nothing to explain.
    tray.tellUser = [&](const QString& text) { told << text; };
    // Built from the scenes the app itself uses, with just the tray's options replaced, so the
    // wiring between the windows is part of the test.
    TulvoApp tulvoApp(app.sharedModel(), appScenes(tray));
    tulvoApp.launch();
    auto* extra = qobject_cast<menubar::MenuBarExtra*>(tulvoApp.menuBarExtra());
    ASSERT_NE(extra, nullptr);
    ASSERT_NE(extra->findChild<QSystemTrayIcon*>(), nullptr);
    EXPECT_TRUE(extra->findChild<QSystemTrayIcon*>()->isVisible());
    EXPECT_TRUE(told.isEmpty());
    // Launching with a tunnel in the store shows the tray icon and opens no window.
    EXPECT_EQ(tulvoApp.dashboard(), nullptr);

    // The tray icon was handed the window actions: the model opens the windows through them.
    ASSERT_TRUE(static_cast<bool>(app.model().openDashboardAction()));
    app.model().openDashboardAction()();
    ASSERT_NE(tulvoApp.dashboard(), nullptr);
    // Goes through the dashboard's own action, while further down the model's action is used: both
    // have to lead to the same window.
    settingsAction(tulvoApp.dashboard())->trigger();
    // Held weakly, so the test can see when closing destroys it.
    QPointer<QWidget> settings = tulvoApp.settingsWindow();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_NE(qobject_cast<menubar::SettingsView*>(settings.data()), nullptr);
    app.model().openSettingsAction()();
    EXPECT_EQ(tulvoApp.settingsWindow(), settings.data()) << "one settings window, brought forward";
    // Named for what it is, not only for the app, like the dashboard.
    EXPECT_EQ(settings->windowTitle().toStdString(), "Tulvo Settings");
    EXPECT_EQ(tulvoApp.dashboard()->windowTitle().toStdString(), "Tulvo");
    testsupport::qt::saveScreenshot(settings, "settings-window");

    // Ctrl+W closes the window that has the keyboard, and that one only.
    QPointer<QWidget> dashboard = tulvoApp.dashboard();
    settings->activateWindow();
    // The key has to reach the window that is active, so the test waits until the settings are.
    ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
    // Keys go to the widget with the focus, as from a real keyboard. If no widget has it, the
    // window gets the key itself.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : settings.data(), Qt::Key_W,
                    Qt::ControlModifier);
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return settings.isNull(); },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()))
        << "Ctrl+W left the settings open";
    // The dashboard is open at the same time, so a shortcut that closed every window would show
    // here.
    EXPECT_TRUE(dashboard && dashboard->isVisible());
    // Opened again from the menu, as a person would after closing it.
    dashboard->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dashboard));
    settingsAction(tulvoApp.dashboard())->trigger();
    // The earlier settings window was destroyed, so this has to be a new one.
    ASSERT_TRUE(tulvoApp.settingsWindow() && tulvoApp.settingsWindow()->isVisible());
    // Closed again, so the dashboard is the one that gets the next Ctrl+W.
    tulvoApp.settingsWindow()->close();

    dashboard->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(dashboard));
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : dashboard.data(), Qt::Key_W,
                    Qt::ControlModifier);
    ASSERT_TRUE(tulvo::testsupport::qt::waitUntil([&] { return dashboard.isNull(); },
                                                  tulvo::testsupport::qt::waitDeadline, app.clock.get()))
        << "Ctrl+W left the dashboard open";
    // With both windows gone the tray icon is what the user has left to open them again.
    EXPECT_TRUE(extra->findChild<QSystemTrayIcon*>()->isVisible()) << "the app goes on in the tray";
}

}  // namespace
}  // namespace tulvo::app
