#pragma once
// The tunnel being edited, in both of the editor's representations: labelled form fields and the
// wg-quick text. The model converts between them when the user switches modes, checks the current
// state into a list of problems with one message per form control, and gives the text to save.
// Nothing here touches storage.

#include <QObject>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tulvo/appcore/EditorRequest.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/ImportCheck.hpp"
#include "TulvoKit/TunnelPreferences.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::app::core {

// One peer as the form edits it. Every text is kept as typed.
struct PeerDraft {
    UUID id = UUID();  // fresh for every peer; keys the peer's form section
    std::string publicKey = {};
    std::string presharedKey = {};
    std::string endpoint = {};
    std::vector<std::string> allowedIPs = {};
    std::string keepalive = {};
    // Lines of this peer's section that no form field shows, verbatim and in order.
    std::vector<std::string> extraLines = {};

    // The allowed IPs hold a default route of both families (0.0.0.0/0 and ::/0); entries that
    // are no address range are ignored.
    bool routesAllTraffic() const;

    friend bool operator==(const PeerDraft&, const PeerDraft&) = default;
};

class EditorModel : public QObject {
    Q_OBJECT

  public:
    enum class Mode { form, text };
    static constexpr Mode allModes[] = {Mode::form, Mode::text};
    // "form" or "text".
    static std::string_view rawValue(Mode mode);
    // The localised name shown by the mode picker: "Form", "Text".
    static std::string title(Mode mode);

    // The control a problem message belongs to.
    struct Field {
        enum class Kind { name, text, addPeer, interface, peer };
        Kind kind = Kind::name;
        std::int64_t peer = 0;  // peer: counts from 1 in the order of peers()
        std::string key = {};   // interface and peer: the lower-case wg-quick key

        static Field nameField() { return {Kind::name, 0, {}}; }
        static Field textField() { return {Kind::text, 0, {}}; }
        static Field addPeerField() { return {Kind::addPeer, 0, {}}; }
        static Field interfaceField(std::string key) { return {Kind::interface, 0, std::move(key)}; }
        static Field peerField(std::int64_t peer, std::string key) {
            return {Kind::peer, peer, std::move(key)};
        }

        friend auto operator<=>(const Field&, const Field&) = default;
        friend bool operator==(const Field&, const Field&) = default;
    };
    // One text per control that has an error; several errors of a control are joined by "\n" in
    // the order of the problem list.
    using FieldMessages = std::map<Field, std::string>;

    struct Validation {
        ImportCheck check;
        FieldMessages fieldMessages;
    };

    // Starts in form mode with the request's text loaded.
    explicit EditorModel(const appcore::EditorRequest& request, QObject* parent = nullptr);
    EditorModel(std::optional<UUID> tunnelID, std::string name, std::string_view wgQuick,
                TunnelPreferences preferences, QObject* parent = nullptr);

    // Absent for a new tunnel.
    const std::optional<UUID>& tunnelID() const { return tunnelID_; }

    // Every setter below changes the member and sends changed() once, unless the value is equal
    // to the current one: then nothing happens.
    const std::string& name() const { return name_; }
    void setName(std::string name);
    const TunnelPreferences& preferences() const { return preferences_; }
    void setPreferences(TunnelPreferences preferences);

    // Switching to text writes the form into the text when the form was edited since it was last
    // loaded, and otherwise keeps the text as it is; switching to form reads the text into the
    // form.
    Mode mode() const { return mode_; }
    void setMode(Mode mode);

    const std::string& privateKey() const { return privateKey_; }
    void setPrivateKey(std::string value);
    const std::vector<std::string>& addresses() const { return addresses_; }
    void setAddresses(std::vector<std::string> value);
    const std::vector<std::string>& dns() const { return dns_; }
    void setDns(std::vector<std::string> value);
    const std::string& listenPort() const { return listenPort_; }
    void setListenPort(std::string value);
    const std::string& mtu() const { return mtu_; }
    void setMtu(std::string value);
    // Lines of the interface that no form field shows, in order.
    const std::vector<std::string>& interfaceExtraLines() const { return interfaceExtraLines_; }
    void setInterfaceExtraLines(std::vector<std::string> value);

    // In configuration order.
    const std::vector<PeerDraft>& peers() const { return peers_; }
    void setPeers(std::vector<PeerDraft> value);
    // Replaces the peer with the same id; nothing happens when there is none.
    void updatePeer(const PeerDraft& peer);
    // Appends an empty peer and returns its id.
    UUID addPeer();
    // Removes every peer with that id.
    void removePeer(const UUID& id);
    // The 1-based position of the peer with that id; 1 when there is none.
    std::int64_t peerNumber(const UUID& id) const;

    const std::string& rawText() const { return rawText_; }
    void setRawText(std::string value);

    // The form as wg-quick text right after the last load().
    const std::string& loadedFormText() const { return loadedFormText_; }

    // Replaces the whole form by what the text says and makes it the raw text. Never fails:
    // every line that is not blank ends up in a field or among the extra lines.
    void load(std::string_view wgQuick);

    // The form written as wg-quick text.
    std::string wgQuickText() const;
    // The text that is checked and saved: the form's text in form mode once the form differs
    // from what was loaded, the raw text in every other case.
    std::string currentText() const;
    // Whether the form differs from what was last loaded.
    bool formEdited() const { return wgQuickText() != loadedFormText_; }

    // The name as it is saved: white space and line breaks trimmed at both ends.
    std::string trimmedName() const;

    // Checks the current state. `nameTaken` is the message that another tunnel has the name.
    Validation validate(const std::vector<IPCIDR>& localNetworks,
                        const std::optional<std::string>& nameTaken) const;

    // Rewrites the allowed IPs of the peer with that id: default routes removed, then, for all
    // traffic, 0.0.0.0/0 and ::/0 appended. Nothing happens when there is no such peer.
    void setRoutesAllTraffic(bool allTraffic, const UUID& peer);

  Q_SIGNALS:
    void changed();

  private:
    struct Form {
        std::string privateKey;
        std::vector<std::string> addresses;
        std::vector<std::string> dns;
        std::string listenPort;
        std::string mtu;
        std::vector<std::string> interfaceExtraLines;
        std::vector<PeerDraft> peers;
    };
    static Form read(std::string_view wgQuick);
    template <class T>
    void assign(T& member, T value);
    void loadWithoutNotice(std::string_view wgQuick);

    std::optional<UUID> tunnelID_;
    std::string name_;
    TunnelPreferences preferences_;
    Mode mode_ = Mode::form;
    std::string privateKey_;
    std::vector<std::string> addresses_;
    std::vector<std::string> dns_;
    std::string listenPort_;
    std::string mtu_;
    std::vector<std::string> interfaceExtraLines_;
    std::vector<PeerDraft> peers_;
    std::string rawText_;
    std::string loadedFormText_;
};

// Trims spaces and tabs at both ends (line breaks stay).
std::string trimBlanks(std::string_view text);
// Trims white space and line breaks at both ends, as Unicode defines them.
std::string trimWhitespace(std::string_view text);
// Whether the text holds a line break: LF, VT, FF, CR, NEL, LS or PS.
bool containsLineBreak(std::string_view text);

}  // namespace tulvo::app::core
