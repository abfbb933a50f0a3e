/*
 * Translates a network plan into the settings object of the system and hands it to the provider.
 * The translation has no side effects; applySettings runs it, awaits the answer and turns a
 * rejection into an exception.
 */
#include "TulvoTunnel/NetworkSettings.hpp"

#include <algorithm>

#include "TulvoTunnel/ProviderLog.hpp"

namespace tulvo {

TunnelNetworkSettings networkSettings(const NetworkPlan& plan) {
    TunnelNetworkSettings s;
    s.tunnelRemoteAddress = plan.tunnelRemoteAddress;
    // A family with neither addresses nor routes is left unset instead of being sent as an empty
    // block.
    if (!plan.ipv4Addresses.empty() || !plan.ipv4Routes.empty()) {
        netext::IPv4Settings v4;
        for (const auto& a : plan.ipv4Addresses) {
            // Addresses and masks are parallel lists: entry i of one belongs to entry i of the
            // other, so both must grow together.
            v4.addresses.push_back(a.addressString());
            v4.subnetMasks.push_back(a.subnetMaskString());
        }
        for (const auto& r : plan.ipv4Routes) {
            if (r.isDefaultRoute()) {
                v4.includedRoutes.push_back(netext::IPv4Route::defaultRoute());
            } else {
                v4.includedRoutes.push_back({r.networkAddress().addressString(), r.subnetMaskString()});
            }
        }
        s.ipv4Settings = std::move(v4);
    }
    if (!plan.ipv6Addresses.empty() || !plan.ipv6Routes.empty()) {
        netext::IPv6Settings v6;
        for (const auto& a : plan.ipv6Addresses) {
            v6.addresses.push_back(a.addressString());
            // Address prefixes are capped at 120: 128 becomes 120 and 64 stays 64. The routes
            // below keep their prefix length as it is.
            v6.networkPrefixLengths.push_back(std::min<int>(a.prefixLength(), 120));
        }
        for (const auto& r : plan.ipv6Routes) {
            if (r.isDefaultRoute()) {
                v6.includedRoutes.push_back(netext::IPv6Route::defaultRoute());
            } else {
                v6.includedRoutes.push_back({r.networkAddress().addressString(), r.prefixLength()});
            }
        }
        s.ipv6Settings = std::move(v6);
    }
    // Without a DNS server, the search and match domains of the plan are not passed on either.
    if (!plan.dnsServers.empty()) {
        netext::DNSSettings dns;
        dns.servers = plan.dnsServers;
        if (!plan.dnsSearchDomains.empty()) dns.searchDomains = plan.dnsSearchDomains;
        dns.matchDomains = plan.dnsMatchDomains;
        s.dnsSettings = std::move(dns);
    }
    s.mtu = plan.mtu;
    return s;
}

asio::awaitable<void> ProviderHooks::applySettings(NetworkPlan plan) const {
    // The weak pointer is locked once, and the strong reference then keeps the provider alive
    // across the await.
    auto control = provider.lock();
    if (!control) throw TunnelError::cancelled();
    TunnelNetworkSettings settings = networkSettings(plan);
    // Only counts and the MTU are logged, no addresses or domain names.
    providerlog::provider().info(
        "applying settings: %{public}ld IPv4 and %{public}ld IPv6 route(s), %{public}ld DNS server(s), match "
        "domains "
        "%{public}ld, MTU %{public}hu",
        static_cast<long>(plan.ipv4Routes.size()), static_cast<long>(plan.ipv6Routes.size()),
        static_cast<long>(plan.dnsServers.size()), static_cast<long>(plan.dnsMatchDomains.size()),
        static_cast<unsigned short>(plan.mtu));
    // A returned text is the reason for a rejection; an empty result means the settings were
    // accepted.
    auto failure = co_await control->setTunnelNetworkSettings(std::move(settings));
    if (failure) throw TunnelError::settingsRejected(*failure);
}

}  // namespace tulvo
