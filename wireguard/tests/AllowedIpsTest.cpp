// Cryptokey routing: the longest matching prefix of either family.
#include "allowed_ips.hpp"

#include "wireguard/address.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

using namespace tulvo::wireguard;

namespace {

// Fills one table with nested IPv4 and IPv6 routes and expects each probe address to return the
// value of its longest matching prefix. A second, IPv4-only table shows that lookup gives null
// when no route matches or the other family is asked.
TEST(AllowedIps, LongestPrefixWinsAcrossFamilies) {
    AllowedIps<int> t;
    struct Route {
        const char* net;
        int value;
    };
    for (auto r :
         {Route{"0.0.0.0/0", 1}, Route{"10.0.0.0/8", 2}, Route{"10.1.0.0/16", 3}, Route{"10.1.2.3/32", 4},
          Route{"10.1.128.0/17", 5}, Route{"192.168.7.9/24", 6}, Route{"::/0", 7}, Route{"2001:db8::/32", 8},
          Route{"2001:db8:1::/48", 9}, Route{"10.1.0.0/16", 10}}) {
        t.insert(*IpNetwork::parse(r.net), r.value);
    }
    struct Probe {
        const char* address;
        int expect;
    };
    for (auto p : {Probe{"10.1.2.3", 4}, Probe{"10.1.2.4", 10}, Probe{"10.1.200.1", 5}, Probe{"10.2.0.1", 2},
                   Probe{"11.0.0.1", 1}, Probe{"192.168.7.200", 6}, Probe{"2001:db8:1::5", 9},
                   Probe{"2001:db8:2::5", 8}, Probe{"2002::1", 7}}) {
        // parse needs a port, and brackets around IPv6, so a colon in the probe decides the form.
        auto a = SocketAddress::parse(
            std::string(std::string(p.address).find(':') != std::string::npos ? "[" : "") + p.address +
            (std::string(p.address).find(':') != std::string::npos ? "]" : "") + ":1");
        ASSERT_TRUE(a) << p.address;
        const int* got = t.lookup(a->addressBytes());
        ASSERT_TRUE(got) << p.address;
        EXPECT_EQ(*got, p.expect) << p.address;
    }
    AllowedIps<int> onlyV4;
    onlyV4.insert(*IpNetwork::parse("10.0.0.0/24"), 1);
    std::uint8_t v6[16] = {};
    EXPECT_EQ(onlyV4.lookup(std::span<const std::uint8_t>(v6, 16)), nullptr);
    std::uint8_t outside[4] = {10, 0, 1, 1};
    EXPECT_EQ(onlyV4.lookup(std::span<const std::uint8_t>(outside, 4)), nullptr);
}

}  // namespace
