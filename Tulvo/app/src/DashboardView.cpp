/*
 * Draws the main window from the app model and its tunnel store, and turns what the user does
 * there into calls on them. A click, a menu entry or a drop changes the model, the importer or the
 * store; their change signals come back here and the render methods redraw from the current state.
 * The window itself remembers little: the tunnel ids it last saw, the tunnel awaiting a confirmed
 * deletion and the id of the request whose editor is open. Slow work runs in detached coroutines
 * that share ownership of the store or the importer, so it can finish after the window has gone.
 */
#include "Tulvo/app/DashboardView.hpp"

#include <QApplication>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Tulvo/app/SidebarList.hpp"
#include "Tulvo/app/TunnelEditorView.hpp"
#include "Tulvo/app/core/CommandsContent.hpp"
#include "Tulvo/app/core/EditorServices.hpp"
#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/appviews/WidgetServices.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/ActionMenu.hpp"
#include "Tulvo/components/DropOutline.hpp"
#include "Tulvo/components/EmptyState.hpp"
#include "Tulvo/components/HostLabel.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"
#include "Tulvo/components/WindowVisibility.hpp"
#include "Tulvo/components/core/DropImport.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "WidgetSupport.hpp"

namespace tulvo::app {

namespace metrics = core::dashboard_metrics;

namespace {

// Keeps just the title and the message of an import notice, the two parts that the alert and the
// empty state draw. No notice stays no text.
std::optional<components::core::ImportNoticeText> noticeText(
    const std::optional<appcore::ImportCoordinator::Notice>& notice) {
    if (!notice) return std::nullopt;
    return components::core::ImportNoticeText{notice->title, notice->message};
}

QString productName() {
    return QString::fromUtf8(TulvoProduct::name);
}

}  // namespace

DashboardView::DashboardView(appcore::AppModel& model, QWidget* parent)
    : DashboardView(model, Options{}, parent) {}

DashboardView::DashboardView(appcore::AppModel& model, Options options, QWidget* parent)
    : QMainWindow(parent), model_(model), options_(std::move(options)) {
    // A chooser given in the options is kept. The default one blocks in the desktop's file dialog
    // and returns the answer directly, which is what openImporter expects.
    if (!options_.chooseImportFiles) {
        options_.chooseImportFiles = [](QWidget* window) -> appcore::ImporterResult {
            QStringList filters;
            for (const appcore::ContentType& type : appcore::ImportCoordinator::importableTypes())
                filters << QString::fromStdString(type.nameFilter());
            // Qt separates the entries of a filter list with two semicolons, so each importable
            // type becomes its own choice in the dialog.
            const QList<QUrl> urls =
                QFileDialog::getOpenFileUrls(window, QString(), QUrl(), filters.join(";;"));
            // Cancelling the dialog gives an empty list. It is passed on as an ImporterError, so
            // the importer never gets an empty list of files from here.
            if (urls.isEmpty()) return appcore::ImporterError{};
            return std::vector<QUrl>(urls.begin(), urls.end());
        };
    }
    // The detail pane may report a failure after this window has been destroyed. The guarded
    // pointer is null by then and the message is dropped.
    QPointer<DashboardView> self(this);
    // This replaces whatever actionError the given options carried: failures of the pane's actions
    // go to this window's own alert.
    options_.detail.actionError = [self](const QString& message) {
        if (self) self->showActionError(message);
    };

    setWindowTitle(productName());
    setMinimumSize(metrics::minimumWidth, metrics::minimumHeight);
    resize(metrics::defaultWidth, metrics::defaultHeight);
    setAcceptDrops(true);
    // The widgets and menus must exist before the connections below are made and before the first
    // rendering, because the handlers draw into them without checking for null.
    build();
    buildMenus();

    appcore::TunnelStore& store = model_.store();
    connect(&store, &appcore::TunnelStore::tunnelsChanged, this, &DashboardView::tunnelsChanged);
    connect(&store, &appcore::TunnelStore::policyChanged, this, [this] {
        renderBars();
        renderDetail();
        renderEmptyState();
        renderMenus();
    });
    // The load error decides which pane the detail column shows and is also one of the inputs for
    // suppressing the import alert, so both are drawn again.
    connect(&store, &appcore::TunnelStore::loadErrorChanged, this, [this] {
        renderDetail();
        renderNotice();
    });
    // Any change of the selection arrives here, whether it came from the sidebar, an import, a
    // saved editor or a repair. The sidebar and the detail pane then follow the model.
    connect(&model_, &appcore::AppModel::selectionChanged, this, [this] {
        showSelection();
        renderDetail();
    });
    connect(&model_, &appcore::AppModel::editorRequestChanged, this, &DashboardView::presentEditor);
    appcore::ImportCoordinator& importer = model_.importer();
    connect(&importer, &appcore::ImportCoordinator::noticeChanged, this, [this] {
        renderEmptyState();
        renderNotice();
    });
    // A newly imported tunnel is selected.
    connect(&importer, &appcore::ImportCoordinator::lastImportedChanged, this, [this] {
        // The last import can also be reset to none; the selection then stays where it is.
        if (const auto& id = model_.importer().lastImported()) model_.setSelection(*id);
    });
    appcore::Updates& updates = model_.updates();
    connect(&updates, &appcore::Updates::modeChanged, this, &DashboardView::renderMenus);
    connect(&updates, &appcore::Updates::canCheckChanged, this, &DashboardView::renderMenus);
    // The policy can be followed just where the shared host is the widget one. With another host,
    // or none, the window keeps its flags.
    if (auto host =
            std::dynamic_pointer_cast<appviews::WidgetApplicationHost>(appcore::sharedApplicationHost()))
        connect(host.get(), &appviews::WidgetApplicationHost::activationPolicyChanged, this,
                &DashboardView::followActivationPolicy);
    // The signal tells of later changes; this call applies the policy that already holds.
    followActivationPolicy();

    // The selection is repaired once when the window opens, then whenever the tunnels change.
    ids_ = core::tunnelIDs(store.tunnels());
    // The ids were stored just before, because the repair compares the selection with ids_. The
    // tunnelsChanged call that follows finds the same ids, skips a second repair and does the
    // first drawing of the columns and the notice.
    repairSelection();
    tunnelsChanged();
    showSelection();
    // The keyboard starts in the list of tunnels.
    sidebar_->setFocus();
    // A request made while the window was closed shows as soon as it opens.
    presentEditor();
}

DashboardView::~DashboardView() {
    // The editor is a child of this window and would otherwise be destroyed by the base class,
    // after this class's members. Deleting it here ends it while those members still exist.
    if (editor_) delete editor_.data();
}

void DashboardView::build() {
    content_ = new QWidget(this);
    auto* layout = new QHBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    splitter_ = new QSplitter(Qt::Horizontal, content_);
    // Dragging the handle can narrow a column to its minimum width but not fold it away.
    splitter_->setChildrenCollapsible(false);
    layout->addWidget(splitter_);
    splitter_->addWidget(buildSidebarColumn());
    // This needs sidebar_, which buildSidebarColumn has just made.
    connectSidebar();
    splitter_->addWidget(buildDetailColumn());
    // Stretch 0 against 1 gives the width gained by enlarging the window to the detail column,
    // while the sidebar keeps its own.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({metrics::sidebarIdealWidth, metrics::defaultWidth - metrics::sidebarIdealWidth});
    setCentralWidget(content_);
    // The overlays come last: children of content_ made after the splitter are stacked above it.
    buildOverlays();
}

// The sidebar with the add-tunnel bar at its foot.
QWidget* DashboardView::buildSidebarColumn() {
    auto* column = new QWidget(splitter_);
    column->setMinimumWidth(metrics::sidebarMinimumWidth);
    column->setMaximumWidth(metrics::sidebarMaximumWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    sidebar_ = new SidebarList(model_.store(), column);
    sidebar_->setObjectName(QStringLiteral("sidebar"));
    columnLayout->addWidget(sidebar_, 1);
    addBar_ = new QWidget(column);
    addBar_->setObjectName(QStringLiteral("addTunnelBar"));
    auto* bar = new QHBoxLayout(addBar_);
    bar->setContentsMargins(metrics::addBarPadding, metrics::addBarPadding, metrics::addBarPadding,
                            metrics::addBarPadding);
    //: The menu button at the foot of the dashboard's sidebar.
    auto* addMenu = new components::ActionMenu(tr("Add Tunnel"), "plus", [this](QMenu& menu) {
        components::addTunnelMenuItems(menu, components::AddTunnelActions{
                                                 [this] { openImporter(); },
                                                 [this] { model_.importer().pasteFromClipboard(); },
                                                 [this] { model_.newTunnel(); },
                                             });
    });
    addMenu->setObjectName(QStringLiteral("addTunnel"));
    addMenu->setHoverFill();
    addMenu->setPadding(QMargins(6, 3, 6, 3));
    components::KeyboardOutline::attach(addMenu);
    bar->addWidget(addMenu, 0);
    bar->addStretch(1);
    columnLayout->addWidget(addBar_);
    return column;
}

// What the sidebar's rows ask for: the selection, the toggle, the editor and the deletion.
void DashboardView::connectSidebar() {
    // The pick goes to the model alone. The detail pane changes when selectionChanged comes back,
    // so the sidebar and the other sources of a selection take the same path.
    connect(sidebar_, &SidebarList::selectionPicked, this,
            [this](std::optional<UUID> id) { model_.setSelection(id); });
    connect(sidebar_, &SidebarList::toggleRequested, this, [this](UUID id) {
        // The coroutine's lambda captures nothing and gets the store and the id as parameters.
        // Parameters are copied into the coroutine's frame, while captures would live in the
        // temporary lambda and be gone after the first suspension. The shared pointer keeps the
        // store alive until the toggle ends.
        detail::detach([](std::shared_ptr<appcore::TunnelStore> store, UUID tunnel) -> QCoro::Task<void> {
            auto toggling = store->toggle(tunnel, true);
            co_await toggling;
        }(model_.sharedStore(), id));
    });
    connect(sidebar_, &SidebarList::editRequested, this, [this](UUID id) {
        // The row hands over an id, which is looked up now; a tunnel that has left the store in
        // the meantime opens no editor.
        if (auto tunnel = model_.store().tunnel(id)) model_.editTunnel(*tunnel);
    });
    connect(sidebar_, &SidebarList::deleteRequested, this, [this] {
        // The key works on the model's selection under the current policy. Without a selected
        // tunnel that may be deleted, the result is empty and no question appears.
        const auto target =
            core::deletableTunnel(model_.store().tunnel(model_.selection()), model_.store().policy());
        if (target) requestDelete(*target);
    });
}

// The detail column: the selected tunnel's pane (made as the selection asks), the empty state
// and the load error.
QWidget* DashboardView::buildDetailColumn() {
    detailStack_ = new QStackedWidget(splitter_);
    detailStack_->setObjectName(QStringLiteral("detailColumn"));
    empty_ = new components::EmptyTunnelsView(detailStack_);
    empty_->setObjectName(QStringLiteral("emptyState"));
    empty_->extensionNotice()->follow(model_.activator());
    connect(empty_, &components::EmptyTunnelsView::importFileRequested, this, &DashboardView::openImporter);
    connect(empty_, &components::EmptyTunnelsView::newTunnelRequested, this, [this] { model_.newTunnel(); });
    // The first widget added to a stack becomes its current one, so the empty state is what shows
    // until renderDetail chooses.
    detailStack_->addWidget(empty_);

    detailStack_->addWidget(buildLoadError());
    return detailStack_;
}

// The load error with its "Try Again".
QWidget* DashboardView::buildLoadError() {
    loadError_ = new QWidget(detailStack_);
    loadError_->setObjectName(QStringLiteral("loadError"));
    auto* errorLayout = new QVBoxLayout(loadError_);
    errorLayout->setSpacing(10);
    errorLayout->addStretch(1);
    loadErrorSymbol_ = new QLabel(loadError_);
    loadErrorSymbol_->setAlignment(Qt::AlignCenter);
    components::setAccessibilityHidden(loadErrorSymbol_, true);
    loadErrorTitle_ = new QLabel(loadError_);
    loadErrorTitle_->setFont(
        components::withWeight(components::textStyleFont(components::TextStyle::title2), QFont::Bold));
    loadErrorTitle_->setAlignment(Qt::AlignCenter);
    loadErrorText_ = new QLabel(loadError_);
    loadErrorText_->setWordWrap(true);
    loadErrorText_->setAlignment(Qt::AlignCenter);
    // A label otherwise guesses whether its text is rich text; an error message with angle
    // brackets in it must appear as written.
    loadErrorText_->setTextFormat(Qt::PlainText);
    // The button has no title yet. renderDetail sets it, with the other texts of this pane, when
    // there is a load error to show.
    tryAgain_ = new QPushButton(loadError_);
    tryAgain_->setObjectName(QStringLiteral("tryAgain"));
    connect(tryAgain_, &QAbstractButton::clicked, this, [this] {
        // Nothing waits for the result here. The window learns of it from the store's signals,
        // which redraw the columns.
        detail::detach([](std::shared_ptr<appcore::TunnelStore> store) -> QCoro::Task<void> {
            auto reloading = store->reload();
            co_await reloading;
        }(model_.sharedStore()));
    });
    errorLayout->addWidget(loadErrorSymbol_);
    errorLayout->addWidget(loadErrorTitle_);
    errorLayout->addWidget(loadErrorText_);
    errorLayout->addWidget(tryAgain_, 0, Qt::AlignHCenter);
    errorLayout->addStretch(1);
    return loadError_;
}

// What lies over the content: the outline while files are dragged over the window, the label
// that names the window, the count of visible surfaces and the import's alert.
void DashboardView::buildOverlays() {
    dropOutline_ = new components::DropOutline(
        components::core::DropOutlineShape{metrics::dropOutlineInset, metrics::dropOutlineWidth,
                                           metrics::dropOutlineRadius},
        content_);
    dropOutline_->setObjectName(QStringLiteral("dropOutline"));

    components::HostLabel::markAsHost(content_);
    new components::HostLabel(content_, productName());
    new components::SurfaceTracking(content_, model_.store().surfaceCounter());
    // The alert's callback clears the importer's notice, the state that renderEmptyState and
    // renderNotice both read, instead of changing one of the two displays.
    noticeAlert_ =
        new components::ImportNoticeAlert(this, [this] { model_.importer().setNotice(std::nullopt); });
    noticeAlert_->setObjectName(QStringLiteral("importNotice"));
}

void DashboardView::buildMenus() {
    // Titles and shortcuts are taken from this content once. The two update flags are passed as
    // false because they don't matter for that: renderMenus, called at the end, sets what is shown
    // and enabled from the real state.
    const core::AppCommandsContent c = core::appCommands(false, false, model_.store().policy().isManaged);
    QMenu* appMenu = menuBar()->addMenu(backend::qs(c.appMenuTitle));
    appMenu->setObjectName(QStringLiteral("appMenu"));
    checkForUpdates_ = appMenu->addAction(backend::qs(c.checkForUpdates.title));
    connect(checkForUpdates_, &QAction::triggered, this, [this] {
        // The host and the update controller can each be missing; that step is then left out.
        if (auto host = appcore::sharedApplicationHost()) host->activate();
        if (auto* controller = model_.updates().controller()) controller->checkForUpdates();
    });
    appMenu->addSeparator();
    QAction* settings = appMenu->addAction(backend::qs(c.settings.title));
    settings->setObjectName(QStringLiteral("settings"));
    settings->setShortcut(QKeySequence(QString::fromUtf8(c.settings.shortcut.data())));
    settings->setMenuRole(QAction::PreferencesRole);
    connect(settings, &QAction::triggered, this, [this] {
        // The action can be empty while nobody has installed one in the model, and the menu entry
        // then does nothing.
        if (const auto& open = model_.openSettingsAction()) open();
    });
    appMenu->addSeparator();
    // The connection for quitting is queued, so the application quits from the event loop once the
    // menu has finished handling the click, not from inside it.
    QAction* quit = appMenu->addAction(backend::qs(c.quit.title));
    quit->setShortcut(QKeySequence(QString::fromUtf8(c.quit.shortcut.data())));
    quit->setMenuRole(QAction::QuitRole);
    // Quitting leaves the tunnels as they are.
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit, Qt::QueuedConnection);

    fileMenu_ = menuBar()->addMenu(backend::qs(c.fileMenuTitle));
    fileMenu_->setObjectName(QStringLiteral("fileMenu"));
    newTunnel_ = fileMenu_->addAction(backend::qs(c.newTunnel.title));
    newTunnel_->setShortcut(QKeySequence(QString::fromUtf8(c.newTunnel.shortcut.data())));
    connect(newTunnel_, &QAction::triggered, this, [this] { model_.newTunnel(); });
    pasteTunnel_ = fileMenu_->addAction(backend::qs(c.pasteTunnel.title));
    pasteTunnel_->setShortcut(QKeySequence(QString::fromUtf8(c.pasteTunnel.shortcut.data())));
    connect(pasteTunnel_, &QAction::triggered, this, [this] { model_.importer().pasteFromClipboard(); });
    renderMenus();
}

// Sets the menu entries that depend on the update mode, on whether a check is possible now and on
// the policy. It runs again on each of those signals. A hidden action doesn't answer its shortcut
// either.
void DashboardView::renderMenus() {
    const appcore::Updates& updates = model_.updates();
    const core::AppCommandsContent c = core::appCommands(
        updates.mode() == appcore::UpdateMode::user, updates.canCheck(), model_.store().policy().isManaged);
    checkForUpdates_->setVisible(c.checkForUpdates.shown);
    checkForUpdates_->setEnabled(c.checkForUpdates.enabled);
    newTunnel_->setVisible(c.newTunnel.shown);
    pasteTunnel_->setVisible(c.pasteTunnel.shown);
    // Without its items the File menu goes too.
    fileMenu_->menuAction()->setVisible(c.newTunnel.shown || c.pasteTunnel.shown);
}

// ---- the tunnels ----

void DashboardView::tunnelsChanged() {
    // The store also reports changes inside a tunnel. The selection is repaired just when the list
    // of ids differs, order included: a new status with ids A, B leaves it alone, while A, B
    // becoming A triggers a repair. The drawing below happens in both cases.
    std::vector<UUID> ids = core::tunnelIDs(model_.store().tunnels());
    if (ids != ids_) {
        ids_ = std::move(ids);
        repairSelection();
    }
    showSelection();
    renderBars();
    renderDetail();
    renderEmptyState();
    renderNotice();
}

// Works on ids_, which must be up to date before the call. The result goes through the model, so a
// changed selection reaches the sidebar and the detail pane like one the user made.
void DashboardView::repairSelection() {
    model_.setSelection(core::repairedSelection(model_.selection(), ids_));
}

// Brings the sidebar in line with the model. The list doesn't report this selection back, which
// keeps the two from calling each other in a loop.
void DashboardView::showSelection() {
    sidebar_->showSelection(model_.selection());
}

void DashboardView::renderBars() {
    addBar_->setVisible(
        core::showsAddTunnelBar(!model_.store().tunnels().empty(), model_.store().policy().isManaged));
}

// Chooses the pane for the selected tunnel, the load error or the empty state. The tunnel's pane
// exists just while it is the chosen one; the other two are made once and reused.
void DashboardView::renderDetail() {
    appcore::TunnelStore& store = model_.store();
    const std::optional<backend::Tunnel> tunnel = store.tunnel(model_.selection());
    const core::DetailPane pane = core::detailPane(tunnel.has_value(), store.loadError());
    // Leaving the tunnel pane destroys it, and the stack drops a deleted page by itself. The
    // pointer is cleared because the next call tests it.
    if (pane != core::DetailPane::tunnel && detail_) {
        delete detail_;
        detail_ = nullptr;
    }
    // The cases rely on the answer of detailPane: the first dereferences the tunnel and the second
    // the load error without a check, so each may be chosen just when its value is present.
    switch (pane) {
        case core::DetailPane::tunnel:
            // The same id means a fresh copy of the tunnel already shown, for example after its
            // status changed. The pane takes it over and keeps its graph.
            if (detail_ && detail_->tunnel().id == tunnel->id) {
                detail_->setTunnel(*tunnel);
            } else {
                // Another tunnel gets a pane of its own, with a fresh graph.
                delete detail_;
                detail_ = new TunnelDetailView(model_, *tunnel, options_.detail, detailStack_);
                detail_->setObjectName(QStringLiteral("tunnelDetail"));
                connect(detail_, &TunnelDetailView::deleteRequested, this, [this] {
                    if (detail_) requestDelete(detail_->tunnel());
                });
                detailStack_->addWidget(detail_);
            }
            detailStack_->setCurrentWidget(detail_);
            break;
        case core::DetailPane::loadError: {
            const core::LoadErrorContent c = core::loadErrorContent(*store.loadError());
            // The symbol is painted again on each pass, with the current ink colour and this
            // screen's pixel ratio, so it stays sharp on a scaled display.
            loadErrorSymbol_->setPixmap(components::symbolPixmap(
                c.symbol, 30, components::inkColor(components::core::Ink::secondary, loadErrorSymbol_),
                devicePixelRatioF()));
            loadErrorTitle_->setText(backend::qs(c.title));
            loadErrorText_->setText(backend::qs(c.description));
            tryAgain_->setText(backend::qs(c.actionTitle));
            detailStack_->setCurrentWidget(loadError_);
            break;
        }
        case core::DetailPane::empty:
            detailStack_->setCurrentWidget(empty_);
            break;
    }
}

void DashboardView::renderEmptyState() {
    const appcore::ImportCoordinator& importer = model_.importer();
    empty_->setContent(tulvo::components::core::emptyState(model_.store().policy().isManaged,
                                                           noticeText(importer.notice()),
                                                           importer.accessibilityErrorText(false)));
}

// Whether the alert is held back depends on the tunnels and on the load error as well as on the
// notice. That is why the handlers for all three call this.
void DashboardView::renderNotice() {
    const appcore::TunnelStore& store = model_.store();
    noticeAlert_->update(
        noticeText(model_.importer().notice()),
        core::suppressesImportAlert(!store.tunnels().empty(), store.loadError().has_value()));
}

// ---- importing and dropping ----

void DashboardView::openImporter() {
    // This call returns when the chooser is done. Files and an ImporterError go the same way, and
    // the importer deals with both.
    appcore::ImporterResult result = options_.chooseImportFiles(this);
    model_.importer().handleImporterResult(std::move(result));
}

// Sorts the dropped URLs into files to import and entries that are not imported, then starts the
// work without waiting for it. The result tells whether the drop was taken, not whether the import
// succeeded.
bool DashboardView::dropURLs(const std::vector<QUrl>& urls) {
    const components::core::DropPlan plan =
        components::core::planDrop(urls, model_.store().policy().isManaged);
    if (model_.store().policy().isManaged) return false;
    // A drop with nothing to import and nothing to report is refused before a coroutine is
    // started.
    if (plan.files.empty() && plan.notImported.empty()) return false;
    detail::detach([](std::shared_ptr<appcore::ImportCoordinator> importer,
                      components::core::DropPlan drop) -> QCoro::Task<void> {
        // A drop may consist of entries that can't be imported and nothing else. The import is
        // skipped then, but the notice about them still follows.
        if (!drop.files.empty()) {
            auto importing = importer->importFiles(drop.files);
            co_await importing;
        }
        if (drop.notImported.empty()) co_return;
        // What was not imported is said too, beside what the import itself reports.
        const auto& current = importer->notice();
        // The notice is read after the import has been awaited. setNotice replaces the whole
        // notice, so the import's own report survives just by being handed to dropNotice. With one
        // file imported with a message and one entry left out, the text is built from both.
        const std::optional<components::core::ImportNoticeText> text = components::core::dropNotice(
            current ? std::optional<components::core::ImportNoticeText>(
                          components::core::ImportNoticeText{current->title, current->message})
                    : std::nullopt,
            drop.notImported);
        if (text)
            importer->setNotice(
                appcore::ImportCoordinator::Notice{UUID(), text->title, text->message, false});
    }(model_.sharedImporter(), plan));
    return plan.accepted;
}

// The outline belongs to no layout, so it is given the content's present size each time before it
// is switched.
void DashboardView::setDropTargeted(bool targeted) {
    dropOutline_->setGeometry(content_->rect());
    dropOutline_->setTargeted(targeted);
}

void DashboardView::dragEnterEvent(QDragEnterEvent* event) {
    // A managed computer takes no drops and shows no highlight.
    if (!event->mimeData()->hasUrls() || !core::highlightsDrag(model_.store().policy().isManaged)) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropTargeted(true);
}

// The conditions are tested again on each move, since the policy can change while the drag is over
// the window. The outline then goes out at once.
void DashboardView::dragMoveEvent(QDragMoveEvent* event) {
    if (!event->mimeData()->hasUrls() || !core::highlightsDrag(model_.store().policy().isManaged)) {
        event->ignore();
        setDropTargeted(false);
        return;
    }
    event->acceptProposedAction();
}

void DashboardView::dragLeaveEvent(QDragLeaveEvent* event) {
    setDropTargeted(false);
    event->accept();
}

void DashboardView::dropEvent(QDropEvent* event) {
    // A drop comes in place of a leave event, so the outline has to be switched off here too.
    setDropTargeted(false);
    const QList<QUrl> urls = event->mimeData()->urls();
    if (dropURLs(std::vector<QUrl>(urls.begin(), urls.end()))) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

// ---- deleting and errors ----

void DashboardView::requestDelete(const backend::Tunnel& tunnel) {
    // The tunnel is copied and stored before the question is built, because confirmDelete takes
    // the name from it and the answer acts on it later, when the selection may be another.
    deletionTunnel_ = tunnel;
    confirmDelete();
}

void DashboardView::confirmDelete() {
    // A question still open gives way to the new one. It is disconnected first: closing it emits
    // finished, and its handler would empty deletionTunnel_, which already holds the new tunnel.
    if (deletion_) {
        deletion_->disconnect(this);
        deletion_->close();
    }
    const core::DeleteConfirmation c =
        tulvo::app::core::deleteConfirmation(deletionTunnel_ ? deletionTunnel_->name : std::string());
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(productName());
    box->setText(backend::qs(c.title));
    box->setInformativeText(backend::qs(c.message));
    QPushButton* remove = box->addButton(backend::qs(c.actionTitle), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    // Return and Escape both mean Cancel, so deleting takes a deliberate choice of the other
    // button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    deletion_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, remove] {
        const bool chosen = box->clickedButton() == remove;
        // The stored tunnel is taken out whatever the answer was, so a cancelled question leaves
        // nothing behind for a later one.
        const std::optional<backend::Tunnel> tunnel = std::exchange(deletionTunnel_, std::nullopt);
        if (!chosen || !tunnel) return;
        QPointer<DashboardView> self(this);
        detail::detach([](std::shared_ptr<appcore::TunnelStore> store, backend::Tunnel target,
                          QPointer<DashboardView> window) -> QCoro::Task<void> {
            // The coroutine owns a share of the store and its own copy of the tunnel, so the
            // deletion goes on when the window closes. A failure is kept past the try block and
            // shown if the window still exists.
            std::exception_ptr error;
            try {
                auto deleting = store->deleteTunnel(target);
                co_await deleting;
            } catch (...) {
                error = std::current_exception();
            }
            if (error && window) window->showActionError(backend::qs(backend::descriptionOf(error)));
        }(model_.sharedStore(), *tunnel, self));
    });
    // Returns at once, unlike exec; the answer arrives through the finished signal.
    box->open();
}

void DashboardView::showActionError(const QString& message) {
    // One alert at a time: a second failure while the first is on screen replaces its text, so the
    // user closes a single box and reads the latest message.
    if (errorAlert_) {
        errorAlert_->setText(message);
        return;
    }
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("errorAlert"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(productName());
    box->setText(message);
    //: The only button of an error alert.
    QPushButton* ok = box->addButton(tr("OK"), QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    errorAlert_ = box;
    box->open();
}

// ---- the editor ----

void DashboardView::presentEditor() {
    // Brings the editor in line with the model's request. With an editor open for request 1, a
    // change to request 2 closes it and goes on to build another; the same id leaves it as it is;
    // no request closes it.
    const std::optional<appcore::EditorRequest>& request = model_.editorRequest();
    if (editor_ && (!request || request->id != editorRequestID_)) {
        // The request went (or another took its place): the editor closes without saving.
        TunnelEditorView* old = editor_;
        // Disconnecting comes first, so a late closed signal can't run the handler below. The
        // deletion is deferred to the event loop, in case the request was changed from a call that
        // the editor itself is still in.
        old->disconnect(this);
        old->hide();
        old->deleteLater();
        editor_ = nullptr;
    }
    // A normal close passes here too: the closed handler clears the model's request, the model's
    // signal calls this method again, and the content becomes visible to assistive technologies.
    if (!request) {
        editorRequestID_.reset();
        components::setAccessibilityHidden(content_, false);
        return;
    }
    if (editor_) return;
    editorRequestID_ = request->id;
    // A save may outlive the editor and the window, so its callback holds the model weakly and
    // skips the selection when the model has gone. This requires a model owned by a shared
    // pointer; otherwise the weak pointer is empty and a saved tunnel is never selected.
    std::weak_ptr<appcore::AppModel> weak = model_.weak_from_this();
    auto services = core::storeEditorServices(model_.store(), [weak](const UUID& id) {
        if (auto model = weak.lock()) model->setSelection(id);
    });
    auto* editor = new TunnelEditorView(*request, services, this);
    editor->setObjectName(QStringLiteral("editor"));
    editor->setWindowModality(Qt::WindowModal);
    editor_ = editor;
    // The id is copied for the handler, because the model's request may be a different one by the
    // time the editor closes.
    const UUID requestID = request->id;
    connect(editor, &TunnelEditorView::closed, this, [this, editor, requestID] {
        editor->deleteLater();
        // Both tests limit the handler to its own editor and request. If request 2 has replaced
        // request 1 by now, the end of the first editor neither forgets the second nor clears its
        // request.
        if (editor_ == editor) editor_ = nullptr;
        if (model_.editorRequest() && model_.editorRequest()->id == requestID)
            model_.setEditorRequest(std::nullopt);
    });
    // Behind the editor the window's content is hidden from assistive technologies.
    components::setAccessibilityHidden(content_, true);
    editor->open();
}

// ---- the window ----

void DashboardView::followActivationPolicy() {
    auto host = std::dynamic_pointer_cast<appviews::WidgetApplicationHost>(appcore::sharedApplicationHost());
    if (!host) return;
    // Without a taskbar entry the window is a utility window of the app, which taskbars leave out.
    const bool utility = host->activationPolicy() == appcore::ApplicationHost::ActivationPolicy::accessory;
    // Changing this flag hides a visible window and makes a new native one, so nothing is touched
    // when the flag is already right.
    if (utility == windowFlags().testFlag(Qt::Tool)) return;
    // Visibility is read before the flag changes, since Qt hides the window in doing so. A window
    // that was open is shown again, and one that was closed stays closed.
    const bool shown = isVisible();
    setWindowFlag(Qt::Tool, utility);
    if (shown) show();
}

}  // namespace tulvo::app
