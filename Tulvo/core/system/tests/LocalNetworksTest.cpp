// The local networks, from interface lists made up for the test and from this computer.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>

#include "Tulvo/LocalNetworks.hpp"

namespace tulvo {
namespace {

using ::testing::ElementsAre;

// An interface list as getifaddrs gives it, built entry by entry.
class InterfaceList {
  public:
    // Appends one entry and links it to the one before. A colon in the address selects IPv6, and
    // the mask is parsed with the same family. Returns the list so that calls can be chained.
    InterfaceList& add(const char* name, const char* address, const char* mask, bool up = true) {
        Entry& e = entries_.emplace_back();
        e.name = name;
        const int family = std::string(address).find(':') == std::string::npos ? AF_INET : AF_INET6;
        fill(e.address, address, family);
        fill(e.mask, mask, family);
        e.ifa.ifa_name = e.name.data();
        e.ifa.ifa_flags = up ? IFF_UP : 0;
        e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
        e.ifa.ifa_netmask = reinterpret_cast<sockaddr*>(&e.mask);
        // The new entry is already in the deque, so the one before it is at size - 2.
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa.ifa_next = &e.ifa;
        return *this;
    }
    // An entry without a netmask (a link-layer entry has another family too).
    InterfaceList& addWithoutMask(const char* name) {
        Entry& e = entries_.emplace_back();
        e.name = name;
        fill(e.address, "10.50.0.1", AF_INET);
        e.ifa.ifa_name = e.name.data();
        e.ifa.ifa_flags = IFF_UP;
        e.ifa.ifa_addr = reinterpret_cast<sockaddr*>(&e.address);
        if (entries_.size() > 1) entries_[entries_.size() - 2].ifa.ifa_next = &e.ifa;
        return *this;
    }
    // An empty list is a null head, as the code under test expects.
    const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front().ifa; }

  private:
    struct Entry {
        ifaddrs ifa{};
        std::string name;
        // sockaddr_in6 is the larger of the two address types, so the same storage holds an IPv4
        // address as well.
        sockaddr_in6 address{};
        sockaddr_in6 mask{};
    };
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
    // A deque leaves its elements in place when it grows at the end. The entries point into
    // themselves and at each other, so a vector's reallocation would leave those pointers
    // dangling.
    std::deque<Entry> entries_;
};

std::vector<std::string> texts(const std::vector<IPCIDR>& networks) {
    std::vector<std::string> out;
    for (const auto& n : networks) out.push_back(n.description());
    return out;
}

// The three 192.168.1.x addresses give one network, at the place of the first. "lonely0" and
// "utunnel" are left out because names are matched by their beginning, and febf::1 because it lies
// in fe80::/10.
TEST(LocalNetworks, UpInterfacesGiveTheirNetworksOnce) {
    InterfaceList list;
    list.add("eth0", "192.168.1.23", "255.255.255.0")
        .add("eth0", "192.168.1.24", "255.255.255.0")
        .add("wlan0", "192.168.1.99", "255.255.255.0")
        .add("eth0", "2001:db8:1::23", "ffff:ffff:ffff:ffff::")
        .add("eth1", "10.1.2.3", "255.0.255.0")
        .add("eth2", "172.16.5.5", "255.255.0.0", /*up=*/false)
        .add("lo", "127.0.0.1", "255.0.0.0")
        .add("lonely0", "10.60.0.1", "255.255.0.0")
        .add("utun3", "10.8.0.2", "255.255.255.255")
        .add("utunnel", "10.61.0.1", "255.255.0.0")
        .add("eth0", "169.254.10.20", "255.255.0.0")
        .add("eth0", "fe80::1", "ffff:ffff:ffff:ffff::")
        .add("eth0", "febf::1", "ffff::")
        .add("eth3", "10.70.0.1", "0.0.0.0")
        .addWithoutMask("eth4");
    EXPECT_THAT(texts(localNetworks(list.head())),
                ElementsAre("192.168.1.0/24", "2001:db8:1::/64", "10.0.0.0/8", "0.0.0.0/0"));
}

TEST(LocalNetworks, OnlyLoopbackTunnelsAndLinkLocalGiveNothing) {
    InterfaceList list;
    list.add("lo", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")
        .add("utun0", "10.8.0.2", "255.255.255.0")
        .add("eth0", "169.254.3.4", "255.255.0.0");
    EXPECT_TRUE(localNetworks(list.head()).empty());
    EXPECT_TRUE(localNetworks(nullptr).empty());
}

// The result depends on the machine, so only rules that hold for any list are checked; an empty
// result passes too.
TEST(LocalNetworks, ThisComputersListHasNoLoopbackOrRepeats) {
    const auto networks = localNetworks();
    for (std::size_t i = 0; i < networks.size(); ++i) {
        EXPECT_NE(networks[i].description(), "127.0.0.0/8");
        // A network equals its own network address only when no host bits are left in it.
        EXPECT_EQ(networks[i], networks[i].networkAddress());
        for (std::size_t j = i + 1; j < networks.size(); ++j) EXPECT_NE(networks[i], networks[j]);
    }
}

}  // namespace
}  // namespace tulvo
