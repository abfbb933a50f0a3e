/*
 * Lays out the tray panel: a header, an extension notice, an empty state or a list of tunnel rows,
 * and a footer, with a drop outline and an import alert on top. Signals from the model lead to
 * refresh or refreshFooter, which read the model again, update the widgets and end by fitting the
 * panel's height. What the user does goes back to the model, often after the panel has closed. The
 * focused tunnel is remembered by id, so it survives a rebuild of the rows. The widgets must all
 * exist before the model is followed and first read.
 */
#include "Tulvo/menubar/MenuBarView.hpp"

#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>
#include <map>
#include <utility>

#include "Divider.hpp"
#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/DropOutline.hpp"
#include "Tulvo/components/EmptyState.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Switch.hpp"
#include "Tulvo/components/TextStyles.hpp"
#include "Tulvo/components/WindowVisibility.hpp"
#include "Tulvo/menubar/MenuBarFooter.hpp"
#include "Tulvo/menubar/MenuBarTunnelRow.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::menubar {

namespace {

QWidget* divider(QWidget* parent) {
    return new menubar::Divider(parent);
}

// The accent outline while an accepted drag is over the panel.
constexpr components::core::DropOutlineShape dropHighlightShape{3, 2, 9};

// Stands in when the caller gives no chooser of its own. It returns while the dialog is still
// open; done later receives the chosen URLs, or an ImporterError when the dialog was cancelled.
void chooseWithFileDialog(QWidget*, std::function<void(appcore::ImporterResult)> done) {
    // A window of its own: it outlives the panel, which closes when the dialog takes the focus.
    auto* dialog = new QFileDialog(nullptr, QCoreApplication::translate("Tulvo", "Import Tunnel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    QStringList filters;
    for (const appcore::ContentType& type : appcore::ImportCoordinator::importableTypes()) {
        QStringList patterns;
        for (const std::string& pattern : type.fileNamePatterns) patterns << backend::qs(pattern);
        // A type without patterns would give a filter with empty brackets; the star lets it match
        // every file. For instance, the description "Config" with the patterns *.conf and *.cfg
        // becomes "Config (*.conf *.cfg)".
        if (patterns.isEmpty()) patterns << QStringLiteral("*");
        filters << backend::qs(type.description) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')');
    }
    dialog->setNameFilters(filters);
    // The dialog is also the connection's context, so the handler and the callback it holds last
    // as long as the dialog and not as long as the panel.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        if (result == QDialog::Accepted) {
            const QList<QUrl> chosen = dialog->selectedUrls();
            done(std::vector<QUrl>(chosen.begin(), chosen.end()));
        } else {
            done(appcore::ImporterError{});
        }
    });
    dialog->open();
}

}  // namespace

MenuBarView::MenuBarView(appcore::AppModel& model, QWidget* parent) : MenuBarView(model, Options{}, parent) {}

MenuBarView::MenuBarView(appcore::AppModel& model, Options options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
    // Filling the gaps here lets openImporter and perform call both functions without a test.
    if (!options_.chooseFiles) options_.chooseFiles = chooseWithFileDialog;
    if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
    //: Accessible name of the tray panel.
    setAccessibleName(QString::fromUtf8(TulvoProduct::name));
    setAcceptDrops(true);
    setFixedWidth(core::panelWidth);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addLayout(buildHeader());
    column->addWidget(divider(this));
    column->addWidget(buildExtensionSection());
    empty_ = new components::EmptyTunnelsView(this);
    empty_->setObjectName(QStringLiteral("emptyState"));
    column->addWidget(empty_);

    column->addWidget(buildList());
    column->addWidget(divider(this));
    column->addLayout(buildFooter());
    buildOverlays();

    connect(footer_, &MenuBarFooter::actionTriggered, this, &MenuBarView::perform);
    connect(empty_, &components::EmptyTunnelsView::importFileRequested, this, &MenuBarView::openImporter);
    connect(empty_, &components::EmptyTunnelsView::newTunnelRequested, this, [this] {
        closePanel();
        model_.newTunnel();
    });

    followModel();
    refresh();
    components::watchAppearance(this, [this] {
        components::setTextColor(summary_, components::inkColor(components::core::Ink::secondary, this));
        // Recolours the headers that exist when the appearance changes; rebuildList colours the
        // ones it makes later.
        for (QLabel* label : headers_)
            components::setTextColor(label, components::inkColor(components::core::Ink::secondary, this));
    });
}

// The header: the app's name and the summary of the tunnels.
QHBoxLayout* MenuBarView::buildHeader() {
    auto* header = new QHBoxLayout;
    header->setContentsMargins(14, 10, 14, 10);
    title_ = new QLabel(QString::fromUtf8(TulvoProduct::name), this);
    title_->setObjectName(QStringLiteral("title"));
    title_->setFont(components::textStyleFont(components::TextStyle::headline));
    title_->setAccessibleName(title_->text());
    components::makeAccessibilityElement(title_, QAccessible::Heading);
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("summary"));
    summary_->setFont(components::textStyleFont(components::TextStyle::subheadline));
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(summary_);
    return header;
}

// The extension's notice over a divider, shown above a list of tunnels only.
QWidget* MenuBarView::buildExtensionSection() {
    // Notice and divider sit in one widget so that refresh can show or hide them together, with no
    // stray line left behind.
    extensionSection_ = new QWidget(this);
    extensionSection_->setObjectName(QStringLiteral("extensionSection"));
    auto* extension = new QVBoxLayout(extensionSection_);
    extension->setContentsMargins(0, 0, 0, 0);
    extension->setSpacing(0);
    auto* noticeHolder = new QVBoxLayout;
    noticeHolder->setContentsMargins(14, 8, 14, 8);
    extensionNotice_ = new components::ExtensionNotice(extensionSection_);
    extensionNotice_->setObjectName(QStringLiteral("extensionNotice"));
    noticeHolder->addWidget(extensionNotice_);
    extension->addLayout(noticeHolder);
    extension->addWidget(divider(extensionSection_));
    return extensionSection_;
}

// The list of tunnels, which the view lays out itself.
QScrollArea* MenuBarView::buildList() {
    list_ = new QScrollArea(this);
    list_->setObjectName(QStringLiteral("tunnels"));
    list_->setFrameShape(QFrame::NoFrame);
    // The view sizes its rows itself (fitList): each as tall as it needs at the list's width.
    list_->setWidgetResizable(false);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeps the scroll area itself from taking the focus, which belongs to the rows' buttons and
    // switches.
    list_->setFocusPolicy(Qt::NoFocus);
    list_->viewport()->setAutoFillBackground(false);
    // Made without a parent, because setWidget below gives it to the scroll area.
    listContent_ = new QWidget;
    listContent_->setAutoFillBackground(false);
    listLayout_ = new QVBoxLayout(listContent_);
    listLayout_->setContentsMargins(6, 6, 6, 6);
    listLayout_->setSpacing(2);
    list_->setWidget(listContent_);
    return list_;
}

// The footer with the panel's commands.
QVBoxLayout* MenuBarView::buildFooter() {
    auto* footerHolder = new QVBoxLayout;
    footerHolder->setContentsMargins(6, 6, 6, 6);
    footer_ = new MenuBarFooter(this);
    footer_->setObjectName(QStringLiteral("footer"));
    footerHolder->addWidget(footer_);
    return footerHolder;
}

// What lies over the panel: the outline while files are dragged over it, the import's alert, the
// count of visible surfaces and Escape, which closes the panel.
void MenuBarView::buildOverlays() {
    dropHighlight_ = new components::DropOutline(dropHighlightShape, this);
    dropHighlight_->setObjectName(QStringLiteral("dropOutline"));
    // The callback clears the notice in the importer, where it is kept; the panel merely mirrors
    // it.
    alert_ = new components::ImportNoticeAlert(this, [this] { model_.importer().setNotice(std::nullopt); });
    alert_->setObjectName(QStringLiteral("importNotice"));
    new components::SurfaceTracking(this, model_.store().surfaceCounter());

    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape acts while the focus is in the panel or in one of its children, and leaves other
    // widgets of the window alone.
    escape->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escape, &QShortcut::activated, this, &MenuBarView::closePanel);
}

// The panel follows the tunnels, the import's notice, the updates and the extension.
void MenuBarView::followModel() {
    appcore::TunnelStore& store = model_.store();
    connect(&store, &appcore::TunnelStore::tunnelsChanged, this, &MenuBarView::refresh);
    connect(&store, &appcore::TunnelStore::policyChanged, this, &MenuBarView::refresh);
    appcore::ImportCoordinator& importer = model_.importer();
    connect(&importer, &appcore::ImportCoordinator::noticeChanged, this, &MenuBarView::refresh);
    appcore::Updates& updates = model_.updates();
    // These five signals concern nothing but the footer, so they take the shorter path that leaves
    // the rows alone.
    for (auto signal : {&appcore::Updates::modeChanged, &appcore::Updates::awaitsAdministratorChanged,
                        &appcore::Updates::canCheckChanged, &appcore::Updates::remindingChanged,
                        &appcore::Updates::pendingInstallChanged})
        connect(&updates, signal, this, &MenuBarView::refreshFooter);
    // There may be no activator; the notices then follow nothing, and refresh counts that as no
    // extension notice.
    if (backend::SystemExtensionActivator* activator = model_.activator()) {
        extensionNotice_->follow(activator);
        empty_->extensionNotice()->follow(activator);
        connect(activator, &backend::SystemExtensionActivator::stateChanged, this, &MenuBarView::refresh);
    }
}

// The rows are child widgets, so they are destroyed by the base class after this class's members
// are gone. A focus signal arriving then would run setFocusedRow on destroyed members, hence the
// disconnection here.
MenuBarView::~MenuBarView() {
    // Closing the window on the way out moves the focus between rows that still report it.
    for (MenuBarTunnelRow* r : rows_) disconnect(r, nullptr, this, nullptr);
    rows_.clear();
}

// Reads the whole state again, whichever signal called it. The order counts: the rows are rebuilt
// before the focused tunnel is looked up among them, and the height is fitted last, when the
// visibility, texts, rows and footer that it depends on are settled.
void MenuBarView::refresh() {
    const appcore::TunnelStore& store = model_.store();
    const bool hasTunnels = !store.tunnels().empty();
    const backend::SystemExtensionActivator* activator = model_.activator();
    // A missing activator and an activator without a notice give the same answer here.
    const core::PanelSections sections =
        core::panelSections(hasTunnels, activator && activator->notice().has_value());

    summary_->setText(backend::qs(core::panelSummary(store.tunnels())));
    extensionSection_->setVisible(sections.showsExtensionNotice);
    empty_->setVisible(sections.showsEmptyState);
    list_->setVisible(sections.showsList);

    const appcore::ImportCoordinator& importer = model_.importer();
    std::optional<components::core::ImportNoticeText> notice;
    if (importer.notice())
        notice = components::core::ImportNoticeText{importer.notice()->title, importer.notice()->message};
    empty_->setContent(tulvo::components::core::emptyState(store.policy().isManaged, notice,
                                                           importer.accessibilityErrorText(false)));

    rebuildList();
    setFooterInputs();
    refreshNotices();
    // The focused tunnel may have gone, or its switch may no longer take the focus.
    if (focusedRow_) {
        MenuBarTunnelRow* focused = row(*focusedRow_);
        if (!focused) setFocusedRow(std::nullopt);
    }
    fitList();
}

// Brings the rows in line with the store by one of two paths. The shape is the list of group
// titles with their tunnels' ids, in order. While it stays the same, changed tunnels are handed to
// their existing rows; otherwise headers, layout and tab order are made anew around the rows that
// can be kept. For a group holding A and B, a new status for B keeps the shape, while the order B,
// A does not.
void MenuBarView::rebuildList() {
    appcore::TunnelStore& store = model_.store();
    const std::vector<appcore::TunnelGroup> groups = store.groupedTunnels();
    decltype(shape_) shape;
    for (const appcore::TunnelGroup& group : groups) {
        std::vector<UUID> ids;
        for (const backend::Tunnel& tunnel : group.tunnels) ids.push_back(tunnel.id);
        shape.emplace_back(group.title, std::move(ids));
    }
    // A row stays as long as its tunnel is listed, and shows it again only when it changed.
    std::map<UUID, MenuBarTunnelRow*> built;
    // Indexes the present rows by tunnel, so that either path below can find the row for an id.
    for (MenuBarTunnelRow* r : rows_) built.emplace(r->tunnel().id, r);
    const auto follow = [](MenuBarTunnelRow* r, const backend::Tunnel& tunnel) {
        if (!(r->tunnel() == tunnel)) r->setTunnel(tunnel);
    };
    if (shape == shape_) {
        // at() finds a row for each id, because shape_ and rows_ are replaced together and an
        // equal shape therefore lists the same tunnels.
        for (const appcore::TunnelGroup& group : groups)
            for (const backend::Tunnel& tunnel : group.tunnels) follow(built.at(tunnel.id), tunnel);
        return;
    }
    shape_ = std::move(shape);

    // Asked before rows_ is cleared, since row() searches that list, and before any row is hidden,
    // since hiding a widget takes its focus away.
    const bool hadFocus =
        focusedRow_.has_value() && row(*focusedRow_) && row(*focusedRow_)->connectSwitch()->hasFocus();
    // The headers are made again; the rows leave the layout and come back in the new order.
    while (QLayoutItem* item = listLayout_->takeAt(0)) delete item;
    for (QLabel* header : headers_) {
        header->hide();
        header->deleteLater();
    }
    // Drops the pointers and not the rows: they remain children of listContent_, and built still
    // knows them.
    rows_.clear();
    headers_.clear();
    for (const appcore::TunnelGroup& group : groups) {
        if (group.title) {
            auto* header = new QLabel(backend::qs(*group.title), listContent_);
            header->setTextFormat(Qt::PlainText);
            header->setFont(components::withWeight(components::textStyleFont(components::TextStyle::caption),
                                                   QFont::DemiBold));
            header->setContentsMargins(10, 8, 10, 0);
            header->setAccessibleName(header->text());
            components::makeAccessibilityElement(header, QAccessible::Heading);
            components::setTextColor(header, components::inkColor(components::core::Ink::secondary, this));
            headers_.push_back(header);
            listLayout_->addWidget(header);
        }
        for (const backend::Tunnel& tunnel : group.tunnels) {
            MenuBarTunnelRow* r = nullptr;
            if (auto kept = built.find(tunnel.id); kept != built.end()) {
                r = kept->second;
                // Taking a kept row out of the map means that what remains after the loop is
                // exactly the rows whose tunnels are gone.
                built.erase(kept);
                follow(r, tunnel);
            } else {
                r = makeRow(tunnel);
            }
            rows_.push_back(r);
            listLayout_->addWidget(r);
        }
    }
    // Takes up spare height below the rows. The former stretch left with the other layout items,
    // so there is again just one, at the end.
    listLayout_->addStretch(1);
    for (auto& [id, gone] : built) {
        // Hidden now but deleted later, as this rebuild may have been set off from within a row's
        // own signal.
        gone->hide();
        gone->deleteLater();
    }
    // The keyboard goes through the rows in the order they show, as it did when each was new.
    QWidget* previous = nullptr;
    // Links the widgets into one chain: with rows A and B it runs name A, switch A, name B, switch
    // B. A row that was kept would otherwise hold its old place in the chain after a move.
    for (MenuBarTunnelRow* r : rows_) {
        for (QWidget* next :
             {static_cast<QWidget*>(r->nameButton()), static_cast<QWidget*>(r->connectSwitch())}) {
            if (previous) QWidget::setTabOrder(previous, next);
            previous = next;
        }
    }
    if (focusedRow_) {
        // The copy is needed because the member is reset next. If the tunnel has no row any more,
        // the focus stays empty; if it has, setFocusedRow draws the outline again on the new set
        // of rows.
        const std::optional<UUID> keep = focusedRow_;
        focusedRow_.reset();
        if (row(*keep)) {
            setFocusedRow(keep);
            // The keyboard focus returns to the switch only if it was there before, so a rebuild
            // does not take it from another widget.
            if (hadFocus) row(*keep)->connectSwitch()->setFocus(Qt::OtherFocusReason);
        }
    }
}

MenuBarTunnelRow* MenuBarView::makeRow(const backend::Tunnel& tunnel) {
    auto* r = new MenuBarTunnelRow(model_.store(), tunnel, listContent_);
    const UUID id = tunnel.id;
    connect(r, &MenuBarTunnelRow::showInDashboardRequested, this, &MenuBarView::showInDashboard);
    connect(r, &MenuBarTunnelRow::editRequested, this, &MenuBarView::edit);
    // Losing the focus clears the mark only while it still names this row. When moveFocus goes
    // from A to B it marks B first, so the report from A that follows finds B marked and changes
    // nothing.
    connect(r, &MenuBarTunnelRow::switchFocusChanged, this, [this, id](bool focused) {
        if (focused)
            setFocusedRow(id);
        else if (focusedRow_ == id)
            setFocusedRow(std::nullopt);
    });
    // This is the second filter on the switch: the row's own one watches the focus, this one the
    // arrow keys. Qt asks the filter installed last first, so the panel sees a key before the row
    // does.
    r->connectSwitch()->installEventFilter(this);
    return r;
}

// Other items can make the footer taller or shorter, so the panel is fitted again even though the
// list has not changed.
void MenuBarView::refreshFooter() {
    setFooterInputs();
    fitList();
}

// Gathers everything the footer depends on from the store, the updates and the importer. It can be
// called freely, as the footer rebuilds nothing when the resulting items are the same.
void MenuBarView::setFooterInputs() {
    const appcore::TunnelStore& store = model_.store();
    const appcore::Updates& updates = model_.updates();
    core::FooterInputs inputs;
    inputs.isManaged = store.policy().isManaged;
    inputs.hasTunnels = !store.tunnels().empty();
    inputs.userUpdates = updates.mode() == appcore::UpdateMode::user;
    inputs.hasPendingInstall = updates.pendingInstall().has_value();
    inputs.reminding = updates.reminding();
    inputs.canCheck = updates.canCheck();
    inputs.awaitsAdministrator = updates.awaitsAdministrator();
    // The argument is true for the footer's paste command and false in refresh, where the text
    // goes to the empty state.
    inputs.pasteError = model_.importer().accessibilityErrorText(true);
    footer_->setInputs(inputs);
}

// Called by refresh and also when the panel is shown, because visibility is part of the condition:
// a notice that comes in while the panel is hidden is held back here and considered again at the
// next opening.
void MenuBarView::refreshNotices() {
    const appcore::ImportCoordinator& importer = model_.importer();
    std::optional<components::core::ImportNoticeText> notice;
    if (importer.notice())
        notice = components::core::ImportNoticeText{importer.notice()->title, importer.notice()->message};
    const bool hasTunnels = !model_.store().tunnels().empty();
    // Presented only while the panel is on screen; the empty state carries the problem itself.
    alert_->update(notice, core::panelSections(hasTunnels, false).suppressesImportAlert || !isVisible());
}

void MenuBarView::fitList() {
    // isHidden tells whether the list was hidden on purpose. isVisible would also be false while
    // the panel itself is not on screen yet, and the list would then go unmeasured before the
    // first showing.
    if (!list_->isHidden()) {
        // The rows take the height they need at the list's width; beyond the list's largest
        // height they scroll, and the scroll bar takes its room from them.
        const auto contentHeight = [this](int width) {
            return listLayout_->hasHeightForWidth() ? listLayout_->totalHeightForWidth(width)
                                                    : listLayout_->totalSizeHint().height();
        };
        // The height depends on the width, as the rows wrap their text. If the panel were 320 wide
        // and the scroll bar 14, the rows would first be measured at 320 and, once too tall for
        // the list, again at 306, where they may need more lines.
        int width = core::panelWidth;
        int content = contentHeight(width);
        if (content > core::panelListMaximumHeight) {
            width -= list_->verticalScrollBar()->sizeHint().width();
            content = contentHeight(width);
        }
        // The content gets its full height, while the list around it gets the height that
        // panelListHeight allows; the difference is what scrolls.
        listContent_->resize(width, content);
        list_->setFixedHeight(core::panelListHeight(content));
    }
    QLayout* column = layout();
    // Lets the layout take in the list's new height and the changed visibility first, so that the
    // total asked for next does not rest on old sizes.
    column->activate();
    const int height = column->hasHeightForWidth() ? column->totalHeightForWidth(core::panelWidth)
                                                   : column->totalSizeHint().height();
    setFixedHeight(height);
    // A panel that is its own window has its size already; a window around it has to be told to
    // shrink or grow with it.
    if (window() != this) window()->adjustSize();
}

QSize MenuBarView::sizeHint() const {
    // Reports the height last set by fitList, so a surrounding window that adjusts its size
    // arrives at the fitted one.
    return {core::panelWidth, height()};
}

// Gives null when no row shows the tunnel, which callers have to expect, as an id can outlast its
// row.
MenuBarTunnelRow* MenuBarView::row(const UUID& id) const {
    for (MenuBarTunnelRow* r : rows_)
        if (r->tunnel().id == id) return r;
    return nullptr;
}

// Tells all rows, so the outline leaves the old one and reaches the new one in a single pass; no
// id clears it everywhere. It moves the mark and not the keyboard focus, which callers set
// themselves.
void MenuBarView::setFocusedRow(std::optional<UUID> id) {
    focusedRow_ = id;
    for (MenuBarTunnelRow* r : rows_) r->setFocusOutlined(id && r->tunnel().id == *id);
}

void MenuBarView::focusFirstRow() {
    const std::optional<UUID> first =
        core::initialFocus(model_.store().groupedTunnels(), model_.store().policy());
    // With no tunnel to start on, the focus is left as it is.
    if (!first) return;
    // Marked before the keyboard focus is asked for: in a window that is not active yet, the
    // switch gets its focus event later, and the outline should show by then.
    setFocusedRow(first);
    if (MenuBarTunnelRow* r = row(*first)) r->connectSwitch()->setFocus(Qt::OtherFocusReason);
}

void MenuBarView::moveFocus(core::FocusMove move) {
    const std::optional<UUID> next =
        core::movedFocus(move, focusedRow_, model_.store().groupedTunnels(), model_.store().policy());
    // No answer means there is nowhere to go in that direction, and the present focus stays.
    if (!next) return;
    setFocusedRow(next);
    if (MenuBarTunnelRow* r = row(*next)) {
        r->connectSwitch()->setFocus(Qt::OtherFocusReason);
        // Scrolls by the whole row and not just by its switch, so the name and status come into
        // view as well.
        list_->ensureWidgetVisible(r, 0, 0);
    }
}

bool MenuBarView::eventFilter(QObject* watched, QEvent* event) {
    // The arrow keys on a switch move the focus between the tunnels' switches.
    static constexpr std::pair<int, core::FocusMove> arrows[] = {
        {Qt::Key_Up, core::FocusMove::up},
        {Qt::Key_Down, core::FocusMove::down},
        {Qt::Key_Left, core::FocusMove::left},
        {Qt::Key_Right, core::FocusMove::right},
    };
    // The type is tested first because the cast to QKeyEvent below is valid for key events alone.
    if (event->type() == QEvent::KeyPress && qobject_cast<components::Switch*>(watched)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        for (const auto& [arrow, move] : arrows) {
            if (key != arrow) continue;
            moveFocus(move);
            // The key is used up even when moveFocus found no target. Passed on, it would reach
            // QAbstractButton, which has its own handling of arrow keys and could move the focus
            // elsewhere.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The panel already counts as visible at this point, so refreshNotices can present a notice that
// was held back. The fit comes before the focus, so that the rows have their sizes when one is
// chosen.
void MenuBarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    fitList();
    focusFirstRow();
    refreshNotices();
}

void MenuBarView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The outline is not part of the column layout, so it has to be given the panel's size by hand
    // and put back above its siblings.
    dropHighlight_->setGeometry(rect());
    dropHighlight_->raise();
}

// Takes the alert down before the window goes. window() is the top-level widget around the panel,
// or the panel itself when it has none.
void MenuBarView::closePanel() {
    alert_->update(std::nullopt, true);
    if (QWidget* w = window()) w->close();
}

void MenuBarView::perform(core::FooterAction action) {
    // Closing comes before the action, so a dialog or window that the action opens appears after
    // the panel has gone.
    if (core::footerActionClosesPanel(action)) closePanel();
    appcore::Updates& updates = model_.updates();
    switch (action) {
        case core::FooterAction::importTunnel:
            openImporter();
            break;
        case core::FooterAction::paste:
            model_.importer().pasteFromClipboard();
            break;
        case core::FooterAction::openDashboard:
            model_.openDashboard();
            break;
        case core::FooterAction::openSettings:
            // The action may be unset, and there may be no application host; whichever is there
            // still does its part.
            if (model_.openSettingsAction()) model_.openSettingsAction()();
            if (auto host = appcore::sharedApplicationHost()) host->activate();
            break;
        case core::FooterAction::installUpdate:
            updates.installPendingUpdate();
            break;
        case core::FooterAction::checkForUpdates:
            if (auto host = appcore::sharedApplicationHost()) host->activate();
            // Without a controller, the command does no more than bring the application forward.
            if (auto* controller = updates.controller()) controller->checkForUpdates();
            break;
        case core::FooterAction::quit:
            options_.quit();
            break;
    }
}

void MenuBarView::openImporter() {
    // The footer and the empty state both lead here, and the chooser returns before the user has
    // decided; the flag keeps a second dialog from opening meanwhile.
    if (importing_) return;
    importing_ = true;
    // The dialog can outlive the panel. The guarded pointer turns null when the panel is deleted,
    // while the shared importer is kept alive by the callback, so the chosen files are still
    // imported.
    QPointer<MenuBarView> self(this);
    std::shared_ptr<appcore::ImportCoordinator> importer = model_.sharedImporter();
    options_.chooseFiles(this, [self, importer](appcore::ImporterResult result) {
        // Runs for a cancelled dialog too, as the default chooser calls back in both cases;
        // otherwise the importer could not be opened a second time.
        if (self) self->importing_ = false;
        importer->handleImporterResult(std::move(result));
    });
}

void MenuBarView::showInDashboard(const backend::Tunnel& tunnel) {
    // The selection is set before the dashboard opens, so that it can start on this tunnel.
    model_.setSelection(tunnel.id);
    closePanel();
    model_.openDashboard();
}

void MenuBarView::edit(const backend::Tunnel& tunnel) {
    closePanel();
    model_.editTunnel(tunnel);
}

// The flag is kept besides the outline's own state because dragMoveEvent answers from it.
void MenuBarView::setDropTargeted(bool targeted) {
    dropTargeted_ = targeted;
    dropHighlight_->setTargeted(targeted);
}

void MenuBarView::dragEnterEvent(QDragEnterEvent* event) {
    // Both must hold: the drag carries URLs and the policy accepts drops. The outline is then
    // decided from this answer by a rule of its own.
    const bool accepted = event->mimeData()->hasUrls() && core::acceptsDrop(model_.store().policy());
    setDropTargeted(core::showsDropHighlight(accepted, model_.store().policy()));
    if (accepted)
        event->acceptProposedAction();
    else
        event->ignore();
}

// Move events arrive in quick succession, so they reuse what was settled on entering instead of
// asking the policy again.
void MenuBarView::dragMoveEvent(QDragMoveEvent* event) {
    if (dropTargeted_)
        event->acceptProposedAction();
    else
        event->ignore();
}

void MenuBarView::dragLeaveEvent(QDragLeaveEvent* event) {
    setDropTargeted(false);
    QWidget::dragLeaveEvent(event);
}

void MenuBarView::dropEvent(QDropEvent* event) {
    // A drop is not followed by a leave event, so the outline has to be cleared here as well.
    setDropTargeted(false);
    // Asked again and not taken from the drag's start, as the policy can change while the files
    // hover over the panel.
    if (!core::acceptsDrop(model_.store().policy()) || !event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    const QList<QUrl> dropped = event->mimeData()->urls();
    event->acceptProposedAction();
    // Accepted at once; the import runs on afterwards, also when the panel closes meanwhile.
    model_.importer().importFiles(std::vector<QUrl>(dropped.begin(), dropped.end()));
}

}  // namespace tulvo::menubar
