/*
 * Builds the settings window: a tab widget with a general pane that follows the app's settings and
 * updates, and an about pane whose texts are set once. In the general pane, data moves one way.
 * Model signals, a show event or an install attempt lead to a refresh, which gathers the inputs,
 * lets the core turn them into texts and flags, and writes those to the widgets. Clicks change the
 * model or the tool link and leave the redraw to that same path, so the widgets must exist before
 * the first refresh. When sections appear or go, the window measures the panes again and sets its
 * own height.
 */
#include "Tulvo/menubar/SettingsWindow.hpp"

#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Tulvo/appcore/Announcer.hpp"
#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/appcore/Diagnostics.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/HostLabel.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/PlainButton.hpp"
#include "Tulvo/components/RoundedCard.hpp"
#include "Tulvo/components/Switch.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"
#include "Tulvo/menubar/core/ToolLink.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::menubar {

namespace {

// The text format is fixed to plain because Qt's automatic detection would otherwise read a string
// with tags in it as rich text. An error message or a command is thus shown character for
// character.
QLabel* wrappingLabel(QWidget* parent, const QFont& font = QFont()) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    // A default-constructed QFont stands for "no font given": the label then keeps the font it
    // inherits from its parent instead of getting one of its own.
    if (font != QFont()) label->setFont(font);
    return label;
}

// A group of the form: a rounded card of rows, with its header above it.
class Card : public components::RoundedCard {
  public:
    // The card owns its column, and its rows are added later through rows().
    explicit Card(QWidget* parent) : components::RoundedCard(parent) {
        auto* rows = new QVBoxLayout(this);
        rows->setContentsMargins(12, 10, 12, 10);
        rows->setSpacing(10);
    }
    // The cast is unchecked and relies on the constructor having installed a QVBoxLayout. Giving a
    // card another kind of layout would make each use of rows() undefined behaviour.
    QVBoxLayout* rows() const { return static_cast<QVBoxLayout*>(layout()); }
};

// Plain pointers into the widget tree. Qt's parents own the widgets, so a Section can be copied
// and dropped freely. The header stays null when the section was made without one.
struct Section {
    QWidget* widget = nullptr;
    QLabel* header = nullptr;
    Card* card = nullptr;
};

// Header and card share one wrapper widget, so hiding that widget hides the whole section. The
// refresh does this with the updates and the tool sections. Callers that pass false for the header
// must not touch the returned header.
Section addSection(QVBoxLayout* form, QWidget* parent, bool withHeader) {
    Section s;
    s.widget = new QWidget(parent);
    auto* column = new QVBoxLayout(s.widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    if (withHeader) {
        s.header = new QLabel(s.widget);
        s.header->setTextFormat(Qt::PlainText);
        s.header->setFont(components::withWeight(
            components::textStyleFont(components::TextStyle::subheadline), QFont::DemiBold));
        s.header->setContentsMargins(4, 0, 4, 0);
        // The text is still empty here. Callers set both the text and the accessible name
        // afterwards, and have to keep the two equal.
        components::makeAccessibilityElement(s.header, QAccessible::Heading);
        column->addWidget(s.header);
    }
    s.card = new Card(s.widget);
    column->addWidget(s.card);
    form->addWidget(s.widget);
    return s;
}

// A row of the form: a title at the leading edge, a control at the trailing edge.
QLabel* addRow(Card* card, QWidget* control) {
    // The row is a bare layout without a widget, so a row made here cannot be hidden as a unit.
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* title = wrappingLabel(card);
    // The stretch of 1 gives the title the spare width, which pushes the control to the trailing
    // edge and leaves the title room to wrap.
    row->addWidget(title, 1);
    // Callers may pass a control that has no parent yet; from here on the card owns it.
    control->setParent(card);
    row->addWidget(control, 0, Qt::AlignVCenter);
    card->rows()->addLayout(row);
    return title;
}

// Both panes take their margins and spacing from here, and the installed layout is the one that
// SettingsView::fit measures.
QVBoxLayout* formLayout(QWidget* pane) {
    auto* form = new QVBoxLayout(pane);
    form->setContentsMargins(20, 16, 20, 20);
    form->setSpacing(18);
    return form;
}

}  // namespace

// ---- GeneralSettings ----

GeneralSettings::GeneralSettings(appcore::AppModel& model, QWidget* parent)
    : GeneralSettings(model, Options{}, parent) {}

// The order matters. The sections create the widgets that connectControls connects and that
// refresh writes to, and refreshToolState ends in a refresh, so it has to come after them. Options
// left out by the caller are filled in first because refreshToolState dereferences the candidates.
GeneralSettings::GeneralSettings(appcore::AppModel& model, Options options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
    if (!options_.toolCandidates) options_.toolCandidates = core::toolPathCandidates();
    if (options_.linkPath.empty()) options_.linkPath = core::defaultToolLinkPath();
    QVBoxLayout* form = formLayout(this);

    addGeneralSection(form);
    addUpdatesSection(form);
    addToolSection(form);
    form->addStretch(1);

    connectControls();
    followSettings();
    refreshToolState();
    components::watchAppearance(this, [this] { restyle(); });
}

// Open at login, with the error of its last change, and the taskbar entry.
void GeneralSettings::addGeneralSection(QVBoxLayout* form) {
    // This section has no header, so general.header is null.
    const Section general = addSection(form, this, false);
    openAtLogin_ = new components::Switch;
    openAtLogin_->setObjectName(QStringLiteral("openAtLogin"));
    openAtLoginTitle_ = addRow(general.card, openAtLogin_);
    loginError_ = wrappingLabel(general.card, components::textStyleFont(components::TextStyle::callout));
    loginError_->setObjectName(QStringLiteral("loginError"));
    // Added between the two rows, so the message stands directly under the switch it belongs to.
    general.card->rows()->addWidget(loginError_);
    showInDock_ = new components::Switch;
    showInDock_->setObjectName(QStringLiteral("showInDock"));
    showInDockTitle_ = addRow(general.card, showInDock_);
}

// The updates: automatic checks and installs, and "Check for Updates".
void GeneralSettings::addUpdatesSection(QVBoxLayout* form) {
    const Section updates = addSection(form, this, true);
    // The wrapper is kept, not just the card, so that refresh can hide header and card together
    // when the updates are not to be shown.
    updates_ = updates.widget;
    updates_->setObjectName(QStringLiteral("updates"));
    updatesHeader_ = updates.header;
    automaticChecks_ = new components::Switch;
    automaticChecks_->setObjectName(QStringLiteral("automaticChecks"));
    automaticChecksTitle_ = addRow(updates.card, automaticChecks_);
    automaticInstalls_ = new components::Switch;
    automaticInstalls_->setObjectName(QStringLiteral("automaticInstalls"));
    automaticInstallsTitle_ = addRow(updates.card, automaticInstalls_);
    // The button has no text yet; its title and its enabled state come from the refresh.
    auto* check = new QPushButton(updates.card);
    check->setObjectName(QStringLiteral("checkForUpdates"));
    check_ = check;
    auto* checkRow = new QHBoxLayout;
    checkRow->addWidget(check);
    // The trailing stretch keeps the button at its natural width at the leading edge.
    checkRow->addStretch(1);
    updates.card->rows()->addLayout(checkRow);
}

// The command-line tool: its button, what it does, and the command that installs it by hand.
void GeneralSettings::addToolSection(QVBoxLayout* form) {
    const Section tool = addSection(form, this, true);
    tool_ = tool.widget;
    tool_->setObjectName(QStringLiteral("tool"));
    toolHeader_ = tool.header;
    // Created without a parent; addRow hands it to the card.
    auto* install = new QPushButton;
    install->setObjectName(QStringLiteral("install"));
    install_ = install;
    toolLabel_ = addRow(tool.card, install);
    toolLabel_->setObjectName(QStringLiteral("toolLabel"));
    toolExplanation_ = wrappingLabel(tool.card);
    toolExplanation_->setObjectName(QStringLiteral("toolExplanation"));
    tool.card->rows()->addWidget(toolExplanation_);
    // A widget and not a bare layout, so that one setVisible call hides the command together with
    // its copy button.
    commandRow_ = new QWidget(tool.card);
    auto* commandRow = new QHBoxLayout(commandRow_);
    commandRow->setContentsMargins(0, 0, 0, 0);
    toolCommandLabel_ =
        wrappingLabel(commandRow_, components::monospacedTextStyleFont(components::TextStyle::callout));
    toolCommandLabel_->setObjectName(QStringLiteral("toolCommand"));
    toolCommandLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The title is empty here and is not drawn. The refresh still sets it, along with the
    // accessible name and the tooltip, because the symbol alone carries no words.
    auto* copy = new components::PlainButton(QString(), "doc.on.doc", commandRow_);
    copy->setObjectName(QStringLiteral("copyCommand"));
    copy->setTitleShown(false);
    copy->setSymbolSize(16);
    copy->setPadding(QMargins(4, 4, 4, 4));
    copy_ = copy;
    commandRow->addWidget(toolCommandLabel_, 1);
    commandRow->addWidget(copy, 0, Qt::AlignVCenter);
    tool.card->rows()->addWidget(commandRow_);
}

// What the switches and buttons do.
void GeneralSettings::connectControls() {
    // The handlers listen to clicked, not toggled: setChecked in refresh emits toggled but not
    // clicked, so redrawing a switch does not write back to the settings. The new value is the
    // opposite of the model's, not of the switch's. With launchAtLogin() false, a click requests
    // true whatever the switch shows at that moment.
    connect(openAtLogin_, &QAbstractButton::clicked, this,
            [this] { model_.settings().setLaunchAtLogin(!model_.settings().launchAtLogin()); });
    connect(showInDock_, &QAbstractButton::clicked, this,
            [this] { model_.settings().setShowInDock(!model_.settings().showInDock()); });
    // There may be no update controller, and a click then changes nothing. The same holds for the
    // two handlers that follow.
    connect(automaticChecks_, &QAbstractButton::clicked, this, [this] {
        if (auto* controller = model_.updates().controller())
            controller->updater().setAutomaticallyChecksForUpdates(!model_.updates().automaticallyChecks());
    });
    connect(automaticInstalls_, &QAbstractButton::clicked, this, [this] {
        if (auto* controller = model_.updates().controller())
            controller->updater().setAutomaticallyDownloadsUpdates(!model_.updates().automaticallyInstalls());
    });
    connect(check_, &QAbstractButton::clicked, this, [this] {
        // The app is activated before the check begins. Host and controller are tested separately,
        // so a missing host does not prevent the check.
        if (auto host = appcore::sharedApplicationHost()) host->activate();
        if (auto* controller = model_.updates().controller()) controller->checkForUpdates();
    });
    connect(install_, &QAbstractButton::clicked, this, &GeneralSettings::installTool);
    connect(copy_, &QAbstractButton::clicked, this, [this] {
        // Copies the text from the last refresh, which is the command the label shows. Without a
        // command there is nothing to copy and the clipboard keeps its content.
        if (!content_.toolCommand) return;
        if (auto clipboard = appcore::sharedClipboard()) clipboard->setText(*content_.toolCommand);
    });
}

// The pane follows the app's settings and the updates.
void GeneralSettings::followSettings() {
    // One slot serves these signals because refresh reads the full state again instead of a
    // changed part. The signals in each list must share one signature, since the loop deduces a
    // single pointer type for them. With this as the receiver, Qt drops the connections when the
    // pane is destroyed.
    appcore::AppSettings& settings = model_.settings();
    for (auto signal : {&appcore::AppSettings::showInDockChanged, &appcore::AppSettings::launchAtLoginChanged,
                        &appcore::AppSettings::launchAtLoginErrorChanged})
        connect(&settings, signal, this, &GeneralSettings::refresh);
    appcore::Updates& u = model_.updates();
    for (auto signal :
         {&appcore::Updates::modeChanged, &appcore::Updates::canCheckChanged,
          &appcore::Updates::automaticallyChecksChanged, &appcore::Updates::automaticallyInstallsChanged})
        connect(&u, signal, this, &GeneralSettings::refresh);
}

void GeneralSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The login item and the link may have changed outside the app since the pane last showed.
    model_.settings().refreshLaunchAtLogin();
    // This ends in refresh, so the pane is redrawn on each show, even when the line above led to
    // no change signal.
    refreshToolState();
}

// Looks at the file system again and then redraws. The tool has no change signal here, so code
// that may have altered the link has to call this and not refresh alone.
void GeneralSettings::refreshToolState() {
    toolPath_ = core::findTool(*options_.toolCandidates, options_.trustedToolOwner);
    // The short circuit keeps the link check from running without a path, so toolInstalled_ can be
    // true only while toolPath_ is set.
    toolInstalled_ = toolPath_ && core::isToolLinked(options_.linkPath, *toolPath_);
    // The command was made for a tool that can no longer be found, so it must not stay on offer.
    if (!toolPath_) pendingCommand_.reset();
    refresh();
}

// Tries to create the link. The outcome is not taken as proof of success: refreshToolState
// inspects the link itself afterwards, and toolInstalled_ comes from that.
void GeneralSettings::installTool() {
    if (!toolPath_) return;
    const core::ToolInstallResult result =
        core::installToolLink(*toolPath_, options_.linkPath, options_.trustedToolOwner);
    // Replaces what an earlier attempt left behind, so the command shown belongs to the latest
    // attempt. Both fields must be set before refreshToolState, which passes them on to the
    // content.
    pendingCommand_ = result.command;
    pendingCommandOccupied_ = result.outcome == core::ToolInstallResult::Outcome::occupied;
    refreshToolState();
}

// Gathers the inputs, has the core decide on texts and flags, and copies the result to the
// widgets. What is shown, hidden or enabled is decided in core::generalSettings; a new rule
// belongs there. It can run again at any time, because it sets each value outright and does not
// build on the earlier one.
void GeneralSettings::refresh() {
    const appcore::AppSettings& settings = model_.settings();
    const appcore::Updates& updates = model_.updates();
    core::GeneralSettingsInputs inputs;
    inputs.launchAtLogin = settings.launchAtLogin();
    inputs.launchAtLoginError = settings.launchAtLoginError();
    inputs.showInDock = settings.showInDock();
    inputs.userUpdates = updates.mode() == appcore::UpdateMode::user;
    inputs.automaticallyChecks = updates.automaticallyChecks();
    inputs.automaticallyInstalls = updates.automaticallyInstalls();
    inputs.canCheck = updates.canCheck();
    inputs.toolPath = toolPath_;
    inputs.toolInstalled = toolInstalled_;
    inputs.toolCommand = pendingCommand_;
    inputs.toolPlaceOccupied = pendingCommandOccupied_;
    // Kept as a member because the copy button reads the command from it later.
    content_ = core::generalSettings(inputs);
    const core::GeneralSettingsContent& c = content_;

    openAtLoginTitle_->setText(backend::qs(c.openAtLoginTitle));
    openAtLogin_->setAccessibleName(backend::qs(c.openAtLoginTitle));
    openAtLogin_->setChecked(c.openAtLogin);
    // The error is also attached to the switch itself, so that assistive technology finds it at
    // the control. Passing nullopt removes it once the problem is gone.
    components::accessibilityErrorContent(
        openAtLogin_, c.loginError ? std::optional<QString>(backend::qs(*c.loginError)) : std::nullopt);
    loginError_->setVisible(c.loginError.has_value());
    loginError_->setText(c.loginError ? backend::qs(*c.loginError) : QString());
    // Said once when it appears.
    if (c.loginError && c.loginError != announcedError_) appcore::announce(*c.loginError);
    // Stored even when there is no error. The same message in two refreshes is spoken once, but
    // message, none, message is spoken twice, because the empty value in between makes the last
    // one new again.
    announcedError_ = c.loginError;
    showInDockTitle_->setText(backend::qs(c.showInDockTitle));
    showInDock_->setAccessibleName(backend::qs(c.showInDockTitle));
    showInDock_->setChecked(c.showInDock);

    // Showing or hiding the section makes Qt post a layout request to the pane, which leads
    // SettingsView to fit its height again.
    updates_->setVisible(c.showsUpdates);
    updatesHeader_->setText(backend::qs(c.updatesHeader));
    updatesHeader_->setAccessibleName(backend::qs(c.updatesHeader));
    automaticChecksTitle_->setText(backend::qs(c.automaticChecksTitle));
    automaticChecks_->setAccessibleName(backend::qs(c.automaticChecksTitle));
    automaticChecks_->setChecked(c.automaticChecks);
    automaticInstallsTitle_->setText(backend::qs(c.automaticInstallsTitle));
    automaticInstalls_->setAccessibleName(backend::qs(c.automaticInstallsTitle));
    automaticInstalls_->setChecked(c.automaticInstalls);
    automaticInstalls_->setEnabled(c.automaticInstallsEnabled);
    // The title is disabled along with its switch, so both look unavailable.
    automaticInstallsTitle_->setEnabled(c.automaticInstallsEnabled);
    check_->setText(backend::qs(c.checkTitle));
    check_->setEnabled(c.checkEnabled);

    tool_->setVisible(c.showsTool);
    toolHeader_->setText(backend::qs(c.toolHeader));
    toolHeader_->setAccessibleName(backend::qs(c.toolHeader));
    toolLabel_->setText(backend::qs(c.toolLabel));
    install_->setText(backend::qs(c.toolButton));
    // Button and label are joined with a comma, since the button's own text does not say what it
    // acts on when it is read alone.
    install_->setAccessibleName(backend::qs(c.toolButton) + QStringLiteral(", ") + backend::qs(c.toolLabel));
    toolExplanation_->setVisible(c.toolExplanation.has_value());
    toolExplanation_->setText(c.toolExplanation ? backend::qs(*c.toolExplanation) : QString());
    // The row follows the presence of a command, the same condition that the copy handler tests.
    commandRow_->setVisible(c.toolCommand.has_value());
    toolCommandLabel_->setText(c.toolCommand ? backend::qs(*c.toolCommand) : QString());
    copy_->setText(backend::qs(c.copyCommandTitle));
    copy_->setAccessibleName(backend::qs(c.copyCommandTitle));
    copy_->setToolTip(backend::qs(c.copyCommandTitle));
    restyle();
}

// The colours depend on the appearance, so they are looked up again both when the appearance
// changes and at the end of each refresh.
void GeneralSettings::restyle() {
    components::setTextColor(loginError_, components::inkColor(components::core::Ink::error, this));
    components::setTextColor(toolExplanation_, components::inkColor(components::core::Ink::secondary, this));
    for (QLabel* header : {updatesHeader_, toolHeader_})
        components::setTextColor(header, components::inkColor(components::core::Ink::secondary, this));
}

// ---- AboutSettings ----

AboutSettings::AboutSettings(QWidget* parent) : AboutSettings(Options{}, parent) {}

// The content is computed once, before the body runs, and does not change afterwards. Just the
// colours are updated later. A caller's openURL replaces the desktop's handler, for example to
// record the links instead of opening them.
AboutSettings::AboutSettings(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), content_(core::aboutContent(appcore::appVersion())) {
    if (!options_.openURL) options_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    QVBoxLayout* form = formLayout(this);

    const Section version = addSection(form, this, false);
    version_ = new QLabel(backend::qs(content_.version));
    version_->setObjectName(QStringLiteral("version"));
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // addRow gives the version label to the card and returns the title label, which takes the
    // product name.
    addRow(version.card, version_)->setText(backend::qs(content_.productName));

    // Adds one acknowledgement to a card: name, sentence and up to two links. It captures the
    // constructor's locals by reference, so it may be called only while the constructor runs.
    const auto entry = [&](Card* card, const core::Acknowledgement& a) {
        auto* block = new QWidget(card);
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        auto* name = new QLabel(backend::qs(a.name), block);
        name->setTextFormat(Qt::PlainText);
        name->setFont(components::textStyleFont(components::TextStyle::headline));
        name->setAccessibleName(name->text());
        components::makeAccessibilityElement(name, QAccessible::Heading);
        column->addWidget(name);
        QLabel* sentence = wrappingLabel(block);
        sentence->setText(backend::qs(a.sentence));
        // Collected here so that the appearance callback below can colour the sentences together.
        secondaryTexts_.push_back(sentence);
        column->addWidget(sentence);
        card->rows()->addWidget(block);
        // Without links no row is created, which would otherwise add spacing under the sentence.
        // With just one address, link skips the missing one.
        if (!a.sourceURL && !a.licenseURL) return;
        auto* linkRow = new QHBoxLayout;
        column->addLayout(linkRow);
        linkRow->setSpacing(16);
        const auto link = [&](const std::optional<std::string>& url, const std::string& title,
                              const std::string& spoken) {
            if (!url) return;
            auto* button = new components::PlainButton(backend::qs(title), {}, block);
            button->setObjectName(QStringLiteral("link"));
            button->setSystemColor(components::core::SystemColor::accent);
            button->setCursor(Qt::PointingHandCursor);
            button->setAccessibleName(backend::qs(spoken));
            button->setToolTip(backend::qs(*url));
            const QUrl target(backend::qs(*url));
            // This handler outlives the constructor, so the target is captured by value; a
            // reference to the local would dangle by the time of the click.
            connect(button, &QAbstractButton::clicked, this, [this, target] { options_.openURL(target); });
            linkRow->addWidget(button);
        };
        link(a.sourceURL, a.sourceTitle, a.sourceAccessibilityLabel);
        link(a.licenseURL, a.licenseTitle, a.licenseAccessibilityLabel);
        linkRow->addStretch(1);
    };

    const Section acknowledgements = addSection(form, this, true);
    acknowledgements.header->setText(backend::qs(content_.acknowledgementsHeader));
    acknowledgements.header->setAccessibleName(backend::qs(content_.acknowledgementsHeader));
    entry(acknowledgements.card, content_.engine);

    // A second card without a header, so the libraries read as a continuation of the
    // acknowledgements above.
    const Section libraries = addSection(form, this, false);
    for (const core::Acknowledgement& a : content_.libraries) entry(libraries.card, a);

    const Section trademark = addSection(form, this, true);
    trademark.header->setText(backend::qs(content_.trademarkHeader));
    trademark.header->setAccessibleName(backend::qs(content_.trademarkHeader));
    trademark_ = wrappingLabel(trademark.card);
    trademark_->setObjectName(QStringLiteral("trademark"));
    trademark_->setText(backend::qs(content_.trademark));
    secondaryTexts_.push_back(trademark_);
    trademark.card->rows()->addWidget(trademark_);
    form->addStretch(1);

    // Registered after secondaryTexts_ has been filled. The two header pointers are copied into
    // the callback because the Section values are locals, while the labels live as long as the
    // pane.
    components::watchAppearance(this, [this, acknowledgementsHeader = acknowledgements.header,
                                       trademarkHeader = trademark.header] {
        for (QLabel* label : secondaryTexts_)
            components::setTextColor(label, components::inkColor(components::core::Ink::secondary, this));
        for (QLabel* header : {acknowledgementsHeader, trademarkHeader})
            components::setTextColor(header, components::inkColor(components::core::Ink::secondary, this));
    });
}

// ---- SettingsView ----

SettingsView::SettingsView(appcore::AppModel& model, QWidget* parent)
    : SettingsView(model, Options{}, parent) {}

SettingsView::SettingsView(appcore::AppModel& model, Options options, QWidget* parent) : QWidget(parent) {
    setWindowTitle(backend::qs(core::settingsWindowTitle()));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->setObjectName(QStringLiteral("tabs"));
    tabs_->setDocumentMode(true);
    // The panes start without a parent; setWidget below hands each of them to its scroll area.
    general_ = new GeneralSettings(model, std::move(options.general));
    general_->setObjectName(QStringLiteral("general"));
    about_ = new AboutSettings(std::move(options.about));
    about_->setObjectName(QStringLiteral("about"));
    // Tabs and panes are matched by position: entry 0 describes the general pane and entry 1 the
    // about pane. The core's list must keep that order and have at least as many entries as the
    // loop has panes.
    const std::vector<core::SettingsTab> names = core::settingsTabs();
    int index = 0;
    for (QWidget* pane : {static_cast<QWidget*>(general_), static_cast<QWidget*>(about_)}) {
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        // The view sizes the pane itself (fit): as tall as it needs at the window's width.
        scroll->setWidgetResizable(false);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The window's own background behind the cards.
        scroll->setBackgroundRole(QPalette::Window);
        scroll->viewport()->setBackgroundRole(QPalette::Window);
        pane->setBackgroundRole(QPalette::Window);
        scroll->setWidget(pane);
        // The filter goes on the pane and not on the scroll area, because the pane receives the
        // layout request when one of its sections changes.
        pane->installEventFilter(this);
        const core::SettingsTab& tab = names[static_cast<std::size_t>(index++)];
        // The icon is empty at first because its tint depends on the appearance; the callback
        // below sets it.
        tabs_->addTab(scroll, QIcon(), backend::qs(tab.title));
    }
    components::watchAppearance(this, [this, names] {
        const QColor color = components::systemColor(components::core::SystemColor::label, this);
        for (int i = 0; i < tabs_->count(); ++i)
            tabs_->setTabIcon(i,
                              components::tintedSymbolIcon(names[static_cast<std::size_t>(i)].symbol, color));
    });
    column->addWidget(tabs_);
    setFixedWidth(core::settingsWidth);
    components::HostLabel::markAsHost(this);
    new components::HostLabel(tabs_, QString::fromUtf8(TulvoProduct::name));
    // Connected after the tabs are in place, because adding the first tab already emits
    // currentChanged. The explicit call below does the first sizing.
    connect(tabs_, &QTabWidget::currentChanged, this, &SettingsView::fit);
    fit();
}

// The fit is queued, not called directly, so that the pane can finish handling the request before
// it is measured and resized. The event is passed on and not consumed.
bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    // A section of a pane appeared or went.
    if (event->type() == QEvent::LayoutRequest && (watched == general_ || watched == about_))
        QMetaObject::invokeMethod(this, &SettingsView::fit, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

// Reports the height that fit has fixed, so adjustSize on an enclosing window takes the current
// pane's size.
QSize SettingsView::sizeHint() const {
    return {core::settingsWidth, height()};
}

// Resizes the pane of each tab, but takes the window's height from the current one. The chrome is
// the tab bar, the top margin of 8 and 2 more pixels. With a chrome of 40 and a largest height of
// 600, say, a pane of 500 gives a window of 540, while a pane of 700 gives 600 and scrolls.
void SettingsView::fit() {
    // As tall as the shown pane needs, up to the window's largest height; the pane scrolls beyond,
    // and the scroll bar then takes its room from the pane's width.
    const int chrome = tabs_->tabBar()->sizeHint().height() + layout()->contentsMargins().top() + 2;
    // Wrapping labels make the height depend on the width, so the layout is asked for its height
    // at the given width; the plain size hint serves a layout without such a dependency.
    const auto heightAt = [](QWidget* pane, int width) {
        return pane->layout()->hasHeightForWidth() ? pane->layout()->totalHeightForWidth(width)
                                                   : pane->layout()->totalSizeHint().height();
    };
    for (int i = 0; i < tabs_->count(); ++i) {
        auto* scroll = static_cast<QScrollArea*>(tabs_->widget(i));
        QWidget* pane = scroll->widget();
        int width = core::settingsWidth;
        int height = heightAt(pane, width);
        // Measured at the full width first. The room for the scroll bar is taken off only when the
        // pane overflows, and the height is measured again because narrower text can wrap into
        // more lines.
        if (height + chrome > core::settingsMaximumHeight) {
            width -= scroll->verticalScrollBar()->sizeHint().width();
            height = heightAt(pane, width);
        }
        // Needed because the scroll area does not resize its widget itself.
        pane->resize(width, height);
        if (i == tabs_->currentIndex())
            setFixedHeight(std::min(height + chrome, core::settingsMaximumHeight));
    }
    // When the view sits inside another window, that window has to adopt the new size. When the
    // view is the window, the fixed height has already done so.
    if (window() != this) window()->adjustSize();
}

}  // namespace tulvo::menubar
