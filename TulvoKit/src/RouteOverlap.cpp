/*
 * Finds conflicts between the AllowedIPs of a tunnel's peers and words them as configuration
 * warnings. allowedIPsOverlaps gathers the peers' networks, sorts them with precedesInNetworkOrder
 * and walks them once with a stack of enclosing networks, recording repeated and nested ones.
 * Overlap::issue then turns one finding into text and a code. coversAddressSpace uses the same
 * order for a separate question: whether a list of networks leaves no gap in its address family.
 */
#include "TulvoKit/RouteOverlap.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace tulvo {
namespace {

constexpr std::size_t kListedFindings = 20;

std::string decimal(std::int64_t n) {
    return std::to_string(n);
}

// Compares addresses of equal length as unsigned big-endian numbers.
int compareBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

}  // namespace

bool precedesInNetworkOrder(const IPCIDR& a, const IPCIDR& b) {
    if (a.family() != b.family()) return a.family() == IPCIDR::Family::v4;
    const int c = compareBytes(a.addressBytes(), b.addressBytes());
    if (c != 0) return c < 0;
    return a.prefixLength() < b.prefixLength();
}

bool coversAddressSpace(const std::vector<IPCIDR>& networks) {
    if (networks.empty()) return false;
    const IPCIDR::Family family = networks.front().family();
    std::vector<IPCIDR> sorted;
    for (const auto& n : networks) {
        if (n.family() == family) sorted.push_back(n.networkAddress());
    }
    std::sort(sorted.begin(), sorted.end(), precedesInNetworkOrder);
    const std::size_t width = family == IPCIDR::Family::v4 ? 4 : 16;
    std::array<std::uint8_t, 16> cursor{};
    // The view looks into cursor itself, so later assignments to cursor show through it.
    const std::span<const std::uint8_t> cursorView(cursor.data(), width);
    for (const auto& n : sorted) {
        const auto address = n.addressBytes();
        if (compareBytes(address, cursorView) > 0) return false;  // a gap before this network
        std::array<std::uint8_t, 16> last{};
        for (std::size_t i = 0; i < width; ++i) {
            last[i] = static_cast<std::uint8_t>(address[i] |
                                                static_cast<std::uint8_t>(~netmaskByte(n.prefixLength(), i)));
        }
        const std::span<const std::uint8_t> lastView(last.data(), width);
        // A network that ends below the cursor is already covered; going on would move the cursor
        // backwards.
        if (compareBytes(lastView, cursorView) < 0) continue;
        if (std::all_of(last.begin(), last.begin() + static_cast<std::ptrdiff_t>(width),
                        [](std::uint8_t b) { return b == 0xFF; })) {
            return true;
        }
        // cursor = last + 1
        cursor = last;
        for (std::size_t i = width; i-- > 0;) {
            if (++cursor[i] != 0) break;
        }
    }
    return false;
}

// Up to five peers are named in full, as in "peers 1, 2 and 3"; seven become "peers 1, 2, 3, 4, 5
// and 2 more".
std::string peerListText(const std::vector<std::int64_t>& peers) {
    auto join = [&](std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out += ", ";
            out += decimal(peers[i]);
        }
        return out;
    };
    if (peers.size() > 5) {
        return "peers " + join(5) + " and " + decimal(static_cast<std::int64_t>(peers.size()) - 5) + " more";
    }
    if (peers.size() < 2) return "peers " + join(peers.size());
    return "peers " + join(peers.size() - 1) + " and " + decimal(peers.back());
}

ConfigIssue TunnelConfig::Overlap::issue() const {
    using Severity = ConfigIssue::Severity;
    if (const auto* r = std::get_if<Repeated>(&value)) {
        const std::string route = r->route.description();
        return ConfigIssue("peers.repeated." + route, Severity::warning,
                           "AllowedIPs " + route + " is listed for " + peerListText(r->peers) +
                               "; only peer " + decimal(r->peers.empty() ? 0 : r->peers.back()) +
                               " will receive that traffic.",
                           ConfigIssue::Code::allowedIPsRepeated(r->route, r->peers));
    }
    if (const auto* n = std::get_if<Nested>(&value)) {
        const std::string inner = n->inner.description();
        const std::string outer = n->outer.description();
        return ConfigIssue(
            "peers.nested." + inner + "." + outer, Severity::warning,
            "AllowedIPs " + inner + " of peer " + decimal(n->innerPeer) + " lies inside " + outer +
                " of peer " + decimal(n->outerPeer) + "; traffic for " + inner + " goes to peer " +
                decimal(n->innerPeer) + ".",
            ConfigIssue::Code::allowedIPsNested(n->inner, n->innerPeer, n->outer, n->outerPeer));
    }
    const auto& t = std::get<Truncated>(value);
    return ConfigIssue("peers.overlaps-truncated", Severity::warning,
                       decimal(t.total) + " overlaps between peers' AllowedIPs were found; only the first " +
                           decimal(t.listed) + " are listed.",
                       ConfigIssue::Code::overlapsNotAllListed(t.listed, t.total));
}

// `excluding` holds zero-based positions in peers, while the findings number peers from 1.
std::vector<TunnelConfig::Overlap> TunnelConfig::allowedIPsOverlaps(
    const std::set<std::int64_t>& excluding) const {
    struct Entry {
        IPCIDR network;
        std::int64_t owner;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        if (excluding.count(static_cast<std::int64_t>(i)) != 0) continue;
        std::unordered_set<IPCIDR> seen;
        for (const auto& ip : peers[i].allowedIPs) {
            const IPCIDR network = ip.networkAddress();
            // The set is made anew for each peer, so a network listed twice by one peer counts
            // once and is not taken for a repeat.
            if (seen.insert(network).second) entries.push_back({network, static_cast<std::int64_t>(i) + 1});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // Equal networks stay together with owners ascending, so owners.back() below is the
        // highest peer number, the one named as receiving the traffic.
        if (a.network == b.network) return a.owner < b.owner;
        return precedesInNetworkOrder(a.network, b.network);
    });

    std::vector<Overlap> result;
    std::int64_t counted = 0;
    auto record = [&](Overlap finding) {
        ++counted;
        // Findings past the limit are still counted: 25 of them give 20 entries and a closing note
        // with the total.
        if (result.size() < kListedFindings) result.push_back(std::move(finding));
    };
    struct Open {
        IPCIDR network;
        std::int64_t peer;
    };
    std::vector<Open> stack;
    for (std::size_t g = 0; g < entries.size();) {
        std::size_t end = g;
        std::vector<std::int64_t> owners;
        while (end < entries.size() && entries[end].network == entries[g].network)
            owners.push_back(entries[end++].owner);
        const IPCIDR& network = entries[g].network;
        const std::int64_t last = owners.back();
        if (owners.size() >= 2) record(Overlap{Overlap::Repeated{network, owners}});
        while (!stack.empty()) {
            const Open& top = stack.back();
            if (top.network.contains(network)) {
                if (top.peer != last) record(Overlap{Overlap::Nested{network, last, top.network, top.peer}});
                break;
            }
            stack.pop_back();
        }
        stack.push_back({network, last});
        g = end;
    }
    if (counted > static_cast<std::int64_t>(result.size())) {
        result.push_back(Overlap{Overlap::Truncated{static_cast<std::int64_t>(result.size()), counted}});
    }
    return result;
}

}  // namespace tulvo
