// The local networks, from interface lists made up for the test and from this computer.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <netinet/in.h>

#include <deque>
#include <map>
#include <string>

#include "Tulvo/appcore/system/LocalNetworks.hpp"

namespace tulvo::appcore::system {
namespace {

using ::testing::ElementsAre;

// An interface's link as getifaddrs reports it: its flags beside IFF_UP, and the link-layer
// entry's type and hardware address length.
struct Link {
    unsigned flags = 0;
    unsigned short type = ARPHRD_ETHER;
    unsigned char hardwareAddressLength = 6;
};
constexpr Link ethernet{};
constexpr Link loopback{IFF_LOOPBACK, ARPHRD_LOOPBACK, 6};
constexpr Link tun{IFF_POINTOPOINT | IFF_NOARP, ARPHRD_NONE, 0};  // this app's utunN, WireGuard too
constexpr Link ppp{IFF_POINTOPOINT | IFF_NOARP, ARPHRD_PPP, 0};

// An interface list as getifaddrs gives it, built entry by entry: a link-layer entry for each
// interface named with `link`, then its address entries, which carry the link's flags.
class InterfaceList {
  public:
    InterfaceList& link(const char* name, Link link = ethernet) {
        Entry& e = append(name);
        auto* ll = reinterpret_cast<sockaddr_ll*>(&e.address);
        ll->sll_family = AF_PACKET;
        ll->sll_hatype = link.type;
        ll->sll_halen = link.hardwareAddressLength;
        e.ifa.ifa_flags = IFF_UP | link.flags;
        e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
        flags_[name] = link.flags;
        return *this;
    }
    InterfaceList& add(const char* name, const char* address, const char* mask, bool up = true) {
        Entry& e = append(name);
        const int family = std::string(address).find(':') == std::string::npos ? AF_INET : AF_INET6;
        fill(e.address, address, family);
        fill(e.mask, mask, family);
        e.ifa.ifa_flags = (up ? IFF_UP : 0) | flags_[name];
        e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
        e.ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&e.mask);
        return *this;
    }
    // An interface with a link and one address.
    InterfaceList& interface(const char* name, Link kind, const char* address, const char* mask) {
        return link(name, kind).add(name, address, mask);
    }
    // An entry without a netmask (a link-layer entry has another family too).
    InterfaceList& addWithoutMask(const char* name) {
        Entry& e = append(name);
        fill(e.address, "10.50.0.1", AF_INET);
        e.ifa.ifa_flags = IFF_UP;
        e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
        return *this;
    }
    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front().ifa; }

  private:
    struct Entry {
        ifaddrs ifa{};
        std::string name;
        sockaddr_in6 address{};  // large enough for sockaddr_ll too
        sockaddr_in6 mask{};
    };
    Entry& append(const char* name) {
        Entry& e = entries_.emplace_back();
        e.name = name;
        e.ifa.ifa_name = e.name.data();
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa.ifa_next = &e.ifa;
        return e;
    }
    static void fill(sockaddr_in6& storage, const char* text, int family) {
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            inet_pton(AF_INET, text, &v4->sin_addr);
        } else {
            storage.sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &storage.sin6_addr);
        }
    }
    std::deque<Entry> entries_;
    std::map<std::string, unsigned> flags_;
};

std::vector<std::string> texts(const std::vector<IPCIDR>& networks) {
    std::vector<std::string> out;
    for (const auto& n : networks) out.push_back(n.description());
    return out;
}

TEST(LocalNetworks, UpInterfacesGiveTheirNetworksOnce) {
    InterfaceList list;
    list.link("eth0")
        .link("wlan0")
        .link("eth1")
        .link("eth2")
        .link("eth3")
        .link("eth4")
        .add("eth0", "192.168.1.23", "255.255.255.0")
        .add("eth0", "192.168.1.24", "255.255.255.0")
        .add("wlan0", "192.168.1.99", "255.255.255.0")
        .add("eth0", "2001:db8:1::23", "ffff:ffff:ffff:ffff::")
        .add("eth1", "10.1.2.3", "255.0.255.0")
        .add("eth2", "172.16.5.5", "255.255.0.0", /*up=*/false)
        .add("eth0", "169.254.10.20", "255.255.0.0")
        .add("eth0", "fe80::1", "ffff:ffff:ffff:ffff::")
        .add("eth0", "febf::1", "ffff::")
        .add("eth3", "10.70.0.1", "0.0.0.0")
        .addWithoutMask("eth4");
    EXPECT_THAT(texts(localNetworks(list.head())),
                ElementsAre("192.168.1.0/24", "2001:db8:1::/64", "10.0.0.0/8", "0.0.0.0/0"));
}

TEST(LocalNetworks, LoopbackTunnelsAndLinksWithoutAHardwareAddressCountByFlagsAndTypeNotByName) {
    const struct {
        const char* name;
        Link link;
        bool local;
    } cases[] = {
        {"eth0", ethernet, true},
        {"lonely0", ethernet, true},  // a name that starts like loopback's
        {"utunnel", ethernet, true},  // or like this app's tunnels
        {"lo", loopback, false},
        {"utun3", tun, false},
        {"wg0", tun, false},
        {"tun0", tun, false},
        {"eth9", {IFF_NOARP, ARPHRD_NONE, 0}, false},  // no hardware address, though not point-to-point
        {"ppp0", ppp, false},
        {"gre1", {IFF_NOARP, ARPHRD_IPGRE, 4}, false},        // the outer address is its "hardware" one
        {"sit1", {IFF_NOARP, ARPHRD_SIT, 4}, false},          //
        {"eth5", {IFF_POINTOPOINT, ARPHRD_ETHER, 6}, false},  // point-to-point, whatever its type
        {"ib0", {0, ARPHRD_INFINIBAND, 20}, true},
    };
    int subnet = 0;
    for (const auto& c : cases) {
        InterfaceList list;
        const std::string address = "10.9." + std::to_string(++subnet) + ".2";
        list.interface(c.name, c.link, address.c_str(), "255.255.255.0");
        const std::vector<std::string> expected =
            c.local ? std::vector<std::string>{"10.9." + std::to_string(subnet) + ".0/24"}
                    : std::vector<std::string>{};
        EXPECT_EQ(texts(localNetworks(list.head())), expected) << c.name;
    }
    // Without a link-layer entry an interface's hardware address is not known.
    InterfaceList unknown;
    unknown.add("eth7", "10.9.99.2", "255.255.255.0");
    EXPECT_TRUE(localNetworks(unknown.head()).empty());
}

TEST(LocalNetworks, OnlyLoopbackTunnelsAndLinkLocalGiveNothing) {
    InterfaceList list;
    list.interface("lo", loopback, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")
        .interface("utun0", tun, "10.8.0.2", "255.255.255.0")
        .interface("eth0", ethernet, "169.254.3.4", "255.255.0.0");
    EXPECT_TRUE(localNetworks(list.head()).empty());
    EXPECT_TRUE(localNetworks(nullptr).empty());
}

TEST(LocalNetworks, ThisComputersListHasNoLoopbackOrRepeats) {
    const auto networks = localNetworks();
    for (std::size_t i = 0; i < networks.size(); ++i) {
        EXPECT_NE(networks[i].description(), "127.0.0.0/8");
        EXPECT_EQ(networks[i], networks[i].networkAddress());
        for (std::size_t j = i + 1; j < networks.size(); ++j) EXPECT_NE(networks[i], networks[j]);
    }
}

}  // namespace
}  // namespace tulvo::appcore::system
