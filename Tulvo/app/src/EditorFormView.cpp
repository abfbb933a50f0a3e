/*
 * Builds and refreshes a scrolling form over a core::EditorSession. Input flows one way: a handler
 * on a widget passes the user's change to the session's model, and render() reads the model back
 * and writes the result and any message into the widgets. The handlers listen to signals that Qt
 * emits for user action, not for changes made by code, so rendering does not feed back into the
 * model. Each peer has its own PeerSection, tied to the peer by id rather than by position, and
 * renderPeers() matches these sections to the model's list.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "EditorTokens.hpp"
#include "EditorWidgets.hpp"
#include "Tulvo/app/core/EditorForm.hpp"
#include "Tulvo/appcore/ApplicationHost.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/RoundedCard.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::app {

using Field = core::EditorModel::Field;

namespace {

// The button shows no text, so the label reaches the user only as accessible name and tooltip.
// Callers may pass an empty label when it depends on state, as the remove and show-key buttons do;
// their render() then has to fill it in.
QToolButton* iconButton(std::string_view symbol, const QString& label, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    components::setLabelSymbol(button, symbol);
    button->setIconSize(QSize(16, 16));
    button->setAccessibleName(label);
    button->setToolTip(label);
    // A QToolButton takes focus by Tab alone by default; this adds focus by click.
    button->setFocusPolicy(Qt::StrongFocus);
    components::KeyboardOutline::attach(button);
    return button;
}

// The prompt disappears as soon as the field holds text, so the accessible name is set separately
// and stays.
QLineEdit* textField(const QString& accessibleName, const QString& prompt, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setAccessibleName(accessibleName);
    field->setPlaceholderText(prompt);
    return field;
}

// Changes icon and label together, for a button whose meaning flips with state; otherwise a screen
// reader could announce the action the icon no longer shows.
void setSymbol(QToolButton* button, std::string_view symbol, const QString& label) {
    components::setLabelSymbol(button, symbol);
    button->setAccessibleName(label);
    button->setToolTip(label);
}

std::optional<std::string> messageOf(const core::EditorSession& session, const Field& field) {
    return session.message(field);
}

}  // namespace

// Writes only when the text differs. QLineEdit::setText moves the cursor to the end and drops the
// selection and the undo history, so an unconditional write on each render would disturb a user
// typing in the middle of the field.
void showText(QLineEdit* field, const std::string& value) {
    const QString text = backend::qs(value);
    if (field->text() != text) field->setText(text);
}

// MARK: - FormSection

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
    // Each section is a header row above a card. The row is created even without a header, so
    // subclasses can rely on headerRow() and headerLabel().
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    headerRow_ = new QWidget(this);
    auto* headerLayout = new QHBoxLayout(headerRow_);
    headerLayout->setContentsMargins(8, 0, 4, 0);
    header_ = new QLabel(header, headerRow_);
    header_->setFont(
        components::withWeight(components::textStyleFont(components::TextStyle::headline), QFont::DemiBold));
    components::makeAccessibilityElement(header_, QAccessible::Heading);
    header_->setAccessibleName(header);
    headerLayout->addWidget(header_);
    // The stretch pushes whatever is appended to the header later, such as a peer's remove button,
    // to the far end.
    headerLayout->addStretch(1);
    // An empty header hides the whole row, which the name and "Add Peer" sections use. A section
    // that sets its title later must pass something non-empty, because nothing here shows the row
    // again.
    headerRow_->setVisible(!header.isEmpty());
    layout->addWidget(headerRow_);

    card_ = new components::RoundedCard(this);
    rows_ = new QFormLayout(card_);
    rows_->setContentsMargins(12, 10, 12, 10);
    rows_->setHorizontalSpacing(12);
    rows_->setVerticalSpacing(8);
    rows_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    rows_->setLabelAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    rows_->setRowWrapPolicy(QFormLayout::DontWrapRows);
    layout->addWidget(card_);
}

// Adds a titled row. Pass labelled when field is only a container: the private key row passes the
// row widget as field and the line edit inside it as labelled, so the title's buddy is the control
// that takes the input. With null, field itself is the buddy.
void FormSection::addRow(const QString& label, QWidget* field, QWidget* labelled) {
    auto* title = new QLabel(label, card_);
    title->setBuddy(labelled != nullptr ? labelled : field);
    // Each card has its own form layout, so a shared minimum width helps the field columns of
    // different cards line up.
    title->setMinimumWidth(110);
    rows_->addRow(title, field);
}

// MARK: - PeerSection

PeerSection::PeerSection(core::EditorSession& session, UUID peer, QWidget* parent)
    : FormSection(QStringLiteral(" "), parent), session_(session), peer_(peer) {
    remove_ = iconButton("minus.circle", {}, headerRow());
    // The cast relies on FormSection giving the header row a QHBoxLayout; change both together.
    static_cast<QHBoxLayout*>(headerRow()->layout())->addWidget(remove_);
    connect(remove_, &QToolButton::clicked, this, [this] { session_.model().removePeer(peer_); });

    //: Title of a field of a peer's section
    const QString publicKeyTitle = QCoreApplication::translate("Tulvo", "Public Key");
    publicKey_ = textField(publicKeyTitle, {}, this);
    publicKey_->setFont(components::monospacedTextStyleFont(components::TextStyle::body));
    addRow(publicKeyTitle, publicKey_);

    const QString pskTitle = QCoreApplication::translate("Tulvo", "Preshared Key");
    //: Prompt of the preshared key field
    presharedKey_ = textField(pskTitle, QCoreApplication::translate("Tulvo", "Optional"), this);
    // Unlike the interface's private key, this field has no button to reveal it, so it stays
    // masked.
    presharedKey_->setEchoMode(QLineEdit::Password);
    addRow(pskTitle, presharedKey_);

    const QString endpointTitle = QCoreApplication::translate("Tulvo", "Endpoint");
    endpoint_ = textField(endpointTitle, QStringLiteral("vpn.example.com:51820"), this);
    addRow(endpointTitle, endpoint_);

    //: Title of the choice of which traffic a peer carries
    const QString routingTitle = QCoreApplication::translate("Tulvo", "Routing");
    routing_ = new QComboBox(this);
    routing_->setAccessibleName(routingTitle);
    // Items are added in the order of routingChoices, so a combo box index is also an index into
    // that array. render() selects index 1 for all traffic, which requires the array to hold false
    // first and true second.
    for (const bool choice : core::routingChoices) routing_->addItem(backend::qs(core::routingTitle(choice)));
    addRow(routingTitle, routing_);
    // activated fires for a choice by the user but not for setCurrentIndex, so render() can set
    // the index without writing to the model.
    connect(routing_, &QComboBox::activated, this,
            [this](int index) { session_.model().setRoutesAllTraffic(core::routingChoices[index], peer_); });

    const QString allowedTitle = QCoreApplication::translate("Tulvo", "Allowed IPs");
    allowedIPs_ = makeTokenField(allowedTitle, QStringLiteral("10.0.0.0/16"), TokenRule::address, this);
    // The token field is a composite, so the title's buddy is its entry.
    addRow(allowedTitle, allowedIPs_, tokenEntry(allowedIPs_));
    onTokensEdited(allowedIPs_, [this](std::vector<std::string> tokens) {
        // The inner lambda holds tokens by reference and moves from it. That works because edit()
        // runs the change before it returns, and at most once.
        edit([&](core::PeerDraft& p) { p.allowedIPs = std::move(tokens); });
    });

    const QString keepaliveTitle = QCoreApplication::translate("Tulvo", "Keepalive");
    //: Prompt of the keepalive field: empty means no keepalive packets
    keepalive_ = textField(keepaliveTitle, QCoreApplication::translate("Tulvo", "Off (seconds)"), this);
    addRow(keepaliveTitle, keepalive_);

    // Connects a line edit to one string member of the draft. The inner lambda copies the member
    // pointer, since it outlives this call, and each keystroke goes through edit() to a freshly
    // looked-up draft.
    const auto bind = [this](QLineEdit* field, std::string core::PeerDraft::*member) {
        // textEdited is emitted for typing but not for setText, so showText() does not trigger a
        // write back to the model.
        connect(field, &QLineEdit::textEdited, this, [this, member](const QString& text) {
            edit([&](core::PeerDraft& p) { p.*member = text.toStdString(); });
        });
    };
    bind(publicKey_, &core::PeerDraft::publicKey);
    bind(presharedKey_, &core::PeerDraft::presharedKey);
    bind(endpoint_, &core::PeerDraft::endpoint);
    bind(keepalive_, &core::PeerDraft::keepalive);
}

// Searches by id and returns null once the peer has left the model. The pointer refers to the
// element in the model's list, so do not keep it across a call that changes the peers.
const core::PeerDraft* PeerSection::draft() const {
    for (const auto& p : session_.model().peers()) {
        if (p.id == peer_) return &p;
    }
    return nullptr;
}

// Applies a change to a copy and hands the whole draft to the model, so the other members keep
// their current values. If the peer is gone the change is not run; this can happen because a
// section lives on until renderPeers() drops it.
void PeerSection::edit(const std::function<void(core::PeerDraft&)>& change) {
    const core::PeerDraft* current = draft();
    if (current == nullptr) return;
    core::PeerDraft changed = *current;
    change(changed);
    session_.model().updatePeer(changed);
}

void PeerSection::render() {
    const core::PeerDraft* p = draft();
    if (p == nullptr) return;
    const core::EditorModel& model = session_.model();
    // The number is asked for on each render because it can shift when other peers come or go. The
    // title, the remove label and the message lookups below must all use the same one.
    const std::int64_t number = model.peerNumber(peer_);
    const QString title = backend::qs(core::peerTitle(model.peers().size(), number));
    headerLabel()->setText(title);
    headerLabel()->setAccessibleName(title);
    const QString removeLabel = backend::qs(core::removePeerLabel(number));
    remove_->setAccessibleName(removeLabel);
    remove_->setToolTip(QCoreApplication::translate("Tulvo", "Remove Peer"));

    showText(publicKey_, p->publicKey);
    showText(presharedKey_, p->presharedKey);
    showText(endpoint_, p->endpoint);
    showText(keepalive_, p->keepalive);
    routing_->setCurrentIndex(p->routesAllTraffic() ? 1 : 0);
    showTokens(allowedIPs_, p->allowedIPs);

    // Messages are looked up by peer number and a lower-case field name, not by id. The result is
    // passed on even when it is empty, so that a message which no longer applies is reported as
    // absent too.
    showError(publicKey_, messageOf(session_, Field::peerField(number, "publickey")));
    showError(presharedKey_, messageOf(session_, Field::peerField(number, "presharedkey")));
    showError(endpoint_, messageOf(session_, Field::peerField(number, "endpoint")));
    showTokenError(allowedIPs_, messageOf(session_, Field::peerField(number, "allowedips")));
    showError(keepalive_, messageOf(session_, Field::peerField(number, "persistentkeepalive")));
}

// Only the token field needs committing; the line edits write to the model on every keystroke and
// the combo box on every choice.
void PeerSection::commitDrafts() {
    commitTokenDraft(allowedIPs_);
}

// Follows the order on screen: the remove button in the header first, then the rows. The token
// field adds its own widgets between routing and keepalive, so this list must change along with
// the rows in the constructor.
std::vector<QWidget*> PeerSection::focusChain() const {
    std::vector<QWidget*> chain{remove_, publicKey_, presharedKey_, endpoint_, routing_};
    appendTokenFocusChain(chain, allowedIPs_);
    chain.push_back(keepalive_);
    return chain;
}

// MARK: - EditorFormView

EditorFormView::EditorFormView(core::EditorSession& session, QWidget* parent)
    : QScrollArea(parent), session_(session) {
    setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, which goes with the horizontal scroll bar
    // being switched off: fields grow and shrink instead of running out of view.
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The fields take the keyboard, not the area that scrolls them.
    setFocusPolicy(Qt::NoFocus);
    auto* content = new QWidget(this);
    sections_ = new QVBoxLayout(content);
    sections_->setContentsMargins(20, 16, 20, 20);
    sections_->setSpacing(18);
    setWidget(content);
    sections_->addWidget(buildNaming(content));
    sections_->addWidget(buildInterface(content));
    sections_->addWidget(buildPeerList(content));
    sections_->addWidget(buildAddPeer(content));
    sections_->addWidget(buildOnDemand(content));
    // Takes up spare height at the bottom, so the sections keep their natural size in a tall
    // window.
    sections_->addStretch(1);

    // Must come after all the build calls, because render() uses the widgets they create without
    // checking for null.
    render();
}

// Name and group.
QWidget* EditorFormView::buildNaming(QWidget* content) {
    auto* naming = new FormSection({}, content);
    const QString nameTitle = QCoreApplication::translate("Tulvo", "Name");
    name_ = textField(nameTitle, {}, naming);
    naming->addRow(nameTitle, name_);
    connect(name_, &QLineEdit::textEdited, this,
            [this](const QString& text) { session_.model().setName(text.toStdString()); });
    const QString groupTitle = QCoreApplication::translate("Tulvo", "Group");
    //: Prompt of the group field: the tunnel belongs to no group
    group_ = textField(groupTitle, QCoreApplication::translate("Tulvo", "None"), naming);
    naming->addRow(groupTitle, group_);
    connect(group_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // Preferences are replaced as a whole, so the handler copies the current ones, changes one
        // member and hands them back. Building a fresh value instead would reset the on-demand
        // settings whenever the group is edited.
        TunnelPreferences p = session_.model().preferences();
        p.group = core::groupFromText(text.toStdString());
        session_.model().setPreferences(std::move(p));
    });
    return naming;
}

// Interface: the key pair, the addresses and DNS, the MTU and the listen port.
QWidget* EditorFormView::buildInterface(QWidget* content) {
    auto* interface = new FormSection(QCoreApplication::translate("Tulvo", "Interface"), content);
    addPrivateKeyRow(interface);
    addPublicKeyRow(interface);
    const QString addressesTitle = QCoreApplication::translate("Tulvo", "Addresses");
    addresses_ = makeTokenField(addressesTitle, QStringLiteral("10.0.0.2/32"), TokenRule::address, interface);
    interface->addRow(addressesTitle, addresses_, tokenEntry(addresses_));
    onTokensEdited(addresses_,
                   [this](std::vector<std::string> t) { session_.model().setAddresses(std::move(t)); });

    const QString dnsTitle = QCoreApplication::translate("Tulvo", "DNS");
    dns_ = makeTokenField(dnsTitle, QCoreApplication::translate("Tulvo", "Server address or search domain"),
                          TokenRule::any, interface);
    interface->addRow(dnsTitle, dns_, tokenEntry(dns_));
    onTokensEdited(dns_, [this](std::vector<std::string> t) { session_.model().setDns(std::move(t)); });

    //: Prompt of the MTU and listen port fields: chosen by the system when empty
    const QString automatic = QCoreApplication::translate("Tulvo", "Automatic");
    const QString mtuTitle = QCoreApplication::translate("Tulvo", "MTU");
    mtu_ = textField(mtuTitle, automatic, interface);
    interface->addRow(mtuTitle, mtu_);
    connect(mtu_, &QLineEdit::textEdited, this,
            [this](const QString& text) { session_.model().setMtu(text.toStdString()); });
    const QString portTitle = QCoreApplication::translate("Tulvo", "Listen Port");
    listenPort_ = textField(portTitle, automatic, interface);
    interface->addRow(portTitle, listenPort_);
    connect(listenPort_, &QLineEdit::textEdited, this,
            [this](const QString& text) { session_.model().setListenPort(text.toStdString()); });
    return interface;
}

// The private key with its buttons that show it and that make a new key pair.
void EditorFormView::addPrivateKeyRow(FormSection* interface) {
    const QString privateTitle = QCoreApplication::translate("Tulvo", "Private Key");
    auto* keyRow = new QWidget(interface);
    auto* keyLayout = new QHBoxLayout(keyRow);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(6);
    privateKey_ = textField(privateTitle, {}, keyRow);
    privateKey_->setFont(components::monospacedTextStyleFont(components::TextStyle::body));
    // Built without a label; render() sets symbol and label from the session's state.
    showKey_ = iconButton("eye", {}, keyRow);
    //: Accessibility label and tooltip of the button that makes a new private key
    const QString generateLabel = QCoreApplication::translate("Tulvo", "Generate New Key Pair");
    generate_ = iconButton("arrow.triangle.2.circlepath", generateLabel, keyRow);
    // Replaces the tooltip iconButton() set with a longer one that warns of the consequence; the
    // accessible name stays short.
    generate_->setToolTip(QCoreApplication::translate(
        "Tulvo", "Generate a new key pair. The peer must be given the new public key."));
    keyLayout->addWidget(privateKey_, 1);
    keyLayout->addWidget(showKey_);
    keyLayout->addWidget(generate_);
    interface->addRow(privateTitle, keyRow, privateKey_);
    connect(privateKey_, &QLineEdit::textEdited, this,
            [this](const QString& text) { session_.model().setPrivateKey(text.toStdString()); });
    // Only flips the flag in the session; render() compares it with shownKey_ and then changes the
    // echo mode and the button.
    connect(showKey_, &QToolButton::clicked, this, [this] { session_.toggleShowPrivateKey(); });
    // One click replaces the key; Cancel brings the old one back.
    connect(generate_, &QToolButton::clicked, this,
            [this] { session_.model().setPrivateKey(core::generatedPrivateKey()); });
}

// The public key, selectable, with its copy button.
void EditorFormView::addPublicKeyRow(FormSection* interface) {
    const QString publicTitle = QCoreApplication::translate("Tulvo", "Public Key");
    auto* publicRow = new QWidget(interface);
    auto* publicLayout = new QHBoxLayout(publicRow);
    publicLayout->setContentsMargins(0, 0, 0, 0);
    publicLayout->setSpacing(6);
    publicKey_ = new QLabel(publicRow);
    publicKey_->setObjectName(QStringLiteral("publicKey"));
    publicKey_->setFont(components::monospacedTextStyleFont(components::TextStyle::callout));
    // Plain text stops QLabel from guessing that the content is rich text.
    publicKey_->setTextFormat(Qt::PlainText);
    publicKey_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    publicKey_->setWordWrap(true);
    QSizePolicy policy = publicKey_->sizePolicy();  // keeps the height for width of wrapped text
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    publicKey_->setSizePolicy(policy);
    copy_ = iconButton("doc.on.doc", QCoreApplication::translate("Tulvo", "Copy Public Key"), publicRow);
    publicLayout->addWidget(publicKey_, 1);
    publicLayout->addWidget(copy_, 0, Qt::AlignTop);
    interface->addRow(publicTitle, publicRow, publicKey_);
    connect(copy_, &QToolButton::clicked, this, [this] {
        // Without a clipboard the click does nothing. The text is taken from the label, which is
        // sound because render() hides this button unless the readout is valid; whatever else the
        // label may show is then not offered for copying.
        if (auto clipboard = appcore::sharedClipboard())
            clipboard->setText(backend::utf8(publicKey_->text()));
    });
}

// The peers' sections, one per peer (renderPeers).
QWidget* EditorFormView::buildPeerList(QWidget* content) {
    // Peers get a layout of their own so that renderPeers() can empty and refill it, and compare
    // its item count with the number of sections, without touching the sections around it.
    auto* peers = new QWidget(content);
    peers_ = new QVBoxLayout(peers);
    peers_->setContentsMargins(0, 0, 0, 0);
    peers_->setSpacing(18);
    return peers;
}

// "Add Peer", under the peers.
QWidget* EditorFormView::buildAddPeer(QWidget* content) {
    auto* adding = new FormSection({}, content);
    // Created without a parent; adding it to the row's layout below gives it one, and with it an
    // owner.
    addPeer_ = new QPushButton(QCoreApplication::translate("Tulvo", "Add Peer"));
    addPeer_->setAccessibleName(QCoreApplication::translate("Tulvo", "Add Peer"));
    components::setLabelSymbol(addPeer_, "plus");
    auto* addingRow = new QWidget(adding);
    auto* addingLayout = new QHBoxLayout(addingRow);
    addingLayout->setContentsMargins(0, 0, 0, 0);
    addingLayout->addWidget(addPeer_);
    addingLayout->addStretch(1);
    // Goes straight to the form layout, since a row of a single widget spans both the title and
    // field columns.
    adding->rows()->addRow(addingRow);
    connect(addPeer_, &QPushButton::clicked, this, [this] { session_.model().addPeer(); });
    return adding;
}

// On demand: Wi-Fi, also Ethernet, and the Wi-Fi networks it stays off on.
QWidget* EditorFormView::buildOnDemand(QWidget* content) {
    auto* onDemand = new FormSection(QCoreApplication::translate("Tulvo", "On Demand"), content);
    onDemand_ =
        new QCheckBox(QCoreApplication::translate("Tulvo", "Connect automatically on Wi-Fi"), onDemand);
    onDemand->rows()->addRow(onDemand_);
    ethernet_ = new QCheckBox(QCoreApplication::translate("Tulvo", "Also on Ethernet"), onDemand);
    onDemand->rows()->addRow(ethernet_);
    // Label and field share one container so that render() can hide the row with a single call.
    networksRow_ = new QWidget(onDemand);
    auto* networksLayout = new QHBoxLayout(networksRow_);
    networksLayout->setContentsMargins(0, 0, 0, 0);
    networksLayout->setSpacing(12);
    auto* networksLabel =
        new QLabel(QCoreApplication::translate("Tulvo", "Stay off on these Wi-Fi networks"));
    networks_ = makeTokenField(QCoreApplication::translate("Tulvo", "Wi-Fi networks to stay off on"),
                               QCoreApplication::translate("Tulvo", "Network name"), TokenRule::networkName,
                               networksRow_);
    networksLabel->setBuddy(tokenEntry(networks_));
    networksLayout->addWidget(networksLabel, 0, Qt::AlignTop);
    networksLayout->addWidget(networks_, 1);
    onDemand->rows()->addRow(networksRow_);
    // clicked is emitted for the user's click but not for setChecked, so render() can set both
    // boxes without writing the preferences again.
    connect(onDemand_, &QCheckBox::clicked, this, [this](bool on) {
        TunnelPreferences p = session_.model().preferences();
        p.onDemand = on;
        session_.model().setPreferences(std::move(p));
    });
    connect(ethernet_, &QCheckBox::clicked, this, [this](bool on) {
        TunnelPreferences p = session_.model().preferences();
        p.onDemandEthernet = on;
        session_.model().setPreferences(std::move(p));
    });
    onTokensEdited(networks_, [this](std::vector<std::string> t) {
        TunnelPreferences p = session_.model().preferences();
        p.trustedSSIDs = std::move(t);
        session_.model().setPreferences(std::move(p));
    });
    return onDemand;
}

// Brings every control in line with the session and can be called repeatedly; fields whose text
// already matches are left alone.
void EditorFormView::render() {
    const core::EditorModel& model = session_.model();
    showText(name_, model.name());
    showError(name_, messageOf(session_, Field::nameField()));
    showText(group_, core::groupText(model.preferences().group));

    const bool shown = session_.showPrivateKey();
    // The echo mode and the button's label are set nowhere else, so the first render has to enter
    // this branch: shownKey_ must start out different from whichever value the session gives.
    // Later renders skip the work until the flag changes.
    if (shownKey_ != shown) {
        shownKey_ = shown;
        privateKey_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        setSymbol(showKey_, core::privateKeyToggleSymbol(shown),
                  backend::qs(core::privateKeyToggleLabel(shown)));
    }
    showText(privateKey_, model.privateKey());
    showError(privateKey_, messageOf(session_, Field::interfaceField("privatekey")));
    // Computed afresh from the private key on each render. A key that is not valid gives a readout
    // in the secondary colour and no copy button.
    const auto readout = core::publicKeyReadout(model.privateKey());
    publicKey_->setText(backend::qs(readout.text));
    components::setTextColor(
        publicKey_, readout.valid ? components::systemColor(components::core::SystemColor::label, publicKey_)
                                  : components::inkColor(components::core::Ink::secondary, publicKey_));
    copy_->setVisible(readout.valid);

    showTokens(addresses_, model.addresses());
    showTokenError(addresses_, messageOf(session_, Field::interfaceField("address")));
    showTokens(dns_, model.dns());
    showTokenError(dns_, messageOf(session_, Field::interfaceField("dns")));
    showText(mtu_, model.mtu());
    showError(mtu_, messageOf(session_, Field::interfaceField("mtu")));
    showText(listenPort_, model.listenPort());
    showError(listenPort_, messageOf(session_, Field::interfaceField("listenport")));

    renderPeers();
    showError(addPeer_, messageOf(session_, Field::addPeerField()));

    const TunnelPreferences& preferences = model.preferences();
    onDemand_->setChecked(preferences.onDemand);
    ethernet_->setChecked(preferences.onDemandEthernet);
    // Filled even while the row is hidden, so the networks are already there when the details
    // appear.
    showTokens(networks_, preferences.trustedSSIDs);
    const bool details = core::showsOnDemandDetails(preferences);
    ethernet_->setVisible(details);
    networksRow_->setVisible(details);
}

// Matches sections to peers by id, reusing existing ones so that focus and cursor survive. With
// sections A, B, C and model peers C, A, D, kept becomes C, A and a new D, and peerSections_ is
// left with just B, which is removed. Three items are laid out and three are kept, so the counts
// agree, but position 0 holds A instead of C and the layout is refilled.
void EditorFormView::renderPeers() {
    const auto& peers = session_.model().peers();
    std::vector<PeerSection*> kept;
    for (const auto& p : peers) {
        const auto it = std::find_if(peerSections_.begin(), peerSections_.end(),
                                     [&](PeerSection* s) { return s->peer() == p.id; });
        if (it != peerSections_.end()) {
            kept.push_back(*it);
            // Taking a matched section out of the old list is what makes the remainder the list of
            // removed peers.
            peerSections_.erase(it);
        } else {
            kept.push_back(new PeerSection(session_, p.id, peers_->parentWidget()));
        }
    }
    // Sections of removed peers go; a focused control of theirs hands the focus on first.
    for (PeerSection* gone : peerSections_) {
        // Must precede hide(), which would make Qt move the focus to the next widget in the tab
        // order.
        if (gone->isAncestorOf(QApplication::focusWidget())) addPeer_->setFocus(Qt::OtherFocusReason);
        gone->hide();
        // Deletion waits for the event loop, because a render may be running inside the click of
        // this section's own remove button, and deleting it at once would destroy the sender.
        gone->deleteLater();
    }
    // A removed section still has its item in the layout here, so a plain removal shows up as a
    // difference in count. When one peer is removed and another added, the counts match and the
    // loop finds the difference by position.
    bool reordered = kept.size() != static_cast<std::size_t>(peers_->count());
    for (std::size_t i = 0; !reordered && i < kept.size(); ++i) {
        reordered = peers_->itemAt(static_cast<int>(i))->widget() != kept[i];
    }
    if (reordered) {
        while (QLayoutItem* item = peers_->takeAt(0)) delete item;
        for (PeerSection* s : kept) peers_->addWidget(s);
    }
    // Also drops the pointers to the removed sections, which would dangle after their deferred
    // deletion.
    peerSections_ = std::move(kept);
    for (PeerSection* s : peerSections_) {
        s->render();
        // A child created under a parent that is already visible stays hidden until it is shown,
        // so new sections need this.
        s->show();
    }
}

// Passes the commit on to the form's token fields and to those of each peer. Run it before relying
// on the model's lists; the other controls write their changes as they are made.
void EditorFormView::commitDrafts() {
    for (components::TokenField* field : {addresses_, dns_, networks_}) commitTokenDraft(field);
    for (PeerSection* section : peerSections_) section->commitDrafts();
}

// Lists the controls from top to bottom, including ones that may be hidden at the moment, such as
// the copy button or the on-demand details. It reflects the peer sections of the last render, so
// fetch it again after peers change: pointers into a removed section soon become invalid.
std::vector<QWidget*> EditorFormView::focusChain() const {
    std::vector<QWidget*> chain{name_, group_, privateKey_, showKey_, generate_, copy_};
    appendTokenFocusChain(chain, addresses_);
    appendTokenFocusChain(chain, dns_);
    chain.push_back(mtu_);
    chain.push_back(listenPort_);
    for (PeerSection* section : peerSections_) {
        for (QWidget* w : section->focusChain()) chain.push_back(w);
    }
    chain.push_back(addPeer_);
    chain.push_back(onDemand_);
    chain.push_back(ethernet_);
    appendTokenFocusChain(chain, networks_);
    return chain;
}

}  // namespace tulvo::app
