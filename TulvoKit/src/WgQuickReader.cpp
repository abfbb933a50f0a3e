// The wg-quick reader: text to TunnelConfig with import notes, or the first error with its line.
#include <array>
#include <set>
#include <string>
#include <vector>

#include "TulvoKit/Endpoint.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/WGKey.hpp"
#include "TulvoKit/WgQuickImport.hpp"
#include "UnicodeText.hpp"
#include "WgQuickLines.hpp"

namespace tulvo {
namespace {

using Code = WgQuickError::Code;
using Section = WgQuickError::Section;

// The section a key belongs to, as opposed to the section the parser is currently in, which Where
// tracks and which can also be none.
enum class KeySection { interface, peer };

// One recognised setting. Lookups compare the lower-case spelling, while messages, error codes and
// hook names use the canonical one, so the user's own capitalisation does not reach them.
struct KnownKey {
    std::string_view lower;
    std::string_view canonical;
    KeySection section;
    bool repeatChecked;
};

// Keys with repeatChecked false either collect values over several lines, as Address, DNS and
// AllowedIPs do, or only lead to a closing note, as Table and the hooks do; repeating them is not
// reported. A new key needs a row here and a branch in interfaceSetting or peerSetting, otherwise
// its value is silently dropped.
constexpr std::array<KnownKey, 17> kKnownKeys{{
    {"privatekey", "PrivateKey", KeySection::interface, true},
    {"address", "Address", KeySection::interface, false},
    {"listenport", "ListenPort", KeySection::interface, true},
    {"mtu", "MTU", KeySection::interface, true},
    {"dns", "DNS", KeySection::interface, false},
    {"table", "Table", KeySection::interface, false},
    {"preup", "PreUp", KeySection::interface, false},
    {"postup", "PostUp", KeySection::interface, false},
    {"predown", "PreDown", KeySection::interface, false},
    {"postdown", "PostDown", KeySection::interface, false},
    {"saveconfig", "SaveConfig", KeySection::interface, false},
    {"fwmark", "FwMark", KeySection::interface, false},
    {"publickey", "PublicKey", KeySection::peer, true},
    {"presharedkey", "PresharedKey", KeySection::peer, true},
    {"endpoint", "Endpoint", KeySection::peer, true},
    {"allowedips", "AllowedIPs", KeySection::peer, false},
    {"persistentkeepalive", "PersistentKeepalive", KeySection::peer, true},
}};

// Expects a name already in lower case. No name is listed under both sections, so for a given name
// at most one of the two section lookups succeeds, and handleSetting relies on that.
const KnownKey* findKey(std::string_view lower, KeySection section) {
    for (const auto& key : kKnownKeys) {
        if (key.section == section && key.lower == lower) return &key;
    }
    return nullptr;
}

// The order in which hooks are named in the import note, whatever their order in the text. The
// spelling must match the canonical names in kKnownKeys, because those are what hooks_ stores.
constexpr std::array<std::string_view, 4> kHookOrder{"PreUp", "PostUp", "PreDown", "PostDown"};

bool contains(std::string_view text, char c) {
    return text.find(c) != std::string_view::npos;
}

[[noreturn]] void raise(std::int64_t line, std::string message, Code code) {
    throw WgQuickError(line, std::move(message), std::move(code));
}

std::string decimal(std::int64_t n) {
    return std::to_string(n);
}

// Import notes are all warnings: they describe something dropped, merged or replaced, while
// anything that stops the read goes through raise instead.
ConfigIssue note(std::string id, std::string message, ConfigIssue::Code code,
                 std::optional<std::int64_t> line) {
    return ConfigIssue(std::move(id), ConfigIssue::Severity::warning, std::move(message), std::move(code),
                       line);
}

// Collects [Interface] settings until finish turns them into an InterfaceConfig. An empty optional
// means not set, which is acceptable for the port and MTU but an error for the private key. The
// seen set holds lower-case names and survives a repeated [Interface] header, so repeats across
// the merged sections are noticed too.
struct InterfaceDraft {
    std::int64_t headerLine = 0;
    std::set<std::string> seen;
    std::optional<WGKey> privateKey;
    std::vector<IPCIDR> addresses;
    std::optional<std::uint16_t> listenPort;
    std::optional<std::uint16_t> mtu;
    std::vector<std::string> dnsServers;
    std::vector<std::string> dnsSearchDomains;
};
// Collects one [Peer] section. Each header starts a fresh draft with its own seen set, so the same
// key in two different peers is not a repeat. The header line is kept because a missing PublicKey
// is discovered only in finish, when no current line exists.
struct PeerDraft {
    std::int64_t headerLine = 0;
    std::set<std::string> seen;
    std::optional<WGKey> publicKey;
    std::optional<WGKey> presharedKey;
    std::optional<Endpoint> endpoint;
    std::vector<IPCIDR> allowedIPs;
    std::optional<std::uint16_t> persistentKeepalive;
};

// The state of one read.
class WgQuickParser {
  public:
    // Must be called once per line, in order, since a setting is judged by the last header before
    // it. The first problem throws, and the notes gathered so far are lost with the parser.
    void handle(std::u32string_view scalars, std::int64_t line) {
        const wgquick::ClassifiedLine classified = wgquick::classify(scalars);
        // Checked before the kind of line is considered, so a hidden character is reported ahead
        // of a syntax or key error it may have caused. Comments are already removed from content,
        // so such characters are tolerated there, as are tabs.
        for (char32_t c : classified.content) {
            if (c != U'\t' && unicode::isControlFormatOrSeparator(c)) {
                raise(line,
                      "The line contains a control or invisible character (U+" + unicode::hexUpper(c) +
                          "), which is not allowed in a configuration.",
                      Code::forbiddenCharacter(static_cast<std::uint32_t>(c)));
            }
        }
        using Case = WgQuickSyntax::Line::Kind::Case;
        switch (classified.kind.kind) {
            case Case::blank:
                return;
            case Case::malformed:
                // Reading front() requires malformed content to be non-empty, which holds as long
                // as classify reports lines without content as blank. A line such as "[Peer" gets
                // the bracket message; other malformed text gets the general one.
                if (classified.content.front() == U'[') {
                    raise(line, "Section header is missing its closing ']'.",
                          Code::unterminatedSectionHeader());
                }
                raise(line, "Expected a 'Key = value' line.", Code::notKeyValue());
            case Case::section:
                handleSection(classified.kind.name, line);
                return;
            case Case::setting:
                handleSetting(classified.kind.name, classified.kind.value, line);
                return;
        }
    }

    // Call once, after the last line, because it moves the drafts and notes out of the parser.
    // Requirements that need the whole text are checked here: first the [Interface] section, then
    // its private key, then each peer in order. A missing section has no line to point at, so that
    // error carries none.
    WgQuickImport finish(std::string name) {
        if (!interface_) {
            throw WgQuickError(std::nullopt, "The configuration has no [Interface] section.",
                               Code::missingInterfaceSection());
        }
        if (!interface_->privateKey) {
            raise(interface_->headerLine, "The [Interface] section has no PrivateKey.",
                  Code::missingPrivateKey());
        }
        std::vector<PeerConfig> peers;
        peers.reserve(peers_.size());
        for (auto& draft : peers_) {
            // Peers are checked in text order, so the first one without a PublicKey is the one
            // reported, at its header.
            if (!draft.publicKey)
                raise(draft.headerLine, "This [Peer] section has no PublicKey.", Code::missingPublicKey());
            peers.push_back(PeerConfig{*draft.publicKey, draft.presharedKey, draft.endpoint,
                                       std::move(draft.allowedIPs), draft.persistentKeepalive});
        }
        InterfaceConfig interface {
            *interface_->privateKey, std::move(interface_->addresses), interface_->listenPort,
                interface_->mtu, std::move(interface_->dnsServers), std::move(interface_->dnsSearchDomains)
        };
        TunnelConfig config{std::move(name), std::move(interface), std::move(peers)};
        return WgQuickImport{std::move(config), assembleNotes()};
    }

  private:
    enum class Where { none, interface, peer };

    void handleSection(const std::string& name, std::int64_t line) {
        const std::string lower = unicode::asciiLowercased(name);
        if (lower == "interface") {
            // The existing draft is kept rather than replaced: single values are overwritten by
            // later ones, while addresses and DNS entries keep adding up. headerLine stays at the
            // first header, and that is where a missing PrivateKey is reported.
            if (interface_) {
                notes_.push_back(
                    note("import.repeated-interface." + decimal(line),
                         "There is more than one [Interface] section (line " + decimal(line) +
                             "); their settings were merged, with later values replacing earlier ones.",
                         ConfigIssue::Code::repeatedInterfaceSection(), line));
            } else {
                interface_.emplace();
                interface_->headerLine = line;
            }
            // Also set for a repeated header, so an [Interface] placed after a [Peer] takes the
            // following settings back to the interface.
            where_ = Where::interface;
        } else if (lower == "peer") {
            // No merging takes place here: two [Peer] sections with the same PublicKey give two
            // peers.
            peers_.emplace_back();
            peers_.back().headerLine = line;
            where_ = Where::peer;
        } else {
            const std::string shown = shownValue(name);
            raise(line, "Unknown section [" + shown + "]; expected [Interface] or [Peer].",
                  Code::unknownSection(shown));
        }
    }

    // Decides by name and current section. A known key in the wrong section stops the read,
    // because ignoring it would lose a setting the user meant; an unknown key only leaves a note.
    void handleSetting(const std::string& name, const std::string& value, std::int64_t line) {
        const std::string lower = unicode::asciiLowercased(name);
        // Tested before the section, so "= 5" reports the missing name even when no header has
        // been read.
        if (name.empty())
            raise(line, "The line starts with '=' and has no key name.", Code::missingKeyName());
        const KnownKey* asInterface = findKey(lower, KeySection::interface);
        const KnownKey* asPeer = findKey(lower, KeySection::peer);
        switch (where_) {
            case Where::none: {
                // A known key is shown by its canonical name. Anything else may be pasted secret
                // text, so it passes through shownKeyName first.
                const KnownKey* known = asInterface ? asInterface : asPeer;
                const std::string key =
                    known ? std::string(known->canonical) : shownKeyName(name, value.empty());
                raise(line, "'" + key + "' appears before any [Interface] or [Peer] section.",
                      Code::keyOutsideSection(key));
            }
            case Where::interface:
                if (asPeer) {
                    const std::string key(asPeer->canonical);
                    raise(line, "'" + key + "' belongs in a [Peer] section, not in [Interface].",
                          Code::keyInWrongSection(key, Section::peer));
                }
                if (!asInterface) return ignoredKey(name, value, line);
                // where_ becomes interface only once interface_ has been filled, so the
                // dereference holds. The repeat check runs before the value is stored.
                checkRepeat(*asInterface, interface_->seen, line);
                interfaceSetting(*asInterface, value, line);
                return;
            case Where::peer:
                if (asInterface) {
                    const std::string key(asInterface->canonical);
                    raise(line, "'" + key + "' belongs in the [Interface] section, not in [Peer].",
                          Code::keyInWrongSection(key, Section::interface));
                }
                if (!asPeer) return ignoredKey(name, value, line);
                // where_ is peer only after a draft has been added, so back() is the draft of the
                // latest [Peer] header.
                checkRepeat(*asPeer, peers_.back().seen, line);
                peerSetting(*asPeer, value, line);
                return;
        }
    }

    // The line number makes the note's id distinct when several unknown keys are ignored. The
    // value is passed only to learn whether it is empty; it is not shown.
    void ignoredKey(const std::string& name, const std::string& value, std::int64_t line) {
        const std::string shown = shownKeyName(name, value.empty());
        notes_.push_back(
            note("import.ignored-key." + decimal(line),
                 "Ignored: " + shown + " on line " + decimal(line) + " is not a setting Tulvo understands.",
                 ConfigIssue::Code::ignoredKey(shown), line));
    }

    // Reports a repeat but does not block it; the caller then overwrites the old value. The first
    // use is silent, and each later one adds a note with its own line, so three MTU lines give two
    // notes.
    void checkRepeat(const KnownKey& key, std::set<std::string>& seen, std::int64_t line) {
        if (!key.repeatChecked) return;
        const std::string lower(key.lower);
        if (seen.count(lower) != 0) {
            const std::string canonical(key.canonical);
            notes_.push_back(note("import.repeated-key." + decimal(line),
                                  canonical + " is set more than once; the value on line " + decimal(line) +
                                      " replaces the earlier one.",
                                  ConfigIssue::Code::repeatedKey(canonical), line));
        }
        seen.insert(lower);
    }

    // Stores one [Interface] value in the draft, or throws. Branches compare the lower-case
    // spelling from kKnownKeys, not the text the user typed.
    void interfaceSetting(const KnownKey& key, const std::string& value, std::int64_t line) {
        InterfaceDraft& d = *interface_;
        const std::string_view k = key.lower;
        if (k == "privatekey") {
            d.privateKey = readKey(key.canonical, value, line);
        } else if (k == "address") {
            for (const auto& item : items(value)) d.addresses.push_back(readAddress(item, line));
        } else if (k == "listenport") {
            if (value.empty()) missingValue(key.canonical, line);
            const auto n = parseDecimalInt(value);
            if (!n || *n > 65535) invalidNumber(key.canonical, value, 0, 65535, line);
            // Port 0 is stored as no port, which also clears an earlier one: 51820 is kept, 0
            // gives an empty optional and 65536 has already been rejected.
            d.listenPort =
                *n == 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n));
        } else if (k == "mtu") {
            // An empty value or exactly "0" means no fixed MTU and undoes an earlier setting.
            // Other spellings of zero, such as "00", do not match and end in the range error, as
            // 67 and 4065 do; 1420 is stored.
            if (value.empty() || value == "0") {
                d.mtu.reset();
                return;
            }
            const auto n = parseDecimalInt(value);
            if (!n || *n < 68 || *n > 4064) invalidNumber(key.canonical, value, 68, 4064, line);
            d.mtu = static_cast<std::uint16_t>(*n);
        } else if (k == "dns") {
            for (const auto& item : items(value)) {
                if (isIPAddressLiteral(item)) {
                    d.dnsServers.push_back(item);
                } else if (containsNonDigitOrDot(item) && !contains(item, ':') && isValidHostName(item)) {
                    d.dnsSearchDomains.push_back(item);
                } else {
                    const std::string shown = shownValue(item);
                    // Reached only for an IPv6 literal that was refused above, for example
                    // fe80::1%eth0. It changes the message alone; the error code is the same as
                    // for other bad entries.
                    if (isIPv6Literal(item)) {
                        raise(line,
                              "DNS server '" + shown +
                                  "' has a zone ('%'), which a tunnel's DNS server cannot use; remove the "
                                  "zone or "
                                  "the server.",
                              Code::invalidDNS(shown));
                    }
                    raise(line, "DNS entry '" + shown + "' is neither an IP address nor a search domain.",
                          Code::invalidDNS(shown));
                }
            }
        } else if (k == "table") {
            // The last Table line wins without a repeat note. The value is judged in
            // assembleNotes, so an earlier "off" followed by "auto" leaves no warning.
            table_ = TableSetting{value, line};
        } else if (k == "preup" || k == "postup" || k == "predown" || k == "postdown") {
            // Only the hook's name is remembered, and the set keeps it once however often it
            // occurs. The command text is discarded.
            hooks_.insert(std::string(key.canonical));
        } else if (k == "saveconfig") {
            saveConfigLine_ = line;
        } else if (k == "fwmark") {
            fwMarkLine_ = line;
        }
    }

    // Stores one [Peer] value in the newest draft, or throws. The caller has made sure that the
    // key belongs to a peer and that a draft exists.
    void peerSetting(const KnownKey& key, const std::string& value, std::int64_t line) {
        PeerDraft& d = peers_.back();
        const std::string_view k = key.lower;
        if (k == "publickey") {
            d.publicKey = readKey(key.canonical, value, line);
        } else if (k == "presharedkey") {
            d.presharedKey = readKey(key.canonical, value, line);
        } else if (k == "endpoint") {
            if (value.empty()) missingValue(key.canonical, line);
            auto endpoint = Endpoint::parse(value);
            if (!endpoint) {
                const std::string shown = shownValue(value);
                raise(line,
                      "Endpoint '" + shown +
                          "' is not valid; expected host:port, 1.2.3.4:port or [ipv6]:port with a port up to "
                          "65535.",
                      Code::invalidEndpoint(shown));
            }
            d.endpoint = std::move(*endpoint);
        } else if (k == "allowedips") {
            for (const auto& item : items(value)) {
                // Tested before parsing so that the user learns about the zone rather than getting
                // the general message. Address is more lenient and drops a valid IPv6 zone with a
                // note.
                if (contains(item, '%')) {
                    const std::string shown = shownValue(item);
                    raise(
                        line,
                        "AllowedIPs entry '" + shown +
                            "' has an IPv6 zone ('%'), which is not allowed in AllowedIPs; remove the zone.",
                        Code::zoneInAllowedIP(shown));
                }
                auto prefix = IPCIDR::parse(item);
                if (!prefix) {
                    const std::string shown = shownValue(item);
                    raise(line,
                          "AllowedIPs entry '" + shown +
                              "' is not a valid IP address or CIDR (for example 10.0.0.0/24 or ::/0).",
                          Code::invalidAllowedIP(shown));
                }
                // Entries add up over repeated AllowedIPs lines, in order and with duplicates
                // kept.
                d.allowedIPs.push_back(*prefix);
            }
        } else if (k == "persistentkeepalive") {
            // "off" in any letter case clears an earlier value, and 0 below does the same. Unlike
            // for MTU, an empty value is an error here.
            if (unicode::asciiLowercased(value) == "off") {
                d.persistentKeepalive.reset();
                return;
            }
            if (value.empty()) missingValue(key.canonical, line);
            const auto n = parseDecimalInt(value);
            if (!n || *n > 65535) invalidNumber(key.canonical, value, 0, 65535, line);
            d.persistentKeepalive =
                *n == 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(*n));
        }
    }

    static std::vector<std::string> items(const std::string& value) {
        return WgQuickSyntax::listItems(value);
    }

    [[noreturn]] static void missingValue(std::string_view key, std::int64_t line) {
        raise(line, std::string(key) + " has no value.", Code::missingValue(std::string(key)));
    }

    // The caller passes the same limits it tested, so the text and the error code cannot disagree.
    // With MTU and 9000 the message ends in "expected a number from 68 to 4064."
    [[noreturn]] static void invalidNumber(std::string_view key, const std::string& value,
                                           std::int64_t minimum, std::int64_t maximum, std::int64_t line) {
        const std::string shown = shownValue(value);
        std::string message = std::string(key) + " '" + shown + "' is not valid; expected a number from " +
                              decimal(minimum) + " to " + decimal(maximum);
        // Compares with the canonical spelling, so callers have to pass key.canonical; the
        // lower-case form would lose the hint.
        if (key == "PersistentKeepalive") message += " or 'off'";
        message += ".";
        raise(line, std::move(message), Code::invalidNumber(std::string(key), shown, minimum, maximum));
    }

    // Goes from the most to the least specific cause: empty, decodable but not canonical, wrong
    // alphabet, anything else. The messages name the key but do not quote the value, not even
    // shortened, because it may be a private key.
    static WGKey readKey(std::string_view canonical, const std::string& value, std::int64_t line) {
        const std::string key(canonical);
        if (value.empty()) missingValue(canonical, line);
        if (auto decoded = WGKey::fromBase64(value)) {
            // Decoding ignores spare bits, so encoding again reveals a changed last character. The
            // 256 bits fill 42 characters and four bits of the 43rd, leaving two spare: a text
            // ending in "B=" decodes to the same bytes as one ending in "A=" and encodes back as
            // "A=", so it is refused.
            if (decoded->base64() == value) return *decoded;
            raise(line,
                  key +
                      " is not a correctly encoded WireGuard key; it may be damaged or truncated. Copy the "
                      "key again "
                      "from its source.",
                  Code::nonCanonicalKey(key));
        }
        if (contains(value, '-') || contains(value, '_')) {
            raise(line,
                  key +
                      " uses URL-safe base64 ('-' and '_'); WireGuard keys use '+' and '/'. Copy the key "
                      "again from "
                      "its source.",
                  Code::urlSafeKey(key));
        }
        raise(line, key + " is not a valid WireGuard key; expected 44 base64 characters ending in '='.",
              Code::invalidKey(key));
    }

    // Tries the entry as written, then once more without an IPv6 zone. Unlike the other readers it
    // is not static, because dropping a zone adds a note.
    IPCIDR readAddress(const std::string& item, std::int64_t line) {
        if (auto prefix = IPCIDR::parse(item)) return *prefix;
        const std::size_t percent = item.find('%');
        // Cuts the zone out of the middle. For fe80::1%eth0/64 the address is fe80::1, the zone
        // eth0 and the suffix /64, so fe80::1/64 is parsed next. Without a slash the zone takes
        // all the rest and the suffix stays empty.
        if (percent != std::string::npos) {
            const std::string address = item.substr(0, percent);
            const std::string rest = item.substr(percent + 1);
            const std::size_t slash = rest.find('/');
            const std::string zone = rest.substr(0, slash);
            const std::string suffix = slash == std::string::npos ? std::string() : rest.substr(slash);
            if (isValidZoneIdentifier(zone)) {
                auto prefix = IPCIDR::parse(address + suffix);
                if (prefix && prefix->family() == IPCIDR::Family::v6) {
                    const std::string shown = shownValue(item);
                    notes_.push_back(
                        note("import.address-zone." + decimal(line) + "." + decimal(notes_.size()),
                             "The zone in Address '" + shown + "' was dropped; " + prefix->description() +
                                 " is used.",
                             ConfigIssue::Code::addressZoneDropped(shown), line));
                    return *prefix;
                }
            }
        }
        const std::string shown = shownValue(item);
        raise(line,
              "Address '" + shown +
                  "' is not a valid IP address or CIDR (for example 10.0.0.2/32 or fd00::2/128).",
              Code::invalidAddress(shown));
    }

    // Puts the notes in their final order: Table and hooks first, as they change how the tunnel
    // behaves, then the notes taken while reading, in line order, then FwMark and SaveConfig. It
    // empties notes_, so a second call would lose them.
    std::vector<ConfigIssue> assembleNotes() {
        std::vector<ConfigIssue> out;
        if (table_) {
            const std::string lower = unicode::asciiLowercased(table_->value);
            if (lower == "off") {
                out.push_back(
                    note("import.table",
                         "This configuration sets Table = off, which Tulvo does not support: routes for "
                         "AllowedIPs will be installed.",
                         ConfigIssue::Code::tableOff(), table_->line));
            } else if (!lower.empty() && lower != "auto" && lower != "main") {
                const std::string shown = shownValue(table_->value);
                out.push_back(
                    note("import.table",
                         "This configuration sets Table = " + shown +
                             ", which Tulvo does not support: routes for AllowedIPs will be installed in "
                             "the main routing table.",
                         ConfigIssue::Code::customTable(shown), table_->line));
            }
        }
        // One note covers all the hooks, which may stand on different lines, so it carries no line
        // number.
        if (!hooks_.empty()) {
            std::vector<std::string> names;
            std::string joined;
            // Walking the fixed list gives "PreUp, PostDown" even if PostDown came first;
            // iterating the set would give alphabetical order.
            for (auto hook : kHookOrder) {
                if (hooks_.count(std::string(hook)) == 0) continue;
                if (!joined.empty()) joined += ", ";
                joined += hook;
                names.emplace_back(hook);
            }
            out.push_back(
                note("import.hooks",
                     "This configuration has " + joined +
                         " commands. Tulvo does not run them, so anything they set up, such as firewall "
                         "or kill-switch rules, will be missing.",
                     ConfigIssue::Code::hooksNotRun(std::move(names)), std::nullopt));
        }
        for (auto& n : notes_) out.push_back(std::move(n));
        if (fwMarkLine_) {
            out.push_back(note("import.fwmark",
                               onThisPlatform("FwMark has no effect on macOS and was ignored."),
                               ConfigIssue::Code::fwMarkIgnored(), fwMarkLine_));
        }
        if (saveConfigLine_) {
            out.push_back(note("import.saveconfig", "SaveConfig is not supported and was ignored.",
                               ConfigIssue::Code::saveConfigIgnored(), saveConfigLine_));
        }
        return out;
    }

    struct TableSetting {
        std::string value;
        std::int64_t line;
    };

    // Empty until the first [Interface] header; finish uses this to tell a missing section from
    // one without settings.
    std::optional<InterfaceDraft> interface_;
    std::vector<PeerDraft> peers_;
    // The section that receives the next setting. It has to change together with interface_ or
    // peers_, since handleSetting dereferences them on its word.
    Where where_ = Where::none;
    std::vector<ConfigIssue> notes_;
    std::set<std::string> hooks_;
    std::optional<TableSetting> table_;
    // Besides marking that the key occurred, these hold the line of its last use; the values are
    // not kept.
    std::optional<std::int64_t> fwMarkLine_;
    std::optional<std::int64_t> saveConfigLine_;
};

}  // namespace

// Reads the whole text or throws WgQuickError; there is no partial result. Bytes that are not
// valid UTF-8 arrive as U+FFFD, so they do not stop the read by themselves but make a key or
// number containing them invalid.
WgQuickImport TunnelConfig::parse(std::string_view wgQuick, std::string name) {
    const std::u32string text = unicode::decodeUtf8(wgQuick);
    WgQuickParser parser;
    std::int64_t number = 0;
    // The counter is raised before each call, so the first line is 1, and blank lines count too.
    for (const auto& line : wgquick::cutLines(text)) parser.handle(line, ++number);
    return parser.finish(std::move(name));
}

// Throws the same errors as parse but drops the import notes, so callers that want to warn about
// ignored settings need parse itself.
TunnelConfig TunnelConfig::fromWgQuick(std::string_view wgQuick, std::string name) {
    return parse(wgQuick, std::move(name)).config;
}

}  // namespace tulvo
