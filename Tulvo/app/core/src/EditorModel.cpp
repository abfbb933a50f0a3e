/*
 * Holds one tunnel while it is edited, both as form fields and as wg-quick text, and converts
 * between the two. read splits a text into fields and keeps lines it has no field for, and
 * wgQuickText writes fields and kept lines back. Each load also records what the fresh form would
 * write; currentText compares against that record, so an untouched form gives back the user's own
 * text. The setters emit changed only when a value differs. validate checks the current text and
 * files errors under the control they belong to, where one is known.
 */
#include "Tulvo/app/core/EditorModel.hpp"

#include <QString>
#include <algorithm>
#include <utility>

#include "Tulvo/appcore/ProblemTexts.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/ConfigIssue.hpp"
#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/WgQuickSyntax.hpp"

namespace tulvo::app::core {

namespace {

// The separator goes between items only, so an empty list gives an empty string and a single item
// stands alone.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& items) {
    to.insert(to.end(), items.begin(), items.end());
}

bool isDefaultRoute(const std::string& entry) {
    // An entry that does not parse counts as no default route, so setRoutesAllTraffic keeps a
    // half-typed entry instead of dropping it.
    const auto cidr = IPCIDR::parse(entry);
    return cidr && cidr->isDefaultRoute();
}

// The interface and peer fields of the form, each with the wg-quick key its messages are filed
// under and the name the problem list gives it.
struct FormValue {
    EditorModel::Field field;
    std::string label;
    // A single-value field is stored as a list of one, so validate can check it in the same way as
    // addresses, DNS servers and allowed IPs.
    std::vector<std::string> values;
};

std::vector<FormValue> formValues(const EditorModel& model) {
    using Field = EditorModel::Field;
    // The keys are in lower case, like the ones read compares with. fieldOfLine takes its key from
    // the text's line, and both must match for messages from the two sources to meet at the same
    // control.
    std::vector<FormValue> out{
        //: Name of the form field, used in a problem text
        {Field::interfaceField("privatekey"),
         backend::utf8(QCoreApplication::translate("Tulvo", "Private Key")),
         {model.privateKey()}},
        {Field::interfaceField("address"), backend::utf8(QCoreApplication::translate("Tulvo", "Addresses")),
         model.addresses()},
        {Field::interfaceField("dns"), backend::utf8(QCoreApplication::translate("Tulvo", "DNS")),
         model.dns()},
        {Field::interfaceField("mtu"),
         backend::utf8(QCoreApplication::translate("Tulvo", "MTU")),
         {model.mtu()}},
        {Field::interfaceField("listenport"),
         backend::utf8(QCoreApplication::translate("Tulvo", "Listen Port")),
         {model.listenPort()}},
    };
    // Peers count from 1 here, in fieldOfLine and in peerNumber. The three must agree, or a
    // message would appear at another peer.
    std::int64_t number = 0;
    for (const auto& peer : model.peers()) {
        ++number;
        out.push_back({Field::peerField(number, "publickey"),
                       backend::utf8(QCoreApplication::translate("Tulvo", "Public Key")),
                       {peer.publicKey}});
        out.push_back({Field::peerField(number, "presharedkey"),
                       backend::utf8(QCoreApplication::translate("Tulvo", "Preshared Key")),
                       {peer.presharedKey}});
        out.push_back({Field::peerField(number, "endpoint"),
                       backend::utf8(QCoreApplication::translate("Tulvo", "Endpoint")),
                       {peer.endpoint}});
        out.push_back({Field::peerField(number, "allowedips"),
                       backend::utf8(QCoreApplication::translate("Tulvo", "Allowed IPs")), peer.allowedIPs});
        out.push_back({Field::peerField(number, "persistentkeepalive"),
                       backend::utf8(QCoreApplication::translate("Tulvo", "Keepalive")),
                       {peer.keepalive}});
    }
    return out;
}

// A form value with a line break would be written into the text as more lines, and so as other
// settings or sections than the form shows. Such a value is refused as an error of its field.
ConfigIssue lineBreakIssue(const FormValue& value) {
    using Kind = EditorModel::Field::Kind;
    // The id is built from the section and the key, so two fields with line breaks get different
    // ids, such as field.linebreak.interface.dns and field.linebreak.peer.2.endpoint.
    std::string id = "field.linebreak.";
    QString message;
    if (value.field.kind == Kind::peer) {
        id += "peer." + std::to_string(value.field.peer) + "." + value.field.key;
        //: A form field of a peer holds a line break; %1 is the peer's number, %2 the field's name
        message = QCoreApplication::translate("Tulvo", "Peer %1: “%2” can’t contain a line break.")
                      .arg(value.field.peer)
                      .arg(backend::qs(value.label));
    } else {
        id += "interface." + value.field.key;
        //: A form field holds a line break; %1 is the field's name
        message = QCoreApplication::translate("Tulvo", "“%1” can’t contain a line break.")
                      .arg(backend::qs(value.label));
    }
    return ConfigIssue(std::move(id), ConfigIssue::Severity::error, backend::utf8(message),
                       ConfigIssue::Code::other());
}

// The control of an error found in the text, by what the text says at the problem's line.
EditorModel::Field fieldOfLine(const std::vector<WgQuickSyntax::Line>& lines, std::int64_t line) {
    // Lines count from 1. A number of 0 or less looks at no line and ends as an interface field
    // with an empty key; a number past the end is cut to the last line.
    const std::size_t count = line <= 0 ? 0 : std::min(lines.size(), static_cast<std::size_t>(line));
    std::int64_t peers = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& kind = lines[i].kind;
        if (kind.kind == WgQuickSyntax::Line::Kind::Case::section && lines[i].key() == "peer") ++peers;
    }
    std::string key;
    if (count > 0) key = lines[count - 1].key().value_or("");
    if (peers == 0) return EditorModel::Field::interfaceField(std::move(key));
    return EditorModel::Field::peerField(peers, std::move(key));
}

}  // namespace

// MARK: - Texts

std::string trimBlanks(std::string_view text) {
    // Only spaces and tabs are taken off. A line break at either end stays, unlike in
    // trimWhitespace.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string trimWhitespace(std::string_view text) {
    // QString's trimmed also removes line breaks and Unicode spaces such as the no-break space,
    // which a test of single bytes would miss.
    return backend::qs(text).trimmed().toStdString();
}

bool containsLineBreak(std::string_view text) {
    // The text is compared by code point because U+0085, U+2028 and U+2029 take more than one byte
    // in UTF-8. The range from line feed to carriage return also covers vertical tab and form
    // feed.
    for (char32_t c : backend::qs(text).toStdU32String()) {
        if ((c >= U'\n' && c <= U'\r') || c == U'\u0085' || c == U'\u2028' || c == U'\u2029') return true;
    }
    return false;
}

// MARK: - PeerDraft

bool PeerDraft::routesAllTraffic() const {
    bool v4 = false;
    bool v6 = false;
    for (const auto& entry : allowedIPs) {
        const auto cidr = IPCIDR::parse(entry);
        if (!cidr || !cidr->isDefaultRoute()) continue;
        (cidr->family() == IPCIDR::Family::v4 ? v4 : v6) = true;
    }
    return v4 && v6;
}

// MARK: - EditorModel

std::string_view EditorModel::rawValue(Mode mode) {
    return mode == Mode::form ? "form" : "text";
}

std::string EditorModel::title(Mode mode) {
    //: The editor's mode that shows the tunnel as labelled fields
    if (mode == Mode::form) return backend::utf8(QCoreApplication::translate("Tulvo", "Form"));
    //: The editor's mode that shows the tunnel as its configuration text
    return backend::utf8(QCoreApplication::translate("Tulvo", "Text"));
}

EditorModel::EditorModel(const appcore::EditorRequest& request, QObject* parent)
    : EditorModel(request.tunnelID, request.name, request.wgQuick, request.preferences, parent) {}

EditorModel::EditorModel(std::optional<UUID> tunnelID, std::string name, std::string_view wgQuick,
                         TunnelPreferences preferences, QObject* parent)
    : QObject(parent),
      tunnelID_(std::move(tunnelID)),
      name_(std::move(name)),
      preferences_(std::move(preferences)) {
    // No changed is emitted here, as nothing can be connected to the object before its constructor
    // has run.
    loadWithoutNotice(wgQuick);
}

// An equal value ends here, so a control that writes back what it was just given does not set off
// another round of updates. The member is replaced before the signal, so a slot reads the new
// value.
template <class T>
void EditorModel::assign(T& member, T value) {
    if (member == value) return;
    member = std::move(value);
    Q_EMIT changed();
}

void EditorModel::setName(std::string name) {
    assign(name_, std::move(name));
}
void EditorModel::setPreferences(TunnelPreferences preferences) {
    assign(preferences_, std::move(preferences));
}
void EditorModel::setPrivateKey(std::string value) {
    assign(privateKey_, std::move(value));
}
void EditorModel::setAddresses(std::vector<std::string> value) {
    assign(addresses_, std::move(value));
}
void EditorModel::setDns(std::vector<std::string> value) {
    assign(dns_, std::move(value));
}
void EditorModel::setListenPort(std::string value) {
    assign(listenPort_, std::move(value));
}
void EditorModel::setMtu(std::string value) {
    assign(mtu_, std::move(value));
}
void EditorModel::setInterfaceExtraLines(std::vector<std::string> value) {
    assign(interfaceExtraLines_, std::move(value));
}
void EditorModel::setPeers(std::vector<PeerDraft> value) {
    assign(peers_, std::move(value));
}
void EditorModel::setRawText(std::string value) {
    // The form fields keep what was last read into them; they follow the text only when setMode
    // switches to the form or load is called.
    assign(rawText_, std::move(value));
}

void EditorModel::updatePeer(const PeerDraft& peer) {
    // The change is made on a copy and handed to setPeers, so assign can compare old and new and
    // one signal covers the whole list. An id that is not listed changes nothing.
    auto peers = peers_;
    const auto it =
        std::find_if(peers.begin(), peers.end(), [&](const PeerDraft& p) { return p.id == peer.id; });
    if (it == peers.end()) return;
    *it = peer;
    setPeers(std::move(peers));
}

UUID EditorModel::addPeer() {
    auto peers = peers_;
    peers.push_back(PeerDraft{});
    // The id is read before the list is moved into setPeers, because afterwards the local list can
    // no longer be relied on to hold the new peer.
    const UUID id = peers.back().id;
    setPeers(std::move(peers));
    return id;
}

void EditorModel::removePeer(const UUID& id) {
    auto peers = peers_;
    // An unknown id erases nothing; the list then compares equal in assign and no signal is sent.
    std::erase_if(peers, [&](const PeerDraft& p) { return p.id == id; });
    setPeers(std::move(peers));
}

std::int64_t EditorModel::peerNumber(const UUID& id) const {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
        if (peers_[i].id == id) return static_cast<std::int64_t>(i) + 1;
    }
    // An id that is not listed also gives 1, so the number does not prove that the peer exists.
    return 1;
}

void EditorModel::setMode(Mode mode) {
    // Choosing the current mode again neither reads the text anew nor emits changed.
    if (mode == mode_) return;
    mode_ = mode;
    if (mode == Mode::text) {
        // An unedited form says nothing the text does not already say: the user's own lines,
        // comments and layout stay as they are.
        if (formEdited()) rawText_ = wgQuickText();
    } else {
        // The form is rebuilt from the text together with its record in loadedFormText_, so
        // currentText keeps giving this raw text until a field changes.
        loadWithoutNotice(rawText_);
    }
    Q_EMIT changed();
}

void EditorModel::load(std::string_view wgQuick) {
    loadWithoutNotice(wgQuick);
    Q_EMIT changed();
}

void EditorModel::loadWithoutNotice(std::string_view wgQuick) {
    Form form = read(wgQuick);
    // wgQuick can be a view of rawText_ itself, as in the call from setMode. The text is therefore
    // parsed before this line and copied into a new string before the member is replaced; wgQuick
    // must not be used after it.
    rawText_ = std::string(wgQuick);
    privateKey_ = std::move(form.privateKey);
    addresses_ = std::move(form.addresses);
    dns_ = std::move(form.dns);
    listenPort_ = std::move(form.listenPort);
    mtu_ = std::move(form.mtu);
    interfaceExtraLines_ = std::move(form.interfaceExtraLines);
    peers_ = std::move(form.peers);
    // This has to come last, because wgQuickText builds its text from the members set above. The
    // record is the form's own rendering, which can differ from the loaded text in order and
    // spacing, so a difference in layout alone does not count as an edit.
    loadedFormText_ = wgQuickText();
}

EditorModel::Form EditorModel::read(std::string_view wgQuick) {
    Form form;
    // Lines before the first section header are read as the interface's: a text that leaves out
    // the [Interface] header keeps its private key in the private key field, and the form does
    // not write a second one.
    PeerDraft* peer = nullptr;
    for (const auto& line : WgQuickSyntax::lines(wgQuick)) {
        const auto& kind = line.kind;
        const std::optional<std::string> key = line.key();
        // Only these two headers change the section. Another header is kept as an extra line of
        // the current section, and the settings below it are read into that section too.
        if (kind.kind == WgQuickSyntax::Line::Kind::Case::section && (key == "interface" || key == "peer")) {
            if (key == "interface") {
                // An [Interface] header after a peer leads back to the interface's fields, so its
                // lines do not end up in that peer.
                peer = nullptr;
            } else {
                form.peers.push_back(PeerDraft{});
                // The pointer is set anew after each push_back, since a growing vector can move
                // its elements and leave the old pointer dangling.
                peer = &form.peers.back();
            }
            continue;
        }
        // Blank lines are dropped because wgQuickText sets its own spacing. One that contains a #
        // carries a comment and goes on to the extra lines.
        if (kind.kind == WgQuickSyntax::Line::Kind::Case::blank && line.text.find('#') == std::string::npos) {
            continue;
        }
        const bool setting = kind.kind == WgQuickSyntax::Line::Kind::Case::setting;
        const std::string& value = kind.value;
        if (peer == nullptr) {
            if (setting && key == "privatekey") {
                // A repeated single-value key keeps the last value, while list keys add up: two
                // Address lines with one and two items give three addresses.
                form.privateKey = value;
            } else if (setting && key == "listenport") {
                form.listenPort = value;
            } else if (setting && key == "mtu") {
                form.mtu = value;
            } else if (setting && key == "address") {
                append(form.addresses, WgQuickSyntax::listItems(value));
            } else if (setting && key == "dns") {
                append(form.dns, WgQuickSyntax::listItems(value));
            } else {
                // Unknown keys and comments are kept as whole lines, so that an edited form can
                // write them back.
                form.interfaceExtraLines.push_back(line.text);
            }
        } else {
            if (setting && key == "publickey") {
                peer->publicKey = value;
            } else if (setting && key == "presharedkey") {
                peer->presharedKey = value;
            } else if (setting && key == "endpoint") {
                peer->endpoint = value;
            } else if (setting && key == "persistentkeepalive") {
                peer->keepalive = value;
            } else if (setting && key == "allowedips") {
                append(peer->allowedIPs, WgQuickSyntax::listItems(value));
            } else {
                peer->extraLines.push_back(line.text);
            }
        }
    }
    return form;
}

std::string EditorModel::wgQuickText() const {
    // PrivateKey is written even when its field is empty, as is PublicKey for each peer; the other
    // settings are left out when they have no value.
    std::vector<std::string> lines{"[Interface]", "PrivateKey = " + trimBlanks(privateKey_)};
    if (!addresses_.empty()) lines.push_back("Address = " + joined(addresses_, ", "));
    if (const auto port = trimBlanks(listenPort_); !port.empty()) lines.push_back("ListenPort = " + port);
    if (!dns_.empty()) lines.push_back("DNS = " + joined(dns_, ", "));
    if (const auto mtu = trimBlanks(mtu_); !mtu.empty()) lines.push_back("MTU = " + mtu);
    // The extra lines follow the known settings, so once the form is edited, a comment that stood
    // between two settings moves to the end of its section.
    append(lines, interfaceExtraLines_);
    for (const auto& peer : peers_) {
        lines.emplace_back();
        lines.emplace_back("[Peer]");
        lines.push_back("PublicKey = " + trimBlanks(peer.publicKey));
        if (const auto psk = trimBlanks(peer.presharedKey); !psk.empty())
            lines.push_back("PresharedKey = " + psk);
        if (const auto endpoint = trimBlanks(peer.endpoint); !endpoint.empty()) {
            lines.push_back("Endpoint = " + endpoint);
        }
        if (!peer.allowedIPs.empty()) lines.push_back("AllowedIPs = " + joined(peer.allowedIPs, ", "));
        if (const auto keepalive = trimBlanks(peer.keepalive); !keepalive.empty()) {
            lines.push_back("PersistentKeepalive = " + keepalive);
        }
        append(lines, peer.extraLines);
    }
    return joined(lines, "\n") + "\n";
}

std::string EditorModel::currentText() const {
    if (mode_ == Mode::form) {
        std::string form = wgQuickText();
        // A form that still writes what it wrote right after loading counts as unedited, and the
        // raw text is returned with its own layout. Undoing an edit by hand has the same effect:
        // an MTU changed from 1420 to 1400 and back gives the loaded text again.
        if (form != loadedFormText_) return form;
    }
    return rawText_;
}

std::string EditorModel::trimmedName() const {
    return trimWhitespace(name_);
}

EditorModel::Validation EditorModel::validate(const std::vector<IPCIDR>& localNetworks,
                                              const std::optional<std::string>& nameTaken) const {
    const std::string text = currentText();
    ImportCheck check = TunnelConfig::importCheck(text, trimmedName(), localNetworks);

    // Issues found here, with the control each one belongs to.
    std::vector<std::pair<ConfigIssue, Field>> own;
    if (nameTaken) {
        own.emplace_back(
            ConfigIssue("name.taken", ConfigIssue::Severity::error, *nameTaken, ConfigIssue::Code::other()),
            Field::nameField());
    }
    // In text mode line breaks are part of the layout, so only the form's values are checked for
    // them.
    if (mode_ == Mode::form) {
        for (const auto& value : formValues(*this)) {
            if (std::any_of(value.values.begin(), value.values.end(),
                            [](const std::string& v) { return containsLineBreak(v); })) {
                own.emplace_back(lineBreakIssue(value), value.field);
            }
        }
    }

    // The two lists run in parallel: entry i of fields belongs to entry i of issues, so anything
    // added to one needs an entry in the other. Issues found here come first and bring their
    // control; those of the import check start without one.
    std::vector<ConfigIssue> issues;
    std::vector<std::optional<Field>> fields;
    for (auto& [issue, field] : own) {
        issues.push_back(std::move(issue));
        fields.emplace_back(std::move(field));
    }
    for (auto& issue : check.issues) {
        issues.push_back(std::move(issue));
        fields.emplace_back();
    }

    // The text is split only when the first syntax error in form mode needs it, and the result
    // serves later ones.
    std::optional<std::vector<WgQuickSyntax::Line>> lines;
    FieldMessages messages;
    for (std::size_t i = 0; i < issues.size(); ++i) {
        ConfigIssue& issue = issues[i];
        const std::optional<std::int64_t> line = issue.line;
        // The form shows no lines, so the number is taken off the issue. The copy above is still
        // needed to find the control of a syntax error.
        if (mode_ == Mode::form) issue.line.reset();
        // Warnings stay in the returned issue list but put no message at a control.
        if (issue.severity != ConfigIssue::Severity::error) continue;

        std::optional<Field> field = fields[i];
        using K = ConfigIssue::Code::Kind;
        const K code = issue.code.kind();
        if (field) {
            // chosen above
        } else if (code == K::invalidName) {
            field = Field::nameField();
        } else if (mode_ == Mode::text) {
            field = Field::textField();
        } else if (code == K::mtuOutOfRange || code == K::mtuBelowIPv6Minimum) {
            field = Field::interfaceField("mtu");
        } else if (code == K::noAddress) {
            field = Field::interfaceField("address");
        } else if (code == K::noPeers) {
            field = Field::addPeerField();
        } else if (code == K::peerEndpointPortZero) {
            field =
                Field::peerField(issue.code.as<ConfigIssue::Code::PeerEndpointPortZero>().peer, "endpoint");
        } else if (code == K::duplicatePeerKey) {
            field = Field::peerField(issue.code.as<ConfigIssue::Code::DuplicatePeerKey>().peer, "publickey");
        } else if (code == K::syntax && line) {
            if (!lines) lines = WgQuickSyntax::lines(text);
            field = fieldOfLine(*lines, *line);
        }
        // An error without a matching control still appears in the issue list.
        if (!field) continue;

        const std::string message = appcore::displayText(issue);
        // Errors at the same control share one message, in the order of the issue list: two of
        // them give two texts with a line break between.
        auto [it, inserted] = messages.try_emplace(*field, message);
        if (!inserted) it->second += "\n" + message;
    }
    check.issues = std::move(issues);
    return Validation{std::move(check), std::move(messages)};
}

void EditorModel::setRoutesAllTraffic(bool allTraffic, const UUID& peerID) {
    auto peers = peers_;
    const auto it =
        std::find_if(peers.begin(), peers.end(), [&](const PeerDraft& p) { return p.id == peerID; });
    if (it == peers.end()) return;
    std::vector<std::string> kept;
    for (const auto& entry : it->allowedIPs) {
        if (!isDefaultRoute(entry)) kept.push_back(entry);
    }
    if (allTraffic) {
        kept.emplace_back("0.0.0.0/0");
        kept.emplace_back("::/0");
    }
    it->allowedIPs = std::move(kept);
    setPeers(std::move(peers));
}

}  // namespace tulvo::app::core
