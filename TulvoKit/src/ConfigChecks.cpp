// Validation, the network plan, the name operations and the import check.
#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "TulvoKit/ConfigChecks.hpp"
#include "TunnelNames.hpp"

namespace tulvo {
namespace {

std::string decimal(std::int64_t n) {
    return std::to_string(n);
}

std::string familyId(IPCIDR::Family f) {
    return f == IPCIDR::Family::v4 ? "v4" : "v6";
}
std::string familyName(IPCIDR::Family f) {
    return f == IPCIDR::Family::v4 ? "IPv4" : "IPv6";
}
int familyWidth(IPCIDR::Family f) {
    return f == IPCIDR::Family::v4 ? 32 : 128;
}

// Keeps the order of the list, so routes and addresses split by family stay in configuration
// order.
std::vector<IPCIDR> ofFamily(const std::vector<IPCIDR>& list, IPCIDR::Family f) {
    std::vector<IPCIDR> out;
    for (const auto& p : list) {
        if (p.family() == f) out.push_back(p);
    }
    return out;
}

// Appends issues, each id at most once (a repeated id keeps the first issue).
class IssueList {
  public:
    void add(std::string id, ConfigIssue::Severity severity, std::string message, ConfigIssue::Code code) {
        if (!used_.insert(id).second) return;
        issues_.emplace_back(std::move(id), severity, std::move(message), std::move(code));
    }
    void add(ConfigIssue issue) {
        if (!used_.insert(issue.id).second) return;
        issues_.push_back(std::move(issue));
    }
    // Moves the list out but leaves the used ids behind, so it belongs after the last add.
    std::vector<ConfigIssue> take() { return std::move(issues_); }

  private:
    std::unordered_set<std::string> used_;
    std::vector<ConfigIssue> issues_;
};

}  // namespace

// Goes by the code alone, not by the severity: the DNS case is added as a warning and still counts
// as informational.
bool ConfigIssue::isInformational() const {
    return code.is<Code::DnsAppliesToAllDomains>() || code.is<Code::FwMarkIgnored>() ||
           code.is<Code::SaveConfigIgnored>();
}

// ---- Routes and the network plan ----

std::vector<IPCIDR> TunnelConfig::allRoutes() const {
    std::vector<IPCIDR> routes;
    std::unordered_set<IPCIDR> kept;
    for (const auto& peer : peers) {
        for (const auto& ip : peer.allowedIPs) {
            IPCIDR network = ip.networkAddress();
            if (kept.insert(network).second) routes.push_back(std::move(network));
        }
    }
    return routes;
}

namespace {

// One family covered whole is enough: a tunnel that routes all of IPv4 and nothing of IPv6 counts
// as full.
bool isFullTunnelFor(const std::vector<IPCIDR>& routes) {
    return coversAddressSpace(ofFamily(routes, IPCIDR::Family::v4)) ||
           coversAddressSpace(ofFamily(routes, IPCIDR::Family::v6));
}

}  // namespace

bool TunnelConfig::isFullTunnel() const {
    return isFullTunnelFor(allRoutes());
}

// Takes the configuration as it is and reports nothing; an MTU outside the range, for example, is
// passed on here and is only reported by validate.
NetworkPlan TunnelConfig::networkPlan() const {
    const std::vector<IPCIDR> routes = allRoutes();
    NetworkPlan plan;
    if (!interface.dnsServers.empty()) {
        // Search domains narrow the match domains only in a split tunnel. A full tunnel ignores
        // them here and gets the same single entry as a configuration without any, though they are
        // still handed on as search domains below. Without DNS servers the plan's own default
        // stands.
        if (isFullTunnelFor(routes) || interface.dnsSearchDomains.empty()) {
            plan.dnsMatchDomains = {""};
        } else {
            plan.dnsMatchDomains = interface.dnsSearchDomains;
        }
    }
    plan.tunnelRemoteAddress = "127.0.0.1";
    // The first peer with an endpoint decides, and the loop ends there even if its host is a name.
    // With peers that have no endpoint, a host name and an IP literal, in that order, the loopback
    // address stays.
    for (const auto& peer : peers) {
        if (!peer.endpoint) continue;
        if (peer.endpoint->isIPLiteral()) plan.tunnelRemoteAddress = peer.endpoint->hostWithoutZone();
        break;
    }
    plan.ipv4Addresses = ofFamily(interface.addresses, IPCIDR::Family::v4);
    plan.ipv6Addresses = ofFamily(interface.addresses, IPCIDR::Family::v6);
    plan.ipv4Routes = ofFamily(routes, IPCIDR::Family::v4);
    plan.ipv6Routes = ofFamily(routes, IPCIDR::Family::v6);
    plan.dnsServers = interface.dnsServers;
    plan.dnsSearchDomains = interface.dnsSearchDomains;
    plan.mtu = interface.mtu.value_or(NetworkPlan::defaultMTU);
    return plan;
}

// ---- Validation ----

namespace {

using Severity = ConfigIssue::Severity;
using Code = ConfigIssue::Code;

bool hasAddressOf(const InterfaceConfig& i, IPCIDR::Family f) {
    return !ofFamily(i.addresses, f).empty();
}

// Must match the order of Coverage below: IPv4 at 0, IPv6 at 1.
int familyIndex(IPCIDR::Family f) {
    return f == IPCIDR::Family::v4 ? 0 : 1;
}

// Whether the routes cover the whole address space, of IPv4 ([0]) and of IPv6 ([1]).
using Coverage = std::array<bool, 2>;

// 1. Interface address.
void checkAddress(const InterfaceConfig& i, IssueList& issues) {
    if (i.addresses.empty()) {
        issues.add("interface.no-address", Severity::error,
                   "The interface has no Address, so the tunnel has no IP address to send from.",
                   Code::noAddress());
    }
}

// 2. MTU.
void checkMTU(const InterfaceConfig& i, IssueList& issues) {
    // An absent MTU is fine, as the plan then uses its default. An MTU outside the range gets only
    // the range error; the IPv6 minimum is tested just for values within it. The figures 1280 and
    // 1420 are written out in the messages, so they do not follow a change of the constants.
    if (!i.mtu) return;
    const std::uint16_t m = *i.mtu;
    if (!NetworkPlan::mtuRange.contains(m)) {
        issues.add("interface.mtu-range", Severity::error,
                   "MTU " + decimal(m) + " is out of range; use a value from " +
                       decimal(NetworkPlan::mtuRange.lowerBound) + " to " +
                       decimal(NetworkPlan::mtuRange.upperBound) + " (1420 is the usual choice).",
                   Code::mtuOutOfRange(m));
    } else if (m < NetworkPlan::minimumIPv6MTU && hasAddressOf(i, IPCIDR::Family::v6)) {
        issues.add(
            "interface.mtu-ipv6", Severity::error,
            "MTU " + decimal(m) +
                " is below 1280, the minimum for IPv6, and the interface has an IPv6 address. Raise the "
                "MTU to at least 1280 or remove the IPv6 address.",
            Code::mtuBelowIPv6Minimum(m));
    }
}

// 3. Peers.
void checkHasPeers(const std::vector<PeerConfig>& peers, IssueList& issues) {
    if (peers.empty()) {
        issues.add("peers.none", Severity::error,
                   "The configuration has no [Peer] section, so there is nothing to connect to.",
                   Code::noPeers());
    }
}

// 4. Each peer. Gives the positions (from 0) of the peers whose key an earlier peer has.
std::set<std::int64_t> checkEachPeer(const InterfaceConfig& i, const std::vector<PeerConfig>& peers,
                                     IssueList& issues) {
    // Peers list public keys, so the interface's own is derived from its private key for the
    // comparison. This is done once, outside the loop, because it takes a full X25519 computation.
    const WGKey ownPublicKey = i.privateKey.publicKey();
    std::map<WGKey, std::int64_t> firstWithKey;
    std::set<std::int64_t> duplicates;
    for (std::size_t index = 0; index < peers.size(); ++index) {
        const PeerConfig& p = peers[index];
        // People count peers from 1, so ids, messages and codes use n, while the returned set
        // holds positions from 0.
        const std::int64_t n = static_cast<std::int64_t>(index) + 1;
        const std::string peer = "peer." + decimal(n);
        if (p.publicKey == ownPublicKey) {
            issues.add(peer + ".own-key", Severity::warning,
                       "Peer " + decimal(n) +
                           " has this interface's own public key; it should be the other side's public key.",
                       Code::peerHasOwnKey(n));
        }
        if (p.allowedIPs.empty()) {
            issues.add(peer + ".no-allowed-ips", Severity::warning,
                       "Peer " + decimal(n) + " has no AllowedIPs, so no traffic will be sent to it.",
                       Code::peerHasNoAllowedIPs(n));
        }
        // A missing endpoint matters only when the interface has no ListenPort either; with a port
        // set, the other side may start the connection.
        if (p.endpoint) {
            if (p.endpoint->port == 0) {
                issues.add(
                    peer + ".endpoint-port-zero", Severity::error,
                    "Peer " + decimal(n) + " has an Endpoint with port 0, which cannot be connected to.",
                    Code::peerEndpointPortZero(n));
            }
        } else if (!i.listenPort) {
            issues.add(
                peer + ".no-endpoint", Severity::warning,
                "Peer " + decimal(n) +
                    " has no Endpoint and the interface has no ListenPort, so neither side can start the "
                    "connection.",
                Code::peerHasNoEndpoint(n));
        }
        // emplace leaves an existing entry alone, so each repeat is reported against the first
        // peer with that key. If peers 1, 2 and 3 share a key, peers 2 and 3 both name peer 1 and
        // the result is {1, 2}.
        const auto [it, inserted] = firstWithKey.emplace(p.publicKey, n);
        if (!inserted) {
            const std::int64_t f = it->second;
            issues.add(peer + ".duplicate-key." + decimal(f), Severity::error,
                       "Peer " + decimal(n) + " has the same PublicKey as peer " + decimal(f) +
                           "; each peer needs its own key.",
                       Code::duplicatePeerKey(n, f));
            duplicates.insert(n - 1);
        }
    }
    return duplicates;
}

// 6. Routes without an address of their family. Gives which families the routes cover whole.
Coverage checkRouteFamilies(const InterfaceConfig& i, const std::vector<IPCIDR>& routes, IssueList& issues) {
    Coverage covers = {false, false};
    for (const IPCIDR::Family f : {IPCIDR::Family(IPCIDR::Family::v4), IPCIDR::Family(IPCIDR::Family::v6)}) {
        const std::vector<IPCIDR> familyRoutes = ofFamily(routes, f);
        const bool full = coversAddressSpace(familyRoutes);
        // Recorded before the skip below, since the local network and DNS checks need the coverage
        // of both families even when nothing is reported here.
        covers[familyIndex(f)] = full;
        // An interface without any address already has its own error from checkAddress, so the
        // missing family is not reported on top of it. The warnings concern a tunnel that has an
        // address, but only of the other family.
        if (familyRoutes.empty() || i.addresses.empty() || hasAddressOf(i, f)) continue;
        const std::string fam = familyId(f);
        const std::string FAM = familyName(f);
        if (full) {
            issues.add("routes." + fam + ".no-address.default", Severity::warning,
                       "This tunnel routes all " + FAM + " traffic but has no " + FAM + " address, so " +
                           FAM + " will not work while it is connected.",
                       Code::defaultRouteWithoutAddress(f));
        } else {
            issues.add("routes." + fam + ".no-address", Severity::warning,
                       "This tunnel routes some " + FAM + " networks but has no " + FAM +
                           " address, so those networks will not be reachable while it is connected.",
                       Code::routesWithoutAddress(f, static_cast<std::int64_t>(familyRoutes.size())));
        }
    }
    return covers;
}

// The local networks as network addresses, each once, in network order; default routes left out.
std::vector<IPCIDR> distinctLocalNetworks(const std::vector<IPCIDR>& localNetworks) {
    std::vector<IPCIDR> locals;
    std::unordered_set<IPCIDR> seen;
    for (const auto& l : localNetworks) {
        IPCIDR network = l.networkAddress();
        // A prefix of length 0 contains every address of its family, so keeping it would produce a
        // warning for each route of that family.
        if (network.prefixLength() == 0) continue;
        if (seen.insert(network).second) locals.push_back(std::move(network));
    }
    // Sorting makes the order of the warnings independent of the order in which the caller lists
    // the networks.
    std::sort(locals.begin(), locals.end(), precedesInNetworkOrder);
    return locals;
}

// One warning for each local network that `network` overlaps: `kind` starts its id, `what` its text.
template <class MakeCode>
void warnOfLocalOverlaps(const IPCIDR& network, const std::vector<IPCIDR>& locals, const std::string& kind,
                         const std::string& what, MakeCode code, IssueList& issues) {
    // `code` is called with the tunnel's network first and the local one second. Both descriptions
    // go into the id, so each pair is reported at most once for each kind.
    for (const auto& local : locals) {
        if (!network.overlaps(local)) continue;
        const std::string n = network.description(), l = local.description();
        issues.add(kind + "." + n + ".local." + l, Severity::warning,
                   what + " " + n + " overlaps the local network " + l +
                       " you are connected to; traffic for addresses in both may go to the wrong network "
                       "while you are here.",
                   code(network, local));
    }
}

// 7. Local networks: the routes of a family not covered whole, then the interface's subnets.
void checkLocalNetworks(const InterfaceConfig& i, const std::vector<IPCIDR>& routes, const Coverage& covers,
                        const std::vector<IPCIDR>& localNetworks, IssueList& issues) {
    const std::vector<IPCIDR> locals = distinctLocalNetworks(localNetworks);
    if (locals.empty()) return;
    for (const auto& route : routes) {
        // A family that is covered whole overlaps every local network of that family, so warnings
        // for its routes would tell the user nothing about a particular conflict. The other family
        // is still checked.
        if (covers[familyIndex(route.family())]) continue;
        warnOfLocalOverlaps(route, locals, "route", "Tunnel route", &Code::routeOverlapsLocalNetwork, issues);
    }
    for (const auto& address : i.addresses) {
        if (address.prefixLength() >= familyWidth(address.family())) continue;
        warnOfLocalOverlaps(address.networkAddress(), locals, "address", "The interface subnet",
                            &Code::addressOverlapsLocalNetwork, issues);
    }
}

// 8. DNS for every domain in a split tunnel.
void checkSplitTunnelDns(const InterfaceConfig& i, const std::vector<PeerConfig>& peers,
                         const Coverage& covers, IssueList& issues) {
    // The counterpart of networkPlan's choice of match domains, limited to split tunnels. Covering
    // either family whole silences it, because DNS for every domain is then expected. A
    // configuration without peers is left to the error from checkHasPeers.
    if (!i.dnsServers.empty() && !peers.empty() && !covers[0] && !covers[1] && i.dnsSearchDomains.empty()) {
        issues.add(
            "dns.all-domains", Severity::warning,
            "DNS servers are set without search domains, so every DNS lookup goes to them while the tunnel "
            "is up, even though only some traffic is routed through it.",
            Code::dnsAppliesToAllDomains());
    }
}

}  // namespace

// Runs the numbered checks in a fixed order, which is also the order of the result; errors and
// warnings stay mixed. Two steps feed later ones: checkEachPeer gives the duplicates that the
// overlap check leaves out, and checkRouteFamilies gives the coverage that the local network and
// DNS checks read.
std::vector<ConfigIssue> TunnelConfig::validate(const std::vector<IPCIDR>& localNetworks) const {
    IssueList issues;
    checkAddress(interface, issues);
    checkMTU(interface, issues);
    checkHasPeers(peers, issues);
    const std::set<std::int64_t> duplicates = checkEachPeer(interface, peers, issues);
    // 5. AllowedIPs overlaps, among the first peer of each key.
    for (const auto& finding : allowedIPsOverlaps(duplicates)) issues.add(finding.issue());
    // Taken from all peers, including those with a repeated key that the overlap check skipped.
    const std::vector<IPCIDR> routes = allRoutes();
    const Coverage covers = checkRouteFamilies(interface, routes, issues);
    checkLocalNetworks(interface, routes, covers, localNetworks, issues);
    checkSplitTunnelDns(interface, peers, covers, issues);
    return issues.take();
}

// ---- Names ----

std::optional<TunnelNameProblem> TunnelConfig::nameProblem(std::string_view name) {
    return names::nameProblem(name);
}

bool TunnelConfig::isValidName(std::string_view name) {
    return !names::nameProblem(name);
}

std::string TunnelConfig::sanitizedName(std::string_view text) {
    return names::sanitizedName(text);
}

// ---- Import check ----

ImportCheck TunnelConfig::importCheck(std::string_view wgQuick, std::string name,
                                      const std::vector<IPCIDR>& localNetworks) {
    // A bad name does not stop the read, so the user sees the name error together with whatever
    // the text itself gives.
    std::vector<ConfigIssue> issues;
    if (auto problem = names::nameProblem(name)) {
        issues.emplace_back("name.invalid", ConfigIssue::Severity::error, problem->message(),
                            ConfigIssue::Code::invalidName(*problem));
    }
    std::optional<TunnelConfig> config;
    try {
        // The notes reach the list only once the whole text has been read. If parse throws, the
        // result holds the syntax error, a name error if there is one, and no configuration.
        WgQuickImport read = parse(wgQuick, name);
        for (auto& n : read.notes) issues.push_back(std::move(n));
        for (auto& v : read.config.validate(localNetworks)) issues.push_back(std::move(v));
        // Comes after validate, which still needs the configuration in place.
        config = std::move(read.config);
    } catch (const WgQuickError& e) {
        // The message goes in without its "Line N:" prefix, because the line number is passed
        // separately; it is absent when the [Interface] section is missing. Exceptions of other
        // types pass through to the caller.
        issues.emplace_back("syntax", ConfigIssue::Severity::error, e.message,
                            ConfigIssue::Code::syntax(e.code), e.line);
    }
    // Puts errors first and keeps the order within each group: name, then notes, then validation.
    // A plain partition could shuffle them.
    std::stable_partition(issues.begin(), issues.end(),
                          [](const ConfigIssue& i) { return i.severity == ConfigIssue::Severity::error; });
    return ImportCheck{std::move(config), std::move(issues)};
}

std::vector<ConfigIssue> ImportCheck::errors() const {
    std::vector<ConfigIssue> out;
    for (const auto& i : issues) {
        if (i.severity == ConfigIssue::Severity::error) out.push_back(i);
    }
    return out;
}

std::vector<ConfigIssue> ImportCheck::warnings() const {
    std::vector<ConfigIssue> out;
    for (const auto& i : issues) {
        if (i.severity == ConfigIssue::Severity::warning) out.push_back(i);
    }
    return out;
}

bool ImportCheck::canSave() const {
    // A configuration alone is not enough: text that reads well under an invalid name has one, yet
    // the name error still blocks saving. Warnings never do.
    if (!config) return false;
    return std::none_of(issues.begin(), issues.end(),
                        [](const ConfigIssue& i) { return i.severity == ConfigIssue::Severity::error; });
}

}  // namespace tulvo
