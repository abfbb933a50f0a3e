/*
 * Parses short wg-quick texts and checks the routes, DNS settings, remote address and MTU derived
 * from them. Each test holds a table or a single configuration, which read turns into a
 * TunnelConfig; the results are then compared with networkPlan, allRoutes or isFullTunnel. Order
 * matters in the expected lists, because they are compared element by element.
 */
#include <gtest/gtest.h>

#include "TestKeys.hpp"
#include "TulvoKit/ConfigChecks.hpp"

namespace tulvo {
namespace {

// Puts one [Peer] section after the interface for each entry, and an empty entry gives a peer with
// just its key. Every entry must end in a line break, since the next header follows directly. The
// peers share one public key, so parsing has to accept repeats.
TunnelConfig read(const std::string& interfaceLines, const std::vector<std::string>& peers) {
    std::string text = "[Interface]\nPrivateKey = " + K1 + "\n" + interfaceLines;
    for (const auto& lines : peers) text += "[Peer]\nPublicKey = " + K2 + "\n" + lines;
    return TunnelConfig::fromWgQuick(text, "t");
}

std::vector<std::string> texts(const std::vector<IPCIDR>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.description());
    return out;
}

TEST(NetworkPlanTest, RoutesAndFullTunnel) {
    struct Case {
        std::vector<std::string> peers;
        std::vector<std::string> routes;
        bool full;
    };
    const Case cases[] = {
        {{}, {}, false},
        {{"AllowedIPs = 10.0.0.5/24\n", "AllowedIPs = 10.0.0.0/24\n"}, {"10.0.0.0/24"}, false},
        {{"AllowedIPs = 10.0.0.0/8, 0.0.0.0/0\n"}, {"10.0.0.0/8", "0.0.0.0/0"}, true},
        {{"AllowedIPs = 128.0.0.0/1\n", "AllowedIPs = 0.0.0.0/1\n"}, {"128.0.0.0/1", "0.0.0.0/1"}, true},
        {{"AllowedIPs = 0.0.0.0/1\n"}, {"0.0.0.0/1"}, false},
        {{"AllowedIPs = 10.0.0.0/8, ::/0\n"}, {"10.0.0.0/8", "::/0"}, true},
        {{"AllowedIPs = fd00::1/64, 10.1.2.3/16, fd00::/64\n"}, {"fd00::/64", "10.1.0.0/16"}, false},
    };
    for (const auto& c : cases) {
        const TunnelConfig config = read("", c.peers);
        EXPECT_EQ(texts(config.allRoutes()), c.routes);
        EXPECT_EQ(config.isFullTunnel(), c.full);
    }
}

TEST(NetworkPlanTest, MatchDomains) {
    struct Case {
        std::string dns;
        std::string allowed;
        std::vector<std::string> match;
    };
    const Case cases[] = {
        {"DNS = 10.0.0.1\n", "10.0.0.0/8", {""}},
        {"DNS = 10.0.0.1, corp, lab\n", "10.0.0.0/8", {"corp", "lab"}},
        {"DNS = 10.0.0.1, corp\n", "0.0.0.0/0", {""}},
        {"DNS = corp\n", "10.0.0.0/8", {}},
        {"", "10.0.0.0/8", {}},
    };
    for (const auto& c : cases) {
        const NetworkPlan plan = read(c.dns, {"AllowedIPs = " + c.allowed + "\n"}).networkPlan();
        EXPECT_EQ(plan.dnsMatchDomains, c.match) << c.dns << c.allowed;
    }
}

TEST(NetworkPlanTest, RemoteAddressIsTheFirstEndpointLiteral) {
    struct Case {
        std::vector<std::string> peers;
        std::string remote;
    };
    const Case cases[] = {
        {{}, "127.0.0.1"},
        {{"", "Endpoint = 192.0.2.7:51820\n"}, "192.0.2.7"},
        {{"Endpoint = [fe80::1%en0]:51820\n"}, "fe80::1"},
        {{"Endpoint = [2001:db8::9]:51820\n"}, "2001:db8::9"},
        {{"Endpoint = vpn.example.net:51820\n", "Endpoint = 192.0.2.7:51820\n"}, "127.0.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read("", c.peers).networkPlan().tunnelRemoteAddress, c.remote);
}

TEST(NetworkPlanTest, BuildsThePlan) {
    const TunnelConfig config =
        read("Address = 10.8.0.2/24, fd00::2/64\nDNS = 10.8.0.1, fd00::1, corp\n",
             {"AllowedIPs = 10.8.0.9/24, fd00::/64, 192.168.1.0/24\nEndpoint = 198.51.100.1:51820\n"});
    const NetworkPlan expected{{*IPCIDR::parse("10.8.0.2/24")},
                               {*IPCIDR::parse("fd00::2/64")},
                               {*IPCIDR::parse("10.8.0.0/24"), *IPCIDR::parse("192.168.1.0/24")},
                               {*IPCIDR::parse("fd00::/64")},
                               {"10.8.0.1", "fd00::1"},
                               {"corp"},
                               {"corp"},
                               1420,
                               "198.51.100.1"};
    EXPECT_EQ(config.networkPlan(), expected);

    TunnelConfig big = config;
    big.interface.mtu = 9000;  // not clamped: keeping it in range is validation's task
    EXPECT_EQ(big.networkPlan().mtu, 9000);
    // Checked while compiling, so changing one of these constants stops the build. The 9000 above
    // lies beyond the upper bound of 4064.
    static_assert(NetworkPlan::defaultMTU == 1420 && NetworkPlan::minimumIPv6MTU == 1280);
    static_assert(NetworkPlan::mtuRange.lowerBound == 68 && NetworkPlan::mtuRange.upperBound == 4064);
}

}  // namespace
}  // namespace tulvo
