/*
 * Shows one tunnel: a toolbar, a status section with switch, notices and live figures, and a
 * throughput graph. The constructor builds the widgets once, mostly empty; validate works out the
 * configuration's issue, and render fills, shows and hides everything from tunnel_, the policy and
 * that issue. New tunnel data comes in through setTunnel, policy changes call render, and runtime
 * changes refresh just the status line and the figures. Actions go to the store or the model, and
 * the ones that finish later take copies of what they need, because the pane may be gone by then.
 */
#include "Tulvo/app/TunnelDetailView.hpp"

#include <algorithm>

#include <QAccessibleWidget>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/appcore/ConfDocument.hpp"
#include "Tulvo/appcore/system/LocalNetworks.hpp"
#include "Tulvo/appviews/DiagnosticsView.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/ActionMenu.hpp"
#include "Tulvo/components/EmptyState.hpp"
#include "Tulvo/components/HostLabel.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/RoundedCard.hpp"
#include "Tulvo/components/StatusDot.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"
#include "Tulvo/graph/ThroughputGraph.hpp"
#include "WidgetSupport.hpp"

namespace tulvo::app {

namespace {

// One live figure: its label for assistive technologies, its spoken form as the value.
class StatCell : public QWidget {
  public:
    explicit StatCell(QWidget* parent) : QWidget(parent) {}
    // Read by the accessible interface below, and written by LiveStats::refresh before it
    // announces a change.
    QString spokenValue;
};

// Presents a cell as a single text element. Reporting no children hides the two labels inside, so
// a screen reader does not read the figure a second time in its visual form.
class StatCellAccessible : public QAccessibleWidget {
  public:
    explicit StatCellAccessible(StatCell* cell) : QAccessibleWidget(cell, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        auto* cell = static_cast<StatCell*>(widget());
        if (t == QAccessible::Name) return cell->accessibleName();
        if (t == QAccessible::Value || t == QAccessible::Description) return cell->spokenValue;
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

QAccessibleInterface* statCellFactory(const QString&, QObject* object) {
    // The cast decides, not the class name passed in: StatCell has no meta-object of its own, so
    // Qt reports it under its base class's name. Returning null for other objects lets Qt go on to
    // its other factories.
    if (auto* cell = dynamic_cast<StatCell*>(object)) return new StatCellAccessible(cell);
    return nullptr;
}

// The desktop's save dialog, modal to the window, without an event loop of its own.
void chooseWithSaveDialog(QWidget* window, const QString& name,
                          std::function<void(std::optional<QString>)> chosen) {
    auto* dialog = new QFileDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(QString::fromStdString(appcore::ConfDocument::contentType().nameFilter()));
    dialog->selectFile(name);
    // The callback runs after this function has returned, once the dialog finishes. Cancelling, or
    // accepting without a file name, gives nullopt, so the caller has one case for both.
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, chosen = std::move(chosen)](int result) {
                         const QStringList files = dialog->selectedFiles();
                         if (result == QDialog::Accepted && !files.isEmpty() && !files.front().isEmpty()) {
                             chosen(files.front());
                         } else {
                             chosen(std::nullopt);
                         }
                     });
    dialog->open();
}

QToolButton* toolbarButton(const core::ToolbarItem& item, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(backend::qs(item.title));
    button->setToolTip(backend::qs(item.help));
    button->setAccessibleName(backend::qs(item.title));
    components::setLabelSymbol(button, item.symbol);
    // Only the icon is drawn, so the title remains as the accessible name and the help text
    // appears as the tooltip.
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setAutoRaise(true);
    // The button can be reached with the Tab key, but a mouse click does not take the focus away
    // from where it was.
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

}  // namespace

// ---- live figures ----

LiveStats::LiveStats(std::shared_ptr<backend::TunnelLive> live, std::function<Date()> now, QWidget* parent)
    : QWidget(parent), live_(std::move(live)), now_(std::move(now)) {
    // The static initializer installs the factory once for the whole process, however many panes
    // are made, and before the first cell exists.
    static const bool installed = [] {
        QAccessible::installFactory(statCellFactory);
        return true;
    }();
    (void)installed;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    // Four cells are made once and reused. refresh fills as many as there are figures and hides
    // the rest, so no widgets are created or deleted while the figures change.
    for (int i = 0; i < 4; ++i) {
        auto* cell = new StatCell(this);
        auto* column = new QVBoxLayout(cell);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto* label = new QLabel(cell);
        label->setFont(
            components::withWeight(components::textStyleFont(components::TextStyle::caption), QFont::Medium));
        label->setWordWrap(true);
        auto* value = new QLabel(cell);
        value->setFont(components::withWeight(components::textStyleFont(components::TextStyle::callout),
                                              QFont::DemiBold));
        value->setWordWrap(true);
        column->addWidget(label);
        column->addWidget(value);
        column->addStretch(1);
        row->addWidget(cell, 1, Qt::AlignTop);
        cellWidgets_.push_back(cell);
        labels_.push_back(label);
        values_.push_back(value);
    }
    // A missing live_ is allowed: nothing is connected, and refresh hides all four cells.
    if (live_) connect(live_.get(), &backend::TunnelLive::runtimeChanged, this, &LiveStats::refresh);
    refresh();
}

void LiveStats::refresh() {
    cells_ = live_ ? core::liveStatCells(*live_, now_ ? now_() : std::chrono::system_clock::now())
                   : std::vector<core::LiveStatCell>{};
    for (std::size_t i = 0; i < cellWidgets_.size(); ++i) {
        auto* cell = static_cast<StatCell*>(cellWidgets_[i]);
        // With three figures, cells 0 to 2 are filled and cell 3 is hidden. A fifth figure would
        // have no cell, since the loop runs over the widgets.
        const bool shown = i < cells_.size();
        cell->setVisible(shown);
        if (!shown) continue;
        labels_[i]->setText(backend::qs(cells_[i].label));
        values_[i]->setText(backend::qs(cells_[i].value));
        cell->setAccessibleName(backend::qs(cells_[i].label));
        const QString spoken = backend::qs(cells_[i].accessibilityValue);
        // Assistive technologies are told only when the spoken text differs, so a refresh with
        // equal figures stays silent. The new text is stored first, because a listener may read it
        // back while handling the event. The event names the description, which StatCellAccessible
        // answers with this same text.
        if (spoken != cell->spokenValue) {
            cell->spokenValue = spoken;
            if (QAccessible::isActive()) {
                QAccessibleEvent event(cell, QAccessible::DescriptionChanged);
                QAccessible::updateAccessibility(&event);
            }
        }
    }
}

// ---- status line ----

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
    setWordWrap(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Plain text keeps characters such as < or & in the message from being read as markup.
    setTextFormat(Qt::PlainText);
    // A change of appearance recolours the line with the ink of the last content shown, without
    // needing the tunnel again.
    components::watchAppearance(this, [this] { restyle(); });
}

// This overload hides QWidget::show for a StatusLine, so visibility is better changed through
// setVisible.
void StatusLine::show(const backend::Tunnel& tunnel, const backend::TunnelLive& live) {
    content_ = core::statusLine(tunnel, live);
    setText(backend::qs(content_.text));
    restyle();
}

void StatusLine::restyle() {
    QPalette p = palette();
    // Both text roles get the same ink, so the colour holds whichever of them the label draws
    // with. The rest of the palette is kept.
    p.setColor(QPalette::WindowText, components::inkColor(content_.ink, this));
    p.setColor(QPalette::Text, components::inkColor(content_.ink, this));
    setPalette(p);
}

// ---- switch ----

ConnectionSwitch::ConnectionSwitch(QWidget* parent) : components::Switch(parent) {
    // clicked comes from a user's press and not from setChecked, so update can follow the tunnel's
    // state without starting another toggle. Connecting to toggled instead would make each state
    // change act on the tunnel.
    connect(this, &QAbstractButton::clicked, this, &ConnectionSwitch::press);
}

void ConnectionSwitch::update(const backend::Tunnel& tunnel, std::function<void()> toggle) {
    // The callback is replaced at each update, so a press runs the latest one. An empty callback
    // makes the press do nothing.
    toggle_ = std::move(toggle);
    const core::ConnectionSwitchContent content = core::connectionSwitch(tunnel);
    setAccessibleName(backend::qs(content.accessibilityLabel));
    setChecked(content.on);
}

void ConnectionSwitch::press() {
    if (toggle_) toggle_();
}

// ---- the pane ----

TunnelDetailView::TunnelDetailView(appcore::AppModel& model, const backend::Tunnel& tunnel, Options options,
                                   QWidget* parent)
    : QWidget(parent), model_(model), tunnel_(tunnel), options_(std::move(options)) {
    if (!options_.localNetworks) options_.localNetworks = [] { return appcore::system::localNetworks(); };
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
    if (!options_.chooseExportFile) options_.chooseExportFile = chooseWithSaveDialog;
    live_ = model_.store().live(tunnel_.id);
    build();
    validate();
    render();
    // A policy change needs no new validation: the issue depends on the configuration and the
    // local networks, while render reads the policy afresh.
    connect(&model_.store(), &appcore::TunnelStore::policyChanged, this, &TunnelDetailView::render);
    // Only the status line is updated here, since LiveStats listens to the same signal itself. A
    // full render at each runtime change would repeat work that depends on nothing in it.
    connect(live_.get(), &backend::TunnelLive::runtimeChanged, this,
            [this] { status_->show(tunnel_, *live_); });
}

TunnelDetailView::~TunnelDetailView() = default;

void TunnelDetailView::build() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(buildToolbar());

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The form takes the width of the viewport, so long texts wrap instead of running past the
    // edge; the horizontal scroll bar is off for the same reason.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Must exist before buildStatusSection, which uses it as the parent of its card.
    form_ = new QWidget(scroll);
    auto* formLayout = new QVBoxLayout(form_);
    formLayout->setContentsMargins(20, 16, 20, 16);
    formLayout->setSpacing(14);

    formLayout->addWidget(buildStatusSection());

    // The card starts empty. render puts the graph into it when the content calls for one and
    // hides the card otherwise.
    graphSection_ = new components::RoundedCard(form_);
    graphLayout_ = new QVBoxLayout(graphSection_);
    graphLayout_->setContentsMargins(14, 6, 14, 6);
    formLayout->addWidget(graphSection_);
    formLayout->addStretch(1);

    scroll->setWidget(form_);
    root->addWidget(scroll, 1);

    components::HostLabel::markAsHost(this);
    // Owned by the form and not stored in a member; render finds it again by type to update the
    // name.
    new components::HostLabel(form_, backend::qs(tunnel_.name));
}

// The toolbar: the tunnel's name, then Reconnect, Edit, Diagnostics and the More menu.
QToolBar* TunnelDetailView::buildToolbar() {
    toolbar_ = new QToolBar(this);
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setIconSize(QSize(18, 18));
    toolbarTitle_ = new QLabel(toolbar_);
    toolbarTitle_->setFont(
        components::withWeight(components::textStyleFont(components::TextStyle::title3), QFont::Bold));
    toolbarTitle_->setContentsMargins(8, 0, 8, 0);
    components::makeAccessibilityElement(toolbarTitle_, QAccessible::Heading);
    toolbar_->addWidget(toolbarTitle_);
    auto* spacer = new QWidget(toolbar_);
    // The expanding spacer takes the free width and so pushes the buttons to the far end, away
    // from the title.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(spacer);
    reconnect_ = toolbarButton(core::toolbarItem(core::ToolbarItem::Action::reconnect), toolbar_);
    reconnect_->setObjectName(QStringLiteral("reconnect"));
    connect(reconnect_, &QAbstractButton::clicked, this, &TunnelDetailView::reconnect);
    toolbar_->addWidget(reconnect_);
    edit_ = toolbarButton(core::toolbarItem(core::ToolbarItem::Action::edit), toolbar_);
    edit_->setObjectName(QStringLiteral("edit"));
    connect(edit_, &QAbstractButton::clicked, this, &TunnelDetailView::edit);
    toolbar_->addWidget(edit_);
    diagnostics_ = toolbarButton(core::toolbarItem(core::ToolbarItem::Action::diagnostics), toolbar_);
    diagnostics_->setObjectName(QStringLiteral("diagnostics"));
    connect(diagnostics_, &QAbstractButton::clicked, this, &TunnelDetailView::showDiagnostics);
    toolbar_->addWidget(diagnostics_);
    more_ = buildMoreMenu();
    toolbar_->addWidget(more_);
    return toolbar_;
}

// The More menu: Duplicate, Export, Diagnostics and Delete, made each time it opens.
components::ActionMenu* TunnelDetailView::buildMoreMenu() {
    const core::ToolbarItem moreItem = core::toolbarItem(core::ToolbarItem::Action::more);
    auto* more = new components::ActionMenu(
        backend::qs(moreItem.title), moreItem.symbol,
        [this](QMenu& menu) {
            for (const auto& item : core::moreMenuItems()) {
                // An empty entry in the list stands for a separator.
                if (!item) {
                    menu.addSeparator();
                    continue;
                }
                QAction* action = menu.addAction(components::labelSymbolIcon(item->symbol, &menu),
                                                 backend::qs(item->title));
                switch (item->action) {
                    case core::ToolbarItem::Action::duplicate:
                        // Each action belongs to the menu it was added to, and its connection ends
                        // with either the action or the pane.
                        connect(action, &QAction::triggered, this, &TunnelDetailView::duplicate);
                        break;
                    case core::ToolbarItem::Action::exportFile:
                        connect(action, &QAction::triggered, this, &TunnelDetailView::exportFile);
                        break;
                    case core::ToolbarItem::Action::diagnostics:
                        connect(action, &QAction::triggered, this, &TunnelDetailView::showDiagnostics);
                        break;
                    case core::ToolbarItem::Action::deleteTunnel:
                        connect(action, &QAction::triggered, this, &TunnelDetailView::deleteRequested);
                        break;
                    default:
                        break;
                }
            }
        },
        toolbar_);
    more->setObjectName(QStringLiteral("more"));
    more->setTitleShown(false);
    more->setSymbolSize(18);
    more->setPadding(QMargins(6, 4, 6, 4));
    more->setHoverFill();
    more->setToolTip(backend::qs(moreItem.title));
    components::KeyboardOutline::attach(more);
    return more;
}

// The section of the tunnel's state: the header, the extension's notice, the configuration's
// problem and the live figures.
QWidget* TunnelDetailView::buildStatusSection() {
    auto* section = new components::RoundedCard(form_);
    auto* sectionLayout = new QVBoxLayout(section);
    sectionLayout->setContentsMargins(14, 10, 14, 12);
    sectionLayout->setSpacing(10);

    sectionLayout->addLayout(buildHeader(section));

    extension_ = new components::ExtensionNotice(section);
    // The notice follows the activator by itself, so render does not touch it.
    extension_->follow(model_.activator());
    sectionLayout->addWidget(extension_);

    sectionLayout->addWidget(buildProblemNotice(section));

    // The figures use the same clock as the graph, so a replaced clock in the options governs
    // both.
    stats_ = new LiveStats(live_, options_.now, section);
    stats_->setObjectName(QStringLiteral("liveStats"));
    sectionLayout->addWidget(stats_);
    return section;
}

// The header: the status dot, the name over the status line, and the connect switch.
QHBoxLayout* TunnelDetailView::buildHeader(QWidget* section) {
    auto* header = new QHBoxLayout();
    header->setSpacing(14);
    header->setContentsMargins(0, 4, 0, 4);
    // The health given here is only the starting value; render sets it again from the current
    // tunnel.
    dot_ = new components::StatusDot(tunnel_.displayHealth(), 26, section);
    header->addWidget(dot_, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout();
    titles->setSpacing(2);
    name_ = new QLabel(section);
    name_->setObjectName(QStringLiteral("name"));
    name_->setFont(
        components::withWeight(components::textStyleFont(components::TextStyle::title2), QFont::DemiBold));
    name_->setWordWrap(true);
    name_->setTextFormat(Qt::PlainText);
    components::makeAccessibilityElement(name_, QAccessible::Heading);
    status_ = new StatusLine(section);
    status_->setObjectName(QStringLiteral("statusLine"));
    titles->addWidget(name_);
    titles->addWidget(status_);
    // The titles get all the stretch, so a long name wraps in the middle while the dot and the
    // switch keep their size at the two ends.
    header->addLayout(titles, 1);
    switch_ = new ConnectionSwitch(section);
    switch_->setObjectName(QStringLiteral("connectionSwitch"));
    header->addWidget(switch_, 0, Qt::AlignVCenter);
    return header;
}

// The configuration's problem with its button that opens the editor.
QWidget* TunnelDetailView::buildProblemNotice(QWidget* section) {
    // Only the frame is built here. The symbol, the text and the button title stay empty until
    // render has an issue to show.
    problem_ = new QWidget(section);
    problem_->setObjectName(QStringLiteral("problem"));
    auto* problemRow = new QHBoxLayout(problem_);
    problemRow->setContentsMargins(0, 0, 0, 0);
    problemRow->setSpacing(8);
    problemSymbol_ = new QLabel(problem_);
    components::makeAccessibilityElement(problemSymbol_, QAccessible::Graphic);
    problemText_ = new QLabel(problem_);
    problemText_->setObjectName(QStringLiteral("problemText"));
    problemText_->setWordWrap(true);
    problemText_->setTextFormat(Qt::PlainText);
    problemText_->setFont(components::textStyleFont(components::TextStyle::callout));
    problemEdit_ = new QPushButton(problem_);
    problemEdit_->setObjectName(QStringLiteral("problemEdit"));
    connect(problemEdit_, &QAbstractButton::clicked, this, &TunnelDetailView::edit);
    problemRow->addWidget(problemSymbol_, 0, Qt::AlignTop);
    problemRow->addWidget(problemText_, 1);
    problemRow->addSpacing(8);
    problemRow->addWidget(problemEdit_, 0, Qt::AlignTop);
    return problem_;
}

void TunnelDetailView::setTunnel(const backend::Tunnel& tunnel) {
    // Compared before tunnel_ is overwritten. If only the state changed, the text is equal and the
    // configuration is present on both sides, so the local networks are not read again. The
    // presence test catches a configuration that appears or vanishes while the text stays the
    // same. The new tunnel must have the same id as the old one, because live_ was looked up once,
    // in the constructor.
    const bool textChanged =
        tunnel.wgQuick != tunnel_.wgQuick || tunnel.config.has_value() != tunnel_.config.has_value();
    tunnel_ = tunnel;
    if (textChanged) validate();
    render();
}

void TunnelDetailView::validate() {
    std::vector<ConfigIssue> issues;
    // Without a configuration the list stays empty; shownIssue then decides from an empty list.
    // The networks are read at each call, so the check uses the current ones.
    if (tunnel_.config) issues = tunnel_.config->validate(options_.localNetworks());
    issue_ = core::shownIssue(issues);
}

// Can be called at any time and as often as needed: each call sets the widgets from the current
// state instead of adding to the last one. It does not validate, so issue_ must be up to date
// beforehand.
void TunnelDetailView::render() {
    const ManagedPolicy& policy = model_.store().policy();
    content_ = core::detailContent(tunnel_, policy, issue_.has_value());
    const QString name = backend::qs(tunnel_.name);

    toolbarTitle_->setText(name);
    toolbarTitle_->setAccessibleName(name);
    setWindowTitle(name);
    if (auto* label = form_->findChild<components::HostLabel*>()) label->setLabel(name);
    reconnect_->setVisible(content_.showsReconnect);
    reconnect_->setEnabled(content_.reconnectEnabled);
    edit_->setVisible(content_.showsEdit);
    more_->setVisible(content_.showsMoreMenu);
    diagnostics_->setVisible(content_.showsDiagnosticsButton);
    // QToolBar keeps its own visibility per action; follow the buttons'. (Only theirs: the title
    // and the spacer count as hidden until the pane is first shown.)
    const QWidget* buttons[] = {reconnect_, edit_, more_, diagnostics_};
    for (QAction* action : toolbar_->actions()) {
        QWidget* w = toolbar_->widgetForAction(action);
        // isHidden reports what setVisible asked for just above. isVisible would also be false for
        // a wanted button while the pane itself is not on screen, and the toolbar would lose it.
        if (std::find(std::begin(buttons), std::end(buttons), w) != std::end(buttons))
            action->setVisible(!w->isHidden());
    }

    dot_->setHealth(tunnel_.displayHealth());
    name_->setText(name);
    name_->setAccessibleName(name);
    status_->show(tunnel_, *live_);
    switch_->setVisible(content_.showsSwitch);
    switch_->setEnabled(content_.switchEnabled);
    // Comes after the tunnel has been stored, so the switch shows the state just received,
    // whatever its last click left behind. toggle reads tunnel_ when pressed, not now.
    switch_->update(tunnel_, [this] { toggle(); });

    problem_->setVisible(content_.showsProblemNotice && issue_);
    // Both conditions are needed: the content may ask for the notice, but the issue is
    // dereferenced to build its text.
    if (content_.showsProblemNotice && issue_) {
        const core::ProblemNoticeContent notice = tulvo::app::core::problemNotice(*issue_);
        // The pixel ratio keeps the 14-point symbol sharp on dense screens, and the ink is looked
        // up again at each render.
        problemSymbol_->setPixmap(components::symbolPixmap(
            notice.symbol, 14, components::inkColor(notice.ink, this), devicePixelRatioF()));
        problemSymbol_->setAccessibleName(backend::qs(notice.symbolLabel));
        problemText_->setText(backend::qs(notice.text));
        problemEdit_->setText(backend::qs(notice.editTitle));
    }

    stats_->setVisible(content_.showsLiveStats);
    // The figures are brought up to date on becoming visible, without waiting for the next runtime
    // signal.
    if (content_.showsLiveStats) stats_->refresh();

    // A graph already there is kept across renders; it is built on the change from hidden to shown
    // and deleted on the way back. Deleting it also takes it out of its layout, and the null
    // pointer tells fitGraph that there is nothing to size.
    if (content_.showsGraph && !graph_) {
        graph::ThroughputGraph::Options graphOptions;
        graphOptions.clock = options_.now;
        graph_ =
            new graph::ThroughputGraph(live_, core::graphPlotHeight(height()), graphOptions, graphSection_);
        graph_->setObjectName(QStringLiteral("graph"));
        graphLayout_->addWidget(graph_);
    } else if (!content_.showsGraph && graph_) {
        delete graph_;
        graph_ = nullptr;
    }
    graphSection_->setVisible(content_.showsGraph);
    // Last, because the graph may have been created just above.
    fitGraph();
}

void TunnelDetailView::fitGraph() {
    if (!graph_) return;
    // Rounded to whole pixels: a computed height of 180.4 gives 180, and 180.5 gives 181.
    const int plot = static_cast<int>(std::lround(core::graphPlotHeight(height())));
    // Setting the height again would trigger another layout pass, so equal values are skipped. The
    // minimum is compared as well, because the layout may have given the plot the right height by
    // chance while it is not yet fixed.
    if (graph_->plot()->height() != plot || graph_->plot()->minimumHeight() != plot)
        graph_->plot()->setFixedHeight(plot);
}

void TunnelDetailView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // height() already returns the new size here, so the plot follows the pane as it is resized.
    fitGraph();
}

// ---- actions ----

void TunnelDetailView::toggle() {
    // The store and the tunnel are passed as parameters and not captured. A coroutine copies its
    // parameters into its own frame, but captures live in the lambda object, which is gone once
    // this statement ends. The shared store and the tunnel's copy also let the work finish after
    // the pane has been closed.
    detail::detach(
        [](std::shared_ptr<appcore::TunnelStore> store, backend::Tunnel tunnel) -> QCoro::Task<void> {
            auto toggling = store->toggle(tunnel, true);
            co_await toggling;
        }(model_.sharedStore(), tunnel_));
}

void TunnelDetailView::reconnect() {
    // Built like toggle, with parameters in place of captures, so the task depends on neither the
    // pane nor the lambda after the first suspension.
    detail::detach(
        [](std::shared_ptr<appcore::TunnelStore> store, backend::Tunnel tunnel) -> QCoro::Task<void> {
            auto reconnecting = store->reconnect(tunnel, true);
            co_await reconnecting;
        }(model_.sharedStore(), tunnel_));
}

void TunnelDetailView::edit() {
    model_.editTunnel(tunnel_);
}

void TunnelDetailView::duplicate() {
    // The model is held weakly until the task starts, and nothing happens if it has gone. Once
    // locked, it stays alive across the wait. The error callback is copied from the options, so
    // the pane is not needed to report a failure.
    detail::detach([](std::weak_ptr<appcore::AppModel> weak, backend::Tunnel tunnel,
                      std::function<void(const QString&)> failed) -> QCoro::Task<void> {
        auto model = weak.lock();
        if (!model) co_return;
        std::optional<UUID> copy;
        std::exception_ptr error;
        try {
            auto duplicating = model->store().duplicate(tunnel);
            copy = co_await duplicating;
        } catch (...) {
            // The exception is kept and reported after the try block, so that success and failure
            // are handled in one place.
            error = std::current_exception();
        }
        if (copy) {
            // The selection moves to the copy only on success. A result with neither a copy nor an
            // error changes nothing.
            model->setSelection(*copy);
        } else if (error && failed) {
            failed(backend::qs(backend::descriptionOf(error)));
        }
    }(model_.weak_from_this(), tunnel_, options_.actionError));
}

void TunnelDetailView::exportFile() {
    // The pane may go while the dialog is open (its tunnel removed meanwhile, through the control
    // socket or another window): what the export writes and where its failure goes are taken now.
    options_.chooseExportFile(
        window(), backend::qs(core::exportFileName(tunnel_.name)),
        [document = appcore::ConfDocument{core::exportedText(tunnel_, content_.restricted)},
         failed = options_.actionError](std::optional<QString> path) {
            // The user cancelled, which is not an error and is not reported.
            if (!path) return;
            try {
                document.write(path->toStdString());
            } catch (...) {
                if (failed) failed(backend::qs(core::exportFailureText()));
            }
        });
}

void TunnelDetailView::showDiagnostics() {
    // Both the toolbar button and the menu entry lead here, so a second request raises the open
    // window instead of making another.
    if (diagnosticsWindow_) {
        diagnosticsWindow_->raise();
        return;
    }
    auto* view = new appviews::DiagnosticsView(
        std::make_shared<appcore::DiagnosticsModel>(model_.sharedStore(), tunnel_.id),
        appviews::DiagnosticsView::Options{}, window());
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowModality(Qt::WindowModal);
    diagnosticsWindow_ = view;
    view->open();
}

}  // namespace tulvo::app
