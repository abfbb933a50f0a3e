#include "Tulvo/appcore/system/LocalNetworks.hpp"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

#include "Tulvo/appcore/system/RouteTable.hpp"

namespace tulvo::appcore::system {

namespace {

std::span<const std::uint8_t> socketAddressBytes(const sockaddr* address, int family) {
    const std::size_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return std::span(reinterpret_cast<const std::uint8_t*>(address), length);
}

bool isLinkLocal(const std::vector<std::uint8_t>& bytes, int family) {
    if (family == AF_INET) return bytes[0] == 169 && bytes[1] == 254;
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

// Link types of tunnels that carry a hardware address of sorts (the outer IPv4 address of an IP
// tunnel), and of loopback.
constexpr unsigned short notALocalLinkType[] = {ARPHRD_LOOPBACK, ARPHRD_NONE,   ARPHRD_VOID,
                                                ARPHRD_PPP,      ARPHRD_TUNNEL, ARPHRD_TUNNEL6,
                                                ARPHRD_SIT,      ARPHRD_IPGRE,  ARPHRD_IP6GRE};

// The names of the interfaces whose links attach this computer to a network: each has a
// hardware address and a link type that is not a tunnel's or loopback's (from the list's
// link-layer entries; an interface without one has no hardware address that is known).
std::set<std::string_view> localLinks(const ifaddrs* list) {
    std::set<std::string_view> out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || !entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen == 0) continue;
        if (std::find(std::begin(notALocalLinkType), std::end(notALocalLinkType), link->sll_hatype) !=
            std::end(notALocalLinkType))
            continue;
        out.insert(entry->ifa_name);
    }
    return out;
}

}  // namespace

std::vector<IPCIDR> localNetworks(const struct ifaddrs* list) {
    std::vector<IPCIDR> out;
    const std::set<std::string_view> links = localLinks(list);
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const std::string_view name = entry->ifa_name ? entry->ifa_name : "";
        // Loopback, this app's tunnels and any other tunnel or point-to-point link: by their
        // flags and link type, whatever their names.
        if (entry->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) continue;
        if (!links.contains(name)) continue;
        if (!(entry->ifa_flags & IFF_UP) || !entry->ifa_addr || !entry->ifa_netmask) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const std::vector<std::uint8_t> address =
            RouteTable::addressBytes(socketAddressBytes(entry->ifa_addr, family), family);
        if (isLinkLocal(address, family)) continue;
        const int prefix = RouteTable::prefixLength(socketAddressBytes(entry->ifa_netmask, family), family);
        const auto value =
            IPCIDR::make(family == AF_INET ? IPCIDR::Family::v4 : IPCIDR::Family::v6, address, prefix);
        if (!value) continue;
        const IPCIDR network = value->networkAddress();
        if (std::find(out.begin(), out.end(), network) == out.end()) out.push_back(network);
    }
    return out;
}

std::vector<IPCIDR> localNetworks() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || !list) return {};
    std::vector<IPCIDR> out = localNetworks(list);
    ::freeifaddrs(list);
    return out;
}

}  // namespace tulvo::appcore::system
