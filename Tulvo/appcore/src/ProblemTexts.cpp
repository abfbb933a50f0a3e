/*
 * Turns configuration findings, parse errors and tunnel name problems into translated sentences.
 * displayText() is the outer step: it asks localizedText() for the sentence of the code, falls
 * back to the message carried with the problem when there is none, and puts the line number in
 * front when one is known. The two overloads for codes visit the payload, with one sentence per
 * case. A pattern is translated first and filled afterwards, so the source text in the code is the
 * lookup key and rewording it loses its translations until they are updated.
 */
#include "Tulvo/appcore/ProblemTexts.hpp"

#include <QLocale>
#include <QStringList>
#include <variant>

#include "Text.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/TunnelConfig.hpp"

namespace tulvo::appcore {

namespace {

// A sentence pattern as this system says it (a pattern that names another desktop system's
// places is rewritten before any value goes in, so a value is never rewritten).
QString here(const QString& pattern) {
    // onThisPlatform() is given UTF-8, hence the conversion there and back. Callers apply arg() to
    // the result of here(), not to the pattern they pass in.
    return backend::qs(onThisPlatform(backend::utf8(pattern)));
}

// Sentences take the product name through a placeholder, so translations do not repeat it and a
// change of the constant reaches them all.
QString product() {
    return QString::fromUtf8(TulvoProduct::name);
}
// Numbers that are counts or positions: the locale's integers.
QString integer(std::int64_t value) {
    // QLocale() is the application's default locale: 1420 becomes “1,420” in US English.
    return QLocale().toString(static_cast<qlonglong>(value));
}
// Numbers a configuration holds as written: plain decimal, never grouped.
QString plain(std::int64_t value) {
    // QString::number() ignores the locale, so 1420 stays “1420” and can be typed into a
    // configuration exactly as shown.
    return QString::number(static_cast<qlonglong>(value));
}
QString network(const IPCIDR& value) {
    return backend::qs(value.description());
}
// The protocol names are not translated. A value other than v4 reads as IPv6.
QString family(IPCIDR::Family value) {
    return value == IPCIDR::Family::v4 ? QStringLiteral("IPv4") : QStringLiteral("IPv6");
}
// A list in the locale's "and" form ("1, 2, and 3").
QString list(const QStringList& items) {
    // The items have to be in their final form already, so callers format each number or convert
    // each text before adding it. A single item comes back without a separator.
    return QLocale().createSeparatedList(items);
}

std::string withLine(const std::string& sentence, const std::optional<std::int64_t>& line) {
    if (!line) return sentence;
    //: A configuration problem on one line of the configuration text: the line number, then the problem.
    return backend::utf8(
        QCoreApplication::translate("Tulvo", "Line %1: %2").arg(integer(*line), backend::qs(sentence)));
}

}  // namespace

// An empty result means that there is no sentence for this code, and displayText() then shows the
// issue's own message.
std::optional<std::string> localizedText(const ConfigIssue::Code& code) {
    using C = ConfigIssue::Code;
    // std::visit needs an overload for each type the payload can hold, so a new kind of issue does
    // not compile until it is given a case here.
    struct Visitor {
        // The limits 68 and 4064 are part of the translated text and do not come from the payload.
        // If the accepted range changes, this sentence and its translations have to change with
        // it.
        std::optional<QString> operator()(const C::MtuOutOfRange& c) const {
            return QCoreApplication::translate(
                       "Tulvo",
                       "MTU %1 is out of range. Use a value from 68 to 4064; 1420 is the usual choice.")
                .arg(plain(c.mtu));
        }
        // A separate case from the range above: 1200 lies between 68 and 4064 but is still too
        // small once the interface has an IPv6 address.
        std::optional<QString> operator()(const C::MtuBelowIPv6Minimum& c) const {
            return QCoreApplication::translate(
                       "Tulvo",
                       "MTU %1 is below 1280, the minimum for IPv6, and the interface has an IPv6 address. "
                       "Raise the MTU to at least 1280 or remove the IPv6 address.")
                .arg(plain(c.mtu));
        }
        // The peer number is shown as it is given; nothing here adds one to an index.
        std::optional<QString> operator()(const C::PeerHasOwnKey& c) const {
            return QCoreApplication::translate(
                       "Tulvo",
                       "Peer %1 has this interface’s own public key. Enter the other side’s public key.")
                .arg(integer(c.peer));
        }
        std::optional<QString> operator()(const C::PeerHasNoAllowedIPs& c) const {
            return QCoreApplication::translate(
                       "Tulvo", "Peer %1 has no Allowed IPs, so no traffic will be sent to it.")
                .arg(integer(c.peer));
        }
        // Both halves matter: an endpoint would let this side start the connection, and a listen
        // port would let the other side do so.
        std::optional<QString> operator()(const C::PeerHasNoEndpoint& c) const {
            return QCoreApplication::translate(
                       "Tulvo",
                       "Peer %1 has no endpoint and the interface has no listen port, "
                       "so neither side can start the connection.")
                .arg(integer(c.peer));
        }
        std::optional<QString> operator()(const C::PeerEndpointPortZero& c) const {
            return QCoreApplication::translate(
                       "Tulvo", "Peer %1’s endpoint uses port 0. Enter the port the peer listens on.")
                .arg(integer(c.peer));
        }
        // The repeating peer is named first and the earlier holder of the key second: peer 4 with
        // the key of peer 1 reads “Peer 4 has the same public key as peer 1.”
        std::optional<QString> operator()(const C::DuplicatePeerKey& c) const {
            return QCoreApplication::translate(
                       "Tulvo", "Peer %1 has the same public key as peer %2. Each peer needs its own key.")
                .arg(integer(c.peer), integer(c.firstPeer));
        }
        // The last peer in the list is the one said to receive the traffic, so the order of
        // c.peers carries meaning. With peers 1, 3 and 4 the sentence lists all three and ends
        // with “Only peer 4 will receive that traffic.”
        std::optional<QString> operator()(const C::AllowedIPsRepeated& c) const {
            QStringList peers;
            for (std::int64_t peer : c.peers) peers << integer(peer);
            // back() on an empty vector is undefined, so an empty list shows 0 instead.
            return QCoreApplication::translate(
                       "Tulvo",
                       "%1 is in the Allowed IPs of peers %2. Only peer %3 will receive that traffic.")
                .arg(network(c.route), list(peers), integer(c.peers.empty() ? 0 : c.peers.back()));
        }
        std::optional<QString> operator()(const C::AllowedIPsNested& c) const {
            return QCoreApplication::translate(
                       "Tulvo", "%1 of peer %2 lies inside %3 of peer %4. Traffic for %5 goes to peer %6.")
                .arg(network(c.inner), integer(c.innerPeer), network(c.outer), integer(c.outerPeer),
                     network(c.inner), integer(c.innerPeer));
        }
        // Tells the reader that the list of overlaps was cut short: a total of 250 with 20 listed
        // reads “250 Allowed IPs overlaps were found; the first 20 are shown.”
        std::optional<QString> operator()(const C::OverlapsNotAllListed& c) const {
            return QCoreApplication::translate("Tulvo",
                                               "%1 Allowed IPs overlaps were found; the first %2 are shown.")
                .arg(integer(c.total), integer(c.listed));
        }
        // The family fills three numbered places. One arg() call matches its arguments to the
        // place numbers in rising order, so a translation may move the places around.
        std::optional<QString> operator()(const C::DefaultRouteWithoutAddress& c) const {
            const QString f = family(c.family);
            return QCoreApplication::translate(
                       "Tulvo",
                       "All %1 traffic is routed into the tunnel, but the interface has no "
                       "%2 address, so %3 will not work while the tunnel is connected.")
                .arg(f, f, f);
        }
        // Here the first place is the number of routes and the family fills the other two: 3
        // routes of IPv6 begin “3 IPv6 routes go into the tunnel”.
        std::optional<QString> operator()(const C::RoutesWithoutAddress& c) const {
            const QString f = family(c.family);
            return QCoreApplication::translate("Tulvo",
                                               "%1 %2 routes go into the tunnel, but the interface has no %3 "
                                               "address, so that traffic will not get through.")
                .arg(integer(c.count), f, f);
        }
        // The pattern speaks of a Mac, so it passes through here() after translation and before
        // the two networks go in. A translation is therefore rewritten too, while the networks are
        // left as they are.
        std::optional<QString> operator()(const C::RouteOverlapsLocalNetwork& c) const {
            return here(
                       QCoreApplication::translate(
                           "Tulvo",
                           "Tunnel route %1 overlaps the network %2 this Mac is on. Traffic for addresses in "
                           "both may go to the wrong one while you are here."))
                .arg(network(c.route), network(c.local));
        }
        std::optional<QString> operator()(const C::AddressOverlapsLocalNetwork& c) const {
            return here(QCoreApplication::translate(
                            "Tulvo", "The tunnel address %1 overlaps the network %2 this Mac is on."))
                .arg(network(c.address), network(c.local));
        }
        // One arg() call fills both places. With chained calls a key written as “%2” would itself
        // be replaced by the product name.
        std::optional<QString> operator()(const C::IgnoredKey& c) const {
            return QCoreApplication::translate("Tulvo", "“%1” is not a setting %2 knows and is ignored.")
                .arg(backend::qs(c.key), product());
        }
        std::optional<QString> operator()(const C::RepeatedKey& c) const {
            return QCoreApplication::translate(
                       "Tulvo", "%1 appears more than once; the values are combined or the last one is used.")
                .arg(backend::qs(c.key));
        }
        // Quotes the value from the configuration; “Table = off” has its own case, TableOff,
        // because it asks for no routes at all and needs a different explanation.
        std::optional<QString> operator()(const C::CustomTable& c) const {
            return QCoreApplication::translate(
                       "Tulvo",
                       "“Table = %1” has no effect: %2 adds routes to the main routing "
                       "table.")
                .arg(backend::qs(c.value), product());
        }
        // The hook names are converted one by one and then joined in the locale's “and” form, so
        // the sentence reads naturally for one hook or several.
        std::optional<QString> operator()(const C::HooksNotRun& c) const {
            QStringList hooks;
            for (const auto& hook : c.hooks) hooks << backend::qs(hook);
            return QCoreApplication::translate("Tulvo", "%1 does not run scripts, so these are ignored: %2.")
                .arg(product(), list(hooks));
        }
        std::optional<QString> operator()(const C::AddressZoneDropped& c) const {
            return QCoreApplication::translate("Tulvo", "The zone was removed from the address %1.")
                .arg(backend::qs(c.address));
        }
        // A syntax problem found as an issue borrows the sentence of the parse error overload
        // below. That overload adds no line number, so displayText() can add the issue's own
        // without showing it twice.
        std::optional<QString> operator()(const C::Syntax& c) const {
            auto sentence = localizedText(c.code);
            // Passes the missing sentence on, so that displayText() falls back to the issue's
            // message and not to an empty text.
            if (!sentence) return std::nullopt;
            return backend::qs(*sentence);
        }
        // The overload for name problems returns a plain string, so there is no missing case to
        // pass on here.
        std::optional<QString> operator()(const C::InvalidName& c) const {
            return backend::qs(localizedText(c.problem));
        }
        std::optional<QString> operator()(const C::NoAddress&) const {
            return QCoreApplication::translate("Tulvo",
                                               "The interface has no address. Add one under Addresses.");
        }
        std::optional<QString> operator()(const C::NoPeers&) const {
            return QCoreApplication::translate(
                "Tulvo", "There is no peer, so there is nothing to connect to. Add a peer.");
        }
        std::optional<QString> operator()(const C::DnsAppliesToAllDomains&) const {
            return QCoreApplication::translate(
                "Tulvo",
                "The DNS servers will be used for all lookups while the tunnel is "
                "up. Add search domains to use them only for those domains.");
        }
        std::optional<QString> operator()(const C::RepeatedInterfaceSection&) const {
            return QCoreApplication::translate(
                "Tulvo", "There is more than one [Interface] section. They are read as one.");
        }
        std::optional<QString> operator()(const C::TableOff&) const {
            return QCoreApplication::translate(
                       "Tulvo",
                       "“Table = off” has no effect: %1 always adds routes for the Allowed "
                       "IPs.")
                .arg(product());
        }
        // The pattern names macOS, hence here(), although there is no value to fill in.
        std::optional<QString> operator()(const C::FwMarkIgnored&) const {
            return here(
                QCoreApplication::translate("Tulvo", "FwMark has no effect on macOS and is ignored."));
        }
        std::optional<QString> operator()(const C::SaveConfigIgnored&) const {
            return QCoreApplication::translate("Tulvo", "SaveConfig is ignored.");
        }
        // No sentence exists for this kind; the empty result sends the caller to the message
        // carried with the issue.
        std::optional<QString> operator()(const C::Other&) const { return std::nullopt; }
    };
    std::optional<QString> sentence = std::visit(Visitor{}, code.payload);
    if (!sentence) return std::nullopt;
    return backend::utf8(*sentence);
}

// Works like the overload for issues, and also serves it through the Syntax case, so a sentence
// changed here changes in both places.
std::optional<std::string> localizedText(const WgQuickError::Code& code) {
    using C = WgQuickError::Code;
    struct Visitor {
        std::optional<QString> operator()(const C::UnknownSection& c) const {
            return QCoreApplication::translate(
                       "Tulvo", "“%1” is not a section WireGuard knows. Use [Interface] or [Peer].")
                .arg(backend::qs(c.name));
        }
        std::optional<QString> operator()(const C::KeyOutsideSection& c) const {
            return QCoreApplication::translate(
                       "Tulvo", "%1 comes before any section. Put it under [Interface] or [Peer].")
                .arg(backend::qs(c.key));
        }
        // The pattern supplies the square brackets, so rawValue() has to be the bare section name.
        std::optional<QString> operator()(const C::KeyInWrongSection& c) const {
            return QCoreApplication::translate("Tulvo", "%1 belongs in the [%2] section.")
                .arg(backend::qs(c.key), backend::qs(c.expected.rawValue()));
        }
        std::optional<QString> operator()(const C::MissingValue& c) const {
            return QCoreApplication::translate("Tulvo", "%1 has no value.").arg(backend::qs(c.key));
        }
        // The 44 characters are the base64 form of a 32-byte key: 30 bytes give 40 characters, and
        // the last two bytes give three more and one “=”.
        std::optional<QString> operator()(const C::InvalidKey& c) const {
            return QCoreApplication::translate("Tulvo",
                                               "%1 is not a valid key. A key is 44 characters ending in “=”.")
                .arg(backend::qs(c.key));
        }
        // Kept apart from InvalidKey because the cause is known: URL-safe base64 writes “-” for
        // “+” and “_” for “/”, so the reader can be told which characters to expect.
        std::optional<QString> operator()(const C::UrlSafeKey& c) const {
            return QCoreApplication::translate("Tulvo",
                                               "%1 uses “-” or “_”. WireGuard keys use “+” and “/” instead.")
                .arg(backend::qs(c.key));
        }
        // Does not mention length or ending, unlike InvalidKey, and sends the reader back to the
        // source of the key.
        std::optional<QString> operator()(const C::NonCanonicalKey& c) const {
            return QCoreApplication::translate(
                       "Tulvo", "%1 is not a valid key. Copy it again from where it was generated.")
                .arg(backend::qs(c.key));
        }
        // The example ends in /32, a single host, while the one for Allowed IPs below ends in /16,
        // a whole network.
        std::optional<QString> operator()(const C::InvalidAddress& c) const {
            return QCoreApplication::translate("Tulvo",
                                               "“%1” is not a valid address. Use a form like 10.0.0.2/32.")
                .arg(backend::qs(c.value));
        }
        std::optional<QString> operator()(const C::InvalidAllowedIP& c) const {
            return QCoreApplication::translate("Tulvo",
                                               "“%1” is not a valid network. Use a form like 10.0.0.0/16.")
                .arg(backend::qs(c.value));
        }
        std::optional<QString> operator()(const C::ZoneInAllowedIP& c) const {
            return QCoreApplication::translate("Tulvo", "“%1” has a zone, which Allowed IPs cannot have.")
                .arg(backend::qs(c.value));
        }
        // The value is shown as text, since it may not be a number at all. The limits use plain(),
        // so a limit of 65535 appears as “65535” and not as “65,535”, a form the reader could copy
        // by mistake.
        std::optional<QString> operator()(const C::InvalidNumber& c) const {
            return QCoreApplication::translate("Tulvo", "%1 is “%2”; use a number from %3 to %4.")
                .arg(backend::qs(c.key), backend::qs(c.value), plain(c.minimum), plain(c.maximum));
        }
        std::optional<QString> operator()(const C::InvalidEndpoint& c) const {
            return QCoreApplication::translate(
                       "Tulvo",
                       "“%1” is not a valid endpoint. Use host:port, for example vpn.example.com:51820.")
                .arg(backend::qs(c.value));
        }
        std::optional<QString> operator()(const C::InvalidDNS& c) const {
            return QCoreApplication::translate("Tulvo", "“%1” is not a valid DNS server or search domain.")
                .arg(backend::qs(c.value));
        }
        // Nothing is quoted, because showing the character would not help: the reader could not
        // see it.
        std::optional<QString> operator()(const C::ForbiddenCharacter&) const {
            return QCoreApplication::translate(
                "Tulvo",
                "The configuration contains an invisible or control character. Remove it and try again.");
        }
        std::optional<QString> operator()(const C::MissingInterfaceSection&) const {
            return QCoreApplication::translate("Tulvo", "There is no [Interface] section.");
        }
        std::optional<QString> operator()(const C::MissingPrivateKey&) const {
            return QCoreApplication::translate("Tulvo", "The interface has no private key.");
        }
        std::optional<QString> operator()(const C::MissingPublicKey&) const {
            return QCoreApplication::translate("Tulvo", "A peer has no public key.");
        }
        std::optional<QString> operator()(const C::UnterminatedSectionHeader&) const {
            return QCoreApplication::translate("Tulvo", "A section name is missing its closing bracket.");
        }
        std::optional<QString> operator()(const C::NotKeyValue&) const {
            return QCoreApplication::translate("Tulvo", "This line is not of the form “Key = value”.");
        }
        std::optional<QString> operator()(const C::MissingKeyName&) const {
            return QCoreApplication::translate("Tulvo", "This line has a value but no key name.");
        }
        // As with issues, the empty result makes displayText() use the error's own message.
        std::optional<QString> operator()(const C::Other&) const { return std::nullopt; }
    };
    std::optional<QString> sentence = std::visit(Visitor{}, code.payload);
    if (!sentence) return std::nullopt;
    return backend::utf8(*sentence);
}

// Returns a sentence in every case, unlike the overloads for codes, and the InvalidName case above
// relies on that.
std::string localizedText(const TunnelNameProblem& problem) {
    // There is no default label, so a compiler that checks enum switches can point out a kind
    // without a sentence.
    switch (problem.kind) {
        case TunnelNameProblem::Kind::forbiddenCharacter:
            return backend::utf8(QCoreApplication::translate(
                "Tulvo", "The name cannot contain / \\ : $ quotes, backticks or invisible characters."));
        case TunnelNameProblem::Kind::empty:
            return backend::utf8(QCoreApplication::translate("Tulvo", "Give the tunnel a name."));
        case TunnelNameProblem::Kind::tooLong:
            // The limit is taken from TunnelConfig, so the sentence follows a change of the
            // constant without new translations.
            return backend::utf8(
                QCoreApplication::translate("Tulvo", "The name is too long. Use %1 characters or fewer.")
                    .arg(integer(TunnelConfig::maximumNameLength)));
        case TunnelNameProblem::Kind::surroundingWhitespace:
            return backend::utf8(
                QCoreApplication::translate("Tulvo", "The name cannot start or end with a space."));
        case TunnelNameProblem::Kind::forbiddenFirstCharacter:
            return backend::utf8(
                QCoreApplication::translate("Tulvo", "The name cannot start with “-” or “.”."));
    }
    // Reached only by a value outside the kinds above; it keeps the function from ending without a
    // result.
    return backend::utf8(QCoreApplication::translate("Tulvo", "Give the tunnel a name."));
}

std::string displayText(const ConfigIssue& issue) {
    return withLine(localizedText(issue.code).value_or(issue.message), issue.line);
}

// The same steps for a parse error: sentence or message first, line number last.
std::string displayText(const WgQuickError& error) {
    return withLine(localizedText(error.code).value_or(error.message), error.line);
}

}  // namespace tulvo::appcore
