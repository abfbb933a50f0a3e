/*
 * Turns the system's interface list into the distinct networks this computer is attached to. The
 * overload without arguments fetches and frees the list, and the other one does all the filtering,
 * so it also works on a list built by hand. RouteTable extracts address bytes and prefix lengths,
 * and IPCIDR clears the host bits.
 */
#include "Tulvo/LocalNetworks.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "Tulvo/RouteTable.hpp"

namespace tulvo {

namespace {

// The caller passes the address's family for the netmask too, so both are cut to the same length.
std::span<const std::uint8_t> socketAddressBytes(const sockaddr* address, int family) {
    const std::size_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    return std::span(reinterpret_cast<const std::uint8_t*>(address), length);
}

bool isLinkLocal(const std::vector<std::uint8_t>& bytes, int family) {
    if (family == AF_INET) return bytes[0] == 169 && bytes[1] == 254;
    // Tests the top ten bits, fe80::/10: febf:: matches since 0xBF & 0xC0 is 0x80, fec0:: does
    // not.
    return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80;
}

}  // namespace

std::vector<IPCIDR> localNetworks(const struct ifaddrs* list) {
    std::vector<IPCIDR> out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const std::string_view name = entry->ifa_name ? entry->ifa_name : "";
        // This app's tunnels and any other tunnel, and loopback.
        if (name.starts_with("utun") || name.starts_with("lo")) continue;
        // Either pointer may be null in a getifaddrs list, so this comes before the family is
        // read.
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

}  // namespace tulvo
