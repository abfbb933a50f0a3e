// Validation, the network plan, the name operations and the import check.
#include <algorithm>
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
    std::vector<ConfigIssue> take() { return std::move(issues_); }

  private:
    std::unordered_set<std::string> used_;
    std::vector<ConfigIssue> issues_;
};

}  // namespace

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

bool isFullTunnelFor(const std::vector<IPCIDR>& routes) {
    return coversAddressSpace(ofFamily(routes, IPCIDR::Family::v4)) ||
           coversAddressSpace(ofFamily(routes, IPCIDR::Family::v6));
}

}  // namespace

bool TunnelConfig::isFullTunnel() const {
    return isFullTunnelFor(allRoutes());
}

NetworkPlan TunnelConfig::networkPlan() const {
    const std::vector<IPCIDR> routes = allRoutes();
    NetworkPlan plan;
    if (!interface.dnsServers.empty()) {
        if (isFullTunnelFor(routes) || interface.dnsSearchDomains.empty()) {
            plan.dnsMatchDomains = {""};
        } else {
            plan.dnsMatchDomains = interface.dnsSearchDomains;
        }
    }
    plan.tunnelRemoteAddress = "127.0.0.1";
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

std::vector<ConfigIssue> TunnelConfig::validate(const std::vector<IPCIDR>& localNetworks) const {
    using Severity = ConfigIssue::Severity;
    using Code = ConfigIssue::Code;
    const InterfaceConfig& i = interface;
    const bool hasV4 = !ofFamily(i.addresses, IPCIDR::Family::v4).empty();
    const bool hasV6 = !ofFamily(i.addresses, IPCIDR::Family::v6).empty();
    const WGKey ownPublicKey = i.privateKey.publicKey();
    IssueList issues;

    // 1. Interface address.
    if (i.addresses.empty()) {
        issues.add("interface.no-address", Severity::error,
                   "The interface has no Address, so the tunnel has no IP address to send from.",
                   Code::noAddress());
    }
    // 2. MTU.
    if (i.mtu) {
        const std::uint16_t m = *i.mtu;
        if (!NetworkPlan::mtuRange.contains(m)) {
            issues.add("interface.mtu-range", Severity::error,
                       "MTU " + decimal(m) + " is out of range; use a value from " +
                           decimal(NetworkPlan::mtuRange.lowerBound) + " to " +
                           decimal(NetworkPlan::mtuRange.upperBound) + " (1420 is the usual choice).",
                       Code::mtuOutOfRange(m));
        } else if (m < NetworkPlan::minimumIPv6MTU && hasV6) {
            issues.add(
                "interface.mtu-ipv6", Severity::error,
                "MTU " + decimal(m) +
                    " is below 1280, the minimum for IPv6, and the interface has an IPv6 address. Raise the "
                    "MTU to at least 1280 or remove the IPv6 address.",
                Code::mtuBelowIPv6Minimum(m));
        }
    }
    // 3. Peers.
    if (peers.empty()) {
        issues.add("peers.none", Severity::error,
                   "The configuration has no [Peer] section, so there is nothing to connect to.",
                   Code::noPeers());
    }
    // 4. Each peer.
    std::map<WGKey, std::int64_t> firstWithKey;
    std::set<std::int64_t> duplicates;
    for (std::size_t index = 0; index < peers.size(); ++index) {
        const PeerConfig& p = peers[index];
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
    // 5. AllowedIPs overlaps, among the first peer of each key.
    for (const auto& finding : allowedIPsOverlaps(duplicates)) issues.add(finding.issue());

    // 6. Routes without an address of their family.
    const std::vector<IPCIDR> routes = allRoutes();
    bool covers[2] = {false, false};
    for (const IPCIDR::Family f : {IPCIDR::Family(IPCIDR::Family::v4), IPCIDR::Family(IPCIDR::Family::v6)}) {
        const std::vector<IPCIDR> familyRoutes = ofFamily(routes, f);
        const bool full = coversAddressSpace(familyRoutes);
        covers[f == IPCIDR::Family::v4 ? 0 : 1] = full;
        const bool hasFamilyAddress = f == IPCIDR::Family::v4 ? hasV4 : hasV6;
        if (familyRoutes.empty() || i.addresses.empty() || hasFamilyAddress) continue;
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
    auto familyCovered = [&](const IPCIDR& p) { return covers[p.family() == IPCIDR::Family::v4 ? 0 : 1]; };

    // 7. Local networks.
    std::vector<IPCIDR> locals;
    {
        std::unordered_set<IPCIDR> seen;
        for (const auto& l : localNetworks) {
            IPCIDR network = l.networkAddress();
            if (network.prefixLength() == 0) continue;
            if (seen.insert(network).second) locals.push_back(std::move(network));
        }
        std::sort(locals.begin(), locals.end(), precedesInNetworkOrder);
    }
    if (!locals.empty()) {
        for (const auto& route : routes) {
            if (familyCovered(route)) continue;
            for (const auto& local : locals) {
                if (!route.overlaps(local)) continue;
                const std::string r = route.description(), l = local.description();
                issues.add(
                    "route." + r + ".local." + l, Severity::warning,
                    "Tunnel route " + r + " overlaps the local network " + l +
                        " you are connected to; traffic for addresses in both may go to the wrong network "
                        "while you are here.",
                    Code::routeOverlapsLocalNetwork(route, local));
            }
        }
        for (const auto& address : i.addresses) {
            if (address.prefixLength() >= familyWidth(address.family())) continue;
            const IPCIDR subnet = address.networkAddress();
            for (const auto& local : locals) {
                if (!subnet.overlaps(local)) continue;
                const std::string s = subnet.description(), l = local.description();
                issues.add(
                    "address." + s + ".local." + l, Severity::warning,
                    "The interface subnet " + s + " overlaps the local network " + l +
                        " you are connected to; traffic for addresses in both may go to the wrong network "
                        "while you are here.",
                    Code::addressOverlapsLocalNetwork(subnet, local));
            }
        }
    }
    // 8. DNS for every domain in a split tunnel.
    if (!i.dnsServers.empty() && !peers.empty() && !covers[0] && !covers[1] && i.dnsSearchDomains.empty()) {
        issues.add(
            "dns.all-domains", Severity::warning,
            "DNS servers are set without search domains, so every DNS lookup goes to them while the tunnel "
            "is up, even though only some traffic is routed through it.",
            Code::dnsAppliesToAllDomains());
    }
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
    std::vector<ConfigIssue> issues;
    if (auto problem = names::nameProblem(name)) {
        issues.emplace_back("name.invalid", ConfigIssue::Severity::error, problem->message(),
                            ConfigIssue::Code::invalidName(*problem));
    }
    std::optional<TunnelConfig> config;
    try {
        WgQuickImport read = parse(wgQuick, name);
        for (auto& n : read.notes) issues.push_back(std::move(n));
        for (auto& v : read.config.validate(localNetworks)) issues.push_back(std::move(v));
        config = std::move(read.config);
    } catch (const WgQuickError& e) {
        issues.emplace_back("syntax", ConfigIssue::Severity::error, e.message,
                            ConfigIssue::Code::syntax(e.code), e.line);
    }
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
    if (!config) return false;
    return std::none_of(issues.begin(), issues.end(),
                        [](const ConfigIssue& i) { return i.severity == ConfigIssue::Severity::error; });
}

}  // namespace tulvo
