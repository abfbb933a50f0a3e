// One finding of a configuration check: the reader's import notes, the import check's name and
// syntax problems, and the validator's errors and warnings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/TunnelNameProblem.hpp"
#include "TulvoKit/WgQuickError.hpp"

namespace tulvo {

// Carries one finding from the code that detects it to the code that shows or tests it, as a plain
// value. A check builds the inner code through one of its static factories, which wrap the facts
// in a case struct held by a variant, and passes it to the constructor with key, severity and
// finished sentence. Readers can show the sentence as it is, or switch on kind() and then take the
// facts with as<T>(). The enum of kinds and the variant are two parallel lists tied only by
// position, so a new case must go to the same place in both. Equality is defaulted at every level,
// so findings compare by value.
struct ConfigIssue {
    // There is no third level for notes; findings that only inform are told apart by
    // isInformational().
    enum class Severity { warning, error };

    // The kind of finding with the facts its message quotes. Peer numbers count [Peer]
    // sections from 1.
    struct Code {
        // The field is 16 bits wide, so the value quoted lies within 0 to 65535.
        struct MtuOutOfRange {
            std::uint16_t mtu;
            bool operator==(const MtuOutOfRange&) const = default;
        };
        struct MtuBelowIPv6Minimum {
            std::uint16_t mtu;
            bool operator==(const MtuBelowIPv6Minimum&) const = default;
        };
        struct PeerHasOwnKey {
            std::int64_t peer;
            bool operator==(const PeerHasOwnKey&) const = default;
        };
        struct PeerHasNoAllowedIPs {
            std::int64_t peer;
            bool operator==(const PeerHasNoAllowedIPs&) const = default;
        };
        struct PeerHasNoEndpoint {
            std::int64_t peer;
            bool operator==(const PeerHasNoEndpoint&) const = default;
        };
        struct PeerEndpointPortZero {
            std::int64_t peer;
            bool operator==(const PeerEndpointPortZero&) const = default;
        };
        // Both numbers count sections and have the same type, so only the field order tells the
        // two peers apart.
        struct DuplicatePeerKey {
            std::int64_t peer;
            std::int64_t firstPeer;
            bool operator==(const DuplicatePeerKey&) const = default;
        };
        // The peer list compares element by element, so peers {1, 3} and {3, 1} make two different
        // findings.
        struct AllowedIPsRepeated {
            IPCIDR route;
            std::vector<std::int64_t> peers;
            bool operator==(const AllowedIPsRepeated&) const = default;
        };
        struct AllowedIPsNested {
            IPCIDR inner;
            std::int64_t innerPeer;
            IPCIDR outer;
            std::int64_t outerPeer;
            bool operator==(const AllowedIPsNested&) const = default;
        };
        struct OverlapsNotAllListed {
            std::int64_t listed;
            std::int64_t total;
            bool operator==(const OverlapsNotAllListed&) const = default;
        };
        struct DefaultRouteWithoutAddress {
            IPCIDR::Family family;
            bool operator==(const DefaultRouteWithoutAddress&) const = default;
        };
        struct RoutesWithoutAddress {
            IPCIDR::Family family;
            std::int64_t count;
            bool operator==(const RoutesWithoutAddress&) const = default;
        };
        struct RouteOverlapsLocalNetwork {
            IPCIDR route;
            IPCIDR local;
            bool operator==(const RouteOverlapsLocalNetwork&) const = default;
        };
        struct AddressOverlapsLocalNetwork {
            IPCIDR address;
            IPCIDR local;
            bool operator==(const AddressOverlapsLocalNetwork&) const = default;
        };
        struct IgnoredKey {
            std::string key;
            bool operator==(const IgnoredKey&) const = default;
        };
        struct RepeatedKey {
            std::string key;
            bool operator==(const RepeatedKey&) const = default;
        };
        struct CustomTable {
            std::string value;
            bool operator==(const CustomTable&) const = default;
        };
        struct HooksNotRun {
            std::vector<std::string> hooks;
            bool operator==(const HooksNotRun&) const = default;
        };
        struct AddressZoneDropped {
            std::string address;
            bool operator==(const AddressZoneDropped&) const = default;
        };
        // Keeps the reader's error code whole rather than as text, so its own facts stay available
        // through this finding.
        struct Syntax {
            WgQuickError::Code code;
            bool operator==(const Syntax&) const = default;
        };
        struct InvalidName {
            TunnelNameProblem problem;
            bool operator==(const InvalidName&) const = default;
        };
        // The cases without fields still need a type of their own, because the variant tells them
        // apart by position alone. Two values of such a case are always equal.
        struct NoAddress {
            bool operator==(const NoAddress&) const = default;
        };
        struct NoPeers {
            bool operator==(const NoPeers&) const = default;
        };
        struct DnsAppliesToAllDomains {
            bool operator==(const DnsAppliesToAllDomains&) const = default;
        };
        struct RepeatedInterfaceSection {
            bool operator==(const RepeatedInterfaceSection&) const = default;
        };
        struct TableOff {
            bool operator==(const TableOff&) const = default;
        };
        struct FwMarkIgnored {
            bool operator==(const FwMarkIgnored&) const = default;
        };
        struct SaveConfigIgnored {
            bool operator==(const SaveConfigIgnored&) const = default;
        };
        struct Other {
            bool operator==(const Other&) const = default;
        };

        // The cases, in the order of `Payload`'s alternatives.
        enum class Kind {
            // Values run from 0 without gaps and must not be set by hand, since kind() casts the
            // variant's index to them. The enum is scoped, which lets its enumerators share their
            // names with the static factories below.
            mtuOutOfRange,
            mtuBelowIPv6Minimum,
            peerHasOwnKey,
            peerHasNoAllowedIPs,
            peerHasNoEndpoint,
            peerEndpointPortZero,
            duplicatePeerKey,
            allowedIPsRepeated,
            allowedIPsNested,
            overlapsNotAllListed,
            defaultRouteWithoutAddress,
            routesWithoutAddress,
            routeOverlapsLocalNetwork,
            addressOverlapsLocalNetwork,
            ignoredKey,
            repeatedKey,
            customTable,
            hooksNotRun,
            addressZoneDropped,
            syntax,
            invalidName,
            noAddress,
            noPeers,
            dnsAppliesToAllDomains,
            repeatedInterfaceSection,
            tableOff,
            fwMarkIgnored,
            saveConfigIgnored,
            other,
        };
        using Payload =
            std::variant<MtuOutOfRange, MtuBelowIPv6Minimum, PeerHasOwnKey, PeerHasNoAllowedIPs,
                         PeerHasNoEndpoint, PeerEndpointPortZero, DuplicatePeerKey, AllowedIPsRepeated,
                         AllowedIPsNested, OverlapsNotAllListed, DefaultRouteWithoutAddress,
                         RoutesWithoutAddress, RouteOverlapsLocalNetwork, AddressOverlapsLocalNetwork,
                         IgnoredKey, RepeatedKey, CustomTable, HooksNotRun, AddressZoneDropped, Syntax,
                         InvalidName, NoAddress, NoPeers, DnsAppliesToAllDomains, RepeatedInterfaceSection,
                         TableOff, FwMarkIgnored, SaveConfigIgnored, Other>;

        // Without this initialiser a default-made value would hold the variant's first alternative
        // and report an MTU of 0 out of range.
        Payload payload = Other{};

        // A Syntax payload is the twentieth alternative, so index() gives 19, which is
        // Kind::syntax. An alternative inserted in only one of the lists would shift all later
        // kinds without a compile error.
        Kind kind() const { return static_cast<Kind>(payload.index()); }
        template <class T>
        bool is() const {
            // T must occur exactly once among the alternatives; any other type fails to compile.
            return std::holds_alternative<T>(payload);
        }
        // The payload of case T; the caller has checked the case.
        template <class T>
        const T& as() const {
            // A wrong T throws std::bad_variant_access. The reference points into this object, so
            // it ends with it or when the payload is replaced.
            return std::get<T>(payload);
        }

        // In this and the following factories the inner braces build the case and the outer ones
        // initialise the payload. Values are stored as given, without a range test.
        static Code mtuOutOfRange(std::uint16_t mtu) { return {MtuOutOfRange{mtu}}; }
        static Code mtuBelowIPv6Minimum(std::uint16_t mtu) { return {MtuBelowIPv6Minimum{mtu}}; }
        static Code peerHasOwnKey(std::int64_t peer) { return {PeerHasOwnKey{peer}}; }
        static Code peerHasNoAllowedIPs(std::int64_t peer) { return {PeerHasNoAllowedIPs{peer}}; }
        static Code peerHasNoEndpoint(std::int64_t peer) { return {PeerHasNoEndpoint{peer}}; }
        static Code peerEndpointPortZero(std::int64_t peer) { return {PeerEndpointPortZero{peer}}; }
        // Swapped arguments would compile, as both are plain integers; the repeated peer comes
        // first, the earlier one second.
        static Code duplicatePeerKey(std::int64_t peer, std::int64_t firstPeer) {
            return {DuplicatePeerKey{peer, firstPeer}};
        }
        // Taken by value and moved on, so a caller passing a temporary list pays for no copy.
        static Code allowedIPsRepeated(IPCIDR route, std::vector<std::int64_t> peers) {
            return {AllowedIPsRepeated{std::move(route), std::move(peers)}};
        }
        // The order is inner prefix, its peer, outer prefix, its peer; nothing here tests that the
        // outer one contains the inner.
        static Code allowedIPsNested(IPCIDR inner, std::int64_t innerPeer, IPCIDR outer,
                                     std::int64_t outerPeer) {
            return {AllowedIPsNested{std::move(inner), innerPeer, std::move(outer), outerPeer}};
        }
        static Code overlapsNotAllListed(std::int64_t listed, std::int64_t total) {
            return {OverlapsNotAllListed{listed, total}};
        }
        static Code defaultRouteWithoutAddress(IPCIDR::Family family) {
            return {DefaultRouteWithoutAddress{family}};
        }
        static Code routesWithoutAddress(IPCIDR::Family family, std::int64_t count) {
            return {RoutesWithoutAddress{family, count}};
        }
        static Code routeOverlapsLocalNetwork(IPCIDR route, IPCIDR local) {
            return {RouteOverlapsLocalNetwork{std::move(route), std::move(local)}};
        }
        static Code addressOverlapsLocalNetwork(IPCIDR address, IPCIDR local) {
            return {AddressOverlapsLocalNetwork{std::move(address), std::move(local)}};
        }
        static Code ignoredKey(std::string key) { return {IgnoredKey{std::move(key)}}; }
        static Code repeatedKey(std::string key) { return {RepeatedKey{std::move(key)}}; }
        static Code customTable(std::string value) { return {CustomTable{std::move(value)}}; }
        static Code hooksNotRun(std::vector<std::string> hooks) { return {HooksNotRun{std::move(hooks)}}; }
        static Code addressZoneDropped(std::string address) {
            return {AddressZoneDropped{std::move(address)}};
        }
        static Code syntax(WgQuickError::Code code) { return {Syntax{std::move(code)}}; }
        static Code invalidName(TunnelNameProblem problem) { return {InvalidName{problem}}; }
        static Code noAddress() { return {NoAddress{}}; }
        static Code noPeers() { return {NoPeers{}}; }
        static Code dnsAppliesToAllDomains() { return {DnsAppliesToAllDomains{}}; }
        static Code repeatedInterfaceSection() { return {RepeatedInterfaceSection{}}; }
        static Code tableOff() { return {TableOff{}}; }
        static Code fwMarkIgnored() { return {FwMarkIgnored{}}; }
        static Code saveConfigIgnored() { return {SaveConfigIgnored{}}; }
        static Code other() { return {Other{}}; }

        // The variant compares the case before the facts, so peerHasNoEndpoint(2) and
        // peerEndpointPortZero(2) differ although both hold 2.
        bool operator==(const Code&) const = default;
    };

    // Nothing ties the arguments to each other: key, severity, sentence and code are stored as
    // passed, and the caller must keep them in agreement. Leaving out the line number means the
    // finding refers to no particular line.
    ConfigIssue(std::string issueID, Severity issueSeverity, std::string text, Code issueCode,
                std::optional<std::int64_t> lineNumber = std::nullopt)
        : id(std::move(issueID)),
          severity(issueSeverity),
          message(std::move(text)),
          code(std::move(issueCode)),
          line(lineNumber) {}

    // Machine-readable key (lower-case words joined by dots); also the identity in lists.
    std::string id;
    // Set by whoever creates the finding, not derived from the code.
    Severity severity;
    // A complete English sentence.
    std::string message;
    // Holds the facts of the sentence in typed form, so callers need not parse the message.
    Code code;
    // The line of the wg-quick text the finding refers to, when it refers to one.
    std::optional<std::int64_t> line;

    // True for the findings that only inform: DNS for all domains, FwMark and SaveConfig ignored.
    bool isInformational() const;

    bool operator==(const ConfigIssue&) const = default;
};

}  // namespace tulvo
