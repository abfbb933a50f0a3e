// Analysis of networks shared by the configuration checks: the network order, whether routes
// cover a family's whole address space, and AllowedIPs that several peers claim.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "TulvoKit/ConfigIssue.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/TunnelConfig.hpp"

namespace tulvo {

// One finding of TunnelConfig::allowedIPsOverlaps. Networks are network addresses; peers are
// numbered from 1.
struct TunnelConfig::Overlap {
    // Two or more peers list `route`; `peers` ascending.
    struct Repeated {
        IPCIDR route;
        std::vector<std::int64_t> peers;
    };
    // `inner` of `innerPeer` lies inside `outer` of another peer, `outerPeer`.
    struct Nested {
        IPCIDR inner;
        std::int64_t innerPeer;
        IPCIDR outer;
        std::int64_t outerPeer;
    };
    // Only the first `listed` of `total` findings are in the result.
    struct Truncated {
        std::int64_t listed;
        std::int64_t total;
    };

    std::variant<Repeated, Nested, Truncated> value;

    // The warning that reports this finding.
    ConfigIssue issue() const;
};

// Network order: every v4 network before every v6 one, then by address bytes (unsigned, first
// differing byte decides), then the shorter prefix first.
bool precedesInNetworkOrder(const IPCIDR& a, const IPCIDR& b);

// Whether the networks (of one family: only those of the first network's family count) leave no
// address of that family uncovered; an empty list covers nothing.
bool coversAddressSpace(const std::vector<IPCIDR>& networks);

// "peers 1 and 2", "peers 1, 2 and 3", "peers 1, 2, 3, 4, 5 and 2 more".
std::string peerListText(const std::vector<std::int64_t>& peers);

}  // namespace tulvo
