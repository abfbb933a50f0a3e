// What the system is told about a tunnel interface: addresses and routes by family, DNS, MTU
// and the remote address shown for the tunnel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/TunnelConfig.hpp"

namespace tulvo {

struct NetworkPlan {
    // An inclusive range of MTUs.
    struct MTURange {
        std::uint16_t lowerBound;
        std::uint16_t upperBound;
        constexpr bool contains(std::uint32_t mtu) const { return mtu >= lowerBound && mtu <= upperBound; }
    };

    static constexpr std::uint16_t defaultMTU = 1420;
    static constexpr MTURange mtuRange{68, 4064};
    static constexpr std::uint16_t minimumIPv6MTU = 1280;

    std::vector<IPCIDR> ipv4Addresses;  // as written, host bits kept
    std::vector<IPCIDR> ipv6Addresses;
    std::vector<IPCIDR> ipv4Routes;  // network addresses
    std::vector<IPCIDR> ipv6Routes;
    std::vector<std::string> dnsServers;
    std::vector<std::string> dnsSearchDomains;
    // The domains whose queries go to the tunnel's DNS servers; one empty string means all.
    std::vector<std::string> dnsMatchDomains;
    std::uint16_t mtu = defaultMTU;
    std::string tunnelRemoteAddress;

    bool operator==(const NetworkPlan&) const = default;
};

}  // namespace tulvo
