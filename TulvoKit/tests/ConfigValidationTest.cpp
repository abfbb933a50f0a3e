/*
 * Checks the findings produced for a tunnel configuration, from the full validation list down to
 * overlap analysis, network ordering and issue equality. Text built by config goes through the
 * reader in the validate helper, which can then override the MTU before it calls
 * TunnelConfig::validate with the local networks. The overlap tests skip the reader and build
 * TunnelConfig directly. Ids are compared in order, and exact messages and codes where the wording
 * depends on facts. Peer numbers in ids and messages start at 1, while the exclusion set given to
 * allowedIPsOverlaps counts from 0.
 */
#include <gtest/gtest.h>

#include "TestKeys.hpp"
#include "TulvoKit/ConfigChecks.hpp"

namespace tulvo {
namespace {

using Code = ConfigIssue::Code;
using Severity = ConfigIssue::Severity;

IPCIDR cidr(const char* text) {
    return *IPCIDR::parse(text);
}

// An [Interface] with the given extra lines, then one [Peer] per entry (its lines after PublicKey).
std::string config(const std::string& interfaceLines,
                   const std::vector<std::pair<std::string, std::string>>& peers) {
    // K1 is the private key of each generated interface, so a peer given K1's public key counts as
    // having the tunnel's own key. Extra lines must end in a newline, since the next section
    // header is appended straight after them.
    std::string text = "[Interface]\nPrivateKey = " + K1 + "\n" + interfaceLines;
    for (const auto& [key, lines] : peers) text += "[Peer]\nPublicKey = " + key + "\n" + lines;
    return text;
}

std::vector<std::string> idsOf(const std::vector<ConfigIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.id);
    return out;
}

std::vector<ConfigIssue> validate(const std::string& text, const std::vector<IPCIDR>& locals = {},
                                  std::optional<std::uint16_t> mtu = std::nullopt) {
    TunnelConfig c = TunnelConfig::fromWgQuick(text, "t");
    if (mtu) c.interface.mtu = mtu;  // also values the reader refuses
    return c.validate(locals);
}

// A /32 is a host address, which validation does not compare with local networks, so cases using
// it get no address overlap finding.
const std::string Addr4 = "Address = 10.0.0.2/32\n";
const std::string Ep = "Endpoint = 192.0.2.1:51820\n";

struct ValidationCase {
    const char* what;
    std::string text;
    std::vector<IPCIDR> locals;
    std::vector<std::string> ids;
    std::optional<std::uint16_t> mtu = std::nullopt;
};

TEST(ConfigValidationTest, FindsProblemsInOrder) {
    const std::string ownPublic = WGKey::fromBase64(K1)->publicKey().base64();
    const ValidationCase cases[] = {
        {"clean", config(Addr4, {{K2, "AllowedIPs = 0.0.0.0/0\n" + Ep}}), {}, {}},
        {"empty", config("", {}), {}, {"interface.no-address", "peers.none"}},
        {"mtu 67", config(Addr4, {}), {}, {"interface.mtu-range", "peers.none"}, 67},
        {"mtu 0", config(Addr4, {}), {}, {"interface.mtu-range", "peers.none"}, 0},
        {"mtu 4065 v6",
         config("Address = fd00::2/128\n", {}),
         {},
         {"interface.mtu-range", "peers.none"},
         4065},
        {"mtu 4064", config(Addr4, {}), {}, {"peers.none"}, 4064},
        {"mtu 68 v6",
         config("Address = fd00::2/128\nMTU = 68\n", {}),
         {},
         {"interface.mtu-ipv6", "peers.none"}},
        {"mtu 1279 v6",
         config("Address = fd00::2/128\n", {}),
         {},
         {"interface.mtu-ipv6", "peers.none"},
         1279},
        {"mtu 1280 v6", config("Address = fd00::2/128\n", {}), {}, {"peers.none"}, 1280},
        {"mtu 1279 v4", config(Addr4, {}), {}, {"peers.none"}, 1279},
        {"peer checks",
         config(Addr4,
                {{ownPublic, "AllowedIPs = 10.1.0.0/16\n" + Ep}, {K2, "Endpoint = 192.0.2.1:0\n"}, {K3, ""}}),
         {},
         {"peer.1.own-key", "peer.2.no-allowed-ips", "peer.2.endpoint-port-zero", "peer.3.no-allowed-ips",
          "peer.3.no-endpoint"}},
        {"listen port 0 counts as set",
         config(Addr4, {{K2, "AllowedIPs = 10.1.0.0/16\n"}}),
         {},
         {"peer.1.no-endpoint"}},
        {"duplicate keys",
         config(Addr4, {{K2, "AllowedIPs = 10.1.0.0/16\n" + Ep},
                        {K2, "AllowedIPs = 10.1.0.0/16\n" + Ep},
                        {K2, "AllowedIPs = 10.1.0.0/16\n" + Ep}}),
         {},
         {"peer.2.duplicate-key.1", "peer.3.duplicate-key.1"}},
        {"v6 default without v6 address",
         config(Addr4, {{K2, "AllowedIPs = 0.0.0.0/0, ::/0\n" + Ep}}),
         {},
         {"routes.v6.no-address.default"}},
        {"v6 halves cover",
         config(Addr4, {{K2, "AllowedIPs = 0.0.0.0/0, ::/1, 8000::/1\n" + Ep}}),
         {},
         {"routes.v6.no-address.default"}},
        {"v4 routes without v4 address",
         config("Address = fd00::2/128\n", {{K2, "AllowedIPs = 10.0.0.0/8, ::/0\n" + Ep}}),
         {},
         {"routes.v4.no-address"}},
        {"no address at all",
         config("", {{K2, "AllowedIPs = 10.0.0.0/8\n" + Ep}}),
         {},
         {"interface.no-address"}},
        {"local networks",
         config("Address = 10.0.0.2/24, 10.0.0.3/24\n",
                {{K2, "AllowedIPs = 192.168.0.0/16, 10.9.0.0/16\n" + Ep}}),
         {cidr("192.168.1.23/24"), cidr("192.168.1.0/24"), cidr("0.0.0.0/0"), cidr("10.0.0.0/8")},
         {"route.192.168.0.0/16.local.192.168.1.0/24", "route.10.9.0.0/16.local.10.0.0.0/8",
          "address.10.0.0.0/24.local.10.0.0.0/8"}},
        {"full tunnel routes are not compared, subnets are",
         config("Address = 192.168.1.7/24\n", {{K2, "AllowedIPs = 0.0.0.0/0\n" + Ep}}),
         {cidr("192.168.1.1/24")},
         {"address.192.168.1.0/24.local.192.168.1.0/24"}},
        {"host addresses are not compared",
         config(Addr4, {{K2, "AllowedIPs = 10.9.0.0/16\n" + Ep}}),
         {cidr("10.0.0.0/8")},
         {"route.10.9.0.0/16.local.10.0.0.0/8"}},
        {"dns in split tunnel",
         config(Addr4 + "DNS = 10.0.0.1\n", {{K2, "AllowedIPs = 10.0.0.0/8\n" + Ep}}),
         {},
         {"dns.all-domains"}},
        {"dns with search domain",
         config(Addr4 + "DNS = 10.0.0.1, corp\n", {{K2, "AllowedIPs = 10.0.0.0/8\n" + Ep}}),
         {},
         {}},
        {"dns in full tunnel",
         config(Addr4 + "DNS = 10.0.0.1\n", {{K2, "AllowedIPs = 10.0.0.0/8, 0.0.0.0/0\n" + Ep}}),
         {},
         {}},
        {"dns without peers", config(Addr4 + "DNS = 10.0.0.1\n", {}), {}, {"peers.none"}},
    };
    for (const auto& c : cases) {
        const auto issues = validate(c.text, c.locals, c.mtu);
        EXPECT_EQ(idsOf(issues), c.ids) << c.what;
        for (const auto& issue : issues) EXPECT_FALSE(issue.line) << issue.id;
        EXPECT_EQ(validate(c.text, c.locals, c.mtu), issues) << c.what;  // the same list every time
    }
}

TEST(ConfigValidationTest, IssuesCarryTheFactsTheirMessagesQuote) {
    // Each entry fixes id, severity, message and code together, so that a fact quoted in the
    // wording is held against the one in the code. The two networks fd00::/64 and fd01::/64 appear
    // as the count 2 in routesWithoutAddress.
    const std::vector<ConfigIssue> expected = {
        {"interface.mtu-range", Severity::error,
         "MTU 4065 is out of range; use a value from 68 to 4064 (1420 is the usual choice).",
         Code::mtuOutOfRange(4065)},
        {"peer.2.endpoint-port-zero", Severity::error,
         "Peer 2 has an Endpoint with port 0, which cannot be connected to.", Code::peerEndpointPortZero(2)},
        {"peer.3.duplicate-key.2", Severity::error,
         "Peer 3 has the same PublicKey as peer 2; each peer needs its own key.",
         Code::duplicatePeerKey(3, 2)},
        {"routes.v6.no-address", Severity::warning,
         "This tunnel routes some IPv6 networks but has no IPv6 address, so those networks will not be "
         "reachable "
         "while it is connected.",
         Code::routesWithoutAddress(IPCIDR::Family::v6, 2)},
        {"route.10.1.0.0/16.local.10.1.2.0/24", Severity::warning,
         "Tunnel route 10.1.0.0/16 overlaps the local network 10.1.2.0/24 you are connected to; traffic for "
         "addresses "
         "in both may go to the wrong network while you are here.",
         Code::routeOverlapsLocalNetwork(cidr("10.1.0.0/16"), cidr("10.1.2.0/24"))},
        {"address.10.1.2.0/24.local.10.1.2.0/24", Severity::warning,
         "The interface subnet 10.1.2.0/24 overlaps the local network 10.1.2.0/24 you are connected to; "
         "traffic for "
         "addresses in both may go to the wrong network while you are here.",
         Code::addressOverlapsLocalNetwork(cidr("10.1.2.0/24"), cidr("10.1.2.0/24"))},
        {"dns.all-domains", Severity::warning,
         "DNS servers are set without search domains, so every DNS lookup goes to them while the tunnel is "
         "up, even "
         "though only some traffic is routed through it.",
         Code::dnsAppliesToAllDomains()},
    };
    TunnelConfig c = TunnelConfig::fromWgQuick(
        config("Address = 10.1.2.9/24\nDNS = 10.1.2.1\n",
               {{K2, "AllowedIPs = 10.1.5.0/24, fd00::/64\n" + Ep},
                {K3, "AllowedIPs = 10.1.0.0/16, fd01::/64\nEndpoint = 192.0.2.1:0\n"},
                {K3, "AllowedIPs = 10.1.0.0/16\n" + Ep}}),
        "t");
    c.interface.mtu = 4065;  // out of the reader's range, but representable
    auto issues = c.validate({cidr("10.1.2.3/24")});
    // The overlap finding between peers 1 and 2 sits between the peer and route issues.
    ASSERT_EQ(issues.size(), expected.size() + 1);
    // Index 3 follows the MTU, port and duplicate key findings. The size assertion above stops the
    // test first if the list is too short to index.
    EXPECT_EQ(issues[3].id, "peers.nested.10.1.5.0/24.10.1.0.0/16");
    issues.erase(issues.begin() + 3);
    EXPECT_EQ(issues, expected);

    const auto v6Default =
        TunnelConfig::fromWgQuick(config(Addr4, {{K2, "AllowedIPs = ::/0\n" + Ep}}), "t").validate({});
    ASSERT_EQ(v6Default.size(), 1u);
    EXPECT_EQ(
        v6Default[0].message,
        "This tunnel routes all IPv6 traffic but has no IPv6 address, so IPv6 will not work while it is "
        "connected.");
    EXPECT_EQ(v6Default[0].code, Code::defaultRouteWithoutAddress(IPCIDR::Family::v6));
}

// ---- Overlap analysis ----

std::vector<std::string> overlapIds(const std::vector<std::vector<const char*>>& peers) {
    TunnelConfig c{"t", InterfaceConfig{*WGKey::fromBase64(K1), {}, std::nullopt, std::nullopt, {}, {}}, {}};
    for (const auto& ips : peers) {
        // Sharing one key does not disturb the result: allowedIPsOverlaps tells peers apart by
        // position, and the empty set passed to it below excludes none.
        PeerConfig p{*WGKey::fromBase64(K2), std::nullopt, std::nullopt, {}, std::nullopt};
        for (const char* ip : ips) p.allowedIPs.push_back(cidr(ip));
        c.peers.push_back(p);
    }
    std::vector<std::string> ids;
    for (const auto& o : c.allowedIPsOverlaps({})) ids.push_back(o.issue().id);
    return ids;
}

TEST(RouteOverlapTest, FindsRepeatedAndNestedNetworks) {
    struct Case {
        std::vector<std::vector<const char*>> peers;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {{{"10.0.0.0/8"}, {"10.1.0.0/16"}}, {"peers.nested.10.1.0.0/16.10.0.0.0/8"}},
        {{{"192.168.5.0/24"}, {"10.0.0.0/8"}, {"192.168.5.0/24"}}, {"peers.repeated.192.168.5.0/24"}},
        {{{"10.0.0.1/24", "10.0.0.2/24"}}, {}},
        {{{"10.0.0.0/8", "10.1.0.0/16"}}, {}},
        {{{"10.0.0.0/8", "10.1.2.0/24"}, {"10.1.0.0/16"}},
         {"peers.nested.10.1.0.0/16.10.0.0.0/8", "peers.nested.10.1.2.0/24.10.1.0.0/16"}},
        {{{"10.0.0.0/8", "10.1.0.0/16"}, {"10.1.2.0/24"}}, {"peers.nested.10.1.2.0/24.10.1.0.0/16"}},
        {{{"10.0.0.0/8"}, {"10.1.0.0/16"}, {"10.1.0.0/16"}},
         {"peers.repeated.10.1.0.0/16", "peers.nested.10.1.0.0/16.10.0.0.0/8"}},
        {{{"10.0.0.0/8"}, {"::/0"}}, {}},
        {{{"10.2.0.0/16"}, {"10.1.0.0/16"}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(overlapIds(c.peers), c.ids);
}

TEST(RouteOverlapTest, QuotesPeersAndTruncates) {
    TunnelConfig c{"t", InterfaceConfig{*WGKey::fromBase64(K1), {}, std::nullopt, std::nullopt, {}, {}}, {}};
    PeerConfig base{*WGKey::fromBase64(K2), std::nullopt, std::nullopt, {cidr("0.0.0.0/0")}, std::nullopt};
    // Seven peers exceed the five that the message names, so its list ends in "and 2 more", while
    // the code keeps all seven numbers.
    for (int i = 0; i < 7; ++i) c.peers.push_back(base);
    auto overlaps = c.allowedIPsOverlaps({});
    ASSERT_EQ(overlaps.size(), 1u);
    EXPECT_EQ(
        overlaps[0].issue(),
        ConfigIssue(
            "peers.repeated.0.0.0.0/0", Severity::warning,
            "AllowedIPs 0.0.0.0/0 is listed for peers 1, 2, 3, 4, 5 and 2 more; only peer 7 will receive "
            "that traffic.",
            Code::allowedIPsRepeated(cidr("0.0.0.0/0"), {1, 2, 3, 4, 5, 6, 7})));
    // Excluded peers take no part.
    overlaps = c.allowedIPsOverlaps({1, 2, 3, 4, 5});
    ASSERT_EQ(overlaps.size(), 1u);
    // Excluding indexes 1 to 5 leaves the first and last peer, which keep their original numbers 1
    // and 7. Excluding index 0 as well leaves one peer, and a network listed once is no repeat.
    EXPECT_EQ(overlaps[0].issue().code, Code::allowedIPsRepeated(cidr("0.0.0.0/0"), {1, 7}));
    EXPECT_TRUE(c.allowedIPsOverlaps({0, 1, 2, 3, 4, 5}).empty());

    EXPECT_EQ(peerListText({1, 3}), "peers 1 and 3");
    EXPECT_EQ(peerListText({1, 2, 3}), "peers 1, 2 and 3");
    EXPECT_EQ(peerListText({1, 2, 3, 4, 5}), "peers 1, 2, 3, 4 and 5");

    TunnelConfig many{"t", c.interface, {}};
    PeerConfig outer = base;
    outer.allowedIPs = {cidr("10.0.0.0/8")};
    many.peers.push_back(outer);
    for (int i = 0; i < 21; ++i) {
        PeerConfig inner = base;
        inner.allowedIPs = {*IPCIDR::parse("10." + std::to_string(i) + ".0.0/16")};
        many.peers.push_back(inner);
    }
    overlaps = many.allowedIPsOverlaps({});
    // Twenty overlaps plus one closing notice. The size matches the number of pairs by
    // coincidence; the entry at index 20 is the notice, not the last pair.
    ASSERT_EQ(overlaps.size(), 21u);
    EXPECT_EQ(
        overlaps[0].issue().message,
        "AllowedIPs 10.0.0.0/16 of peer 2 lies inside 10.0.0.0/8 of peer 1; traffic for 10.0.0.0/16 goes to "
        "peer 2.");
    EXPECT_EQ(overlaps[20].issue(),
              ConfigIssue("peers.overlaps-truncated", Severity::warning,
                          "21 overlaps between peers' AllowedIPs were found; only the first 20 are listed.",
                          Code::overlapsNotAllListed(20, 21)));
}

TEST(RouteOverlapTest, NetworkOrderAndCoverage) {
    EXPECT_TRUE(precedesInNetworkOrder(cidr("10.0.0.0/8"), cidr("10.0.0.0/16")));
    EXPECT_TRUE(precedesInNetworkOrder(cidr("10.0.0.0/16"), cidr("10.1.0.0/16")));
    EXPECT_TRUE(precedesInNetworkOrder(cidr("9.255.0.0/16"), cidr("10.0.0.0/8")));
    EXPECT_TRUE(precedesInNetworkOrder(cidr("255.0.0.0/8"), cidr("::/0")));
    EXPECT_FALSE(precedesInNetworkOrder(cidr("::/0"), cidr("255.0.0.0/8")));
    EXPECT_FALSE(precedesInNetworkOrder(cidr("10.0.0.0/8"), cidr("10.0.0.0/8")));

    struct Case {
        std::vector<const char*> networks;
        bool covers;
    };
    const Case cases[] = {
        {{"0.0.0.0/0"}, true},
        {{"0.0.0.0/1", "128.0.0.0/1"}, true},
        {{"192.0.0.0/2", "0.0.0.0/1", "128.0.0.0/2"}, true},
        {{"::/1", "8000::/1"}, true},
        {{"10.1.2.3/0"}, true},
        {{"0.0.0.0/1", "10.0.0.0/8", "128.0.0.0/1"}, true},
        {{}, false},
        {{"0.0.0.0/1"}, false},
        {{"128.0.0.0/1"}, false},
        {{"0.0.0.0/1", "192.0.0.0/2"}, false},
        {{"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "224.0.0.0/3"}, true},
        {{"0.0.0.0/1", "128.0.0.0/2", "192.0.0.0/3", "240.0.0.0/4"}, false},
        {{"::/1", "8000::/2", "c000::/2"}, true},
        {{"::/1", "8000::/2", "ffff::/16"}, false},
    };
    for (const auto& c : cases) {
        std::vector<IPCIDR> networks;
        for (const char* n : c.networks) networks.push_back(cidr(n));
        EXPECT_EQ(coversAddressSpace(networks), c.covers) << (c.networks.empty() ? "[]" : c.networks[0]);
    }
}

// ---- Issues ----

TEST(ConfigIssueTest, InformationalCodesAndEquality) {
    const auto issue = [](Code code, std::optional<std::int64_t> line = std::nullopt) {
        return ConfigIssue("x", Severity::warning, "m", std::move(code), line);
    };
    EXPECT_TRUE(issue(Code::fwMarkIgnored()).isInformational());
    EXPECT_TRUE(issue(Code::dnsAppliesToAllDomains()).isInformational());
    EXPECT_TRUE(issue(Code::saveConfigIgnored()).isInformational());
    // The lambda gives these issues the same warning severity, so it is the code that decides
    // whether an issue is informational.
    for (const auto& code :
         {Code::noAddress(), Code::noPeers(), Code::tableOff(), Code::other(), Code::peerHasOwnKey(1)}) {
        EXPECT_FALSE(issue(code).isInformational());
    }
    EXPECT_FALSE(issue(Code::other()).line);
    EXPECT_NE(issue(Code::other()), issue(Code::other(), 0));
    EXPECT_NE(Code::allowedIPsRepeated(cidr("10.0.0.0/8"), {1, 2}),
              Code::allowedIPsRepeated(cidr("10.0.0.0/8"), {2, 1}));
    EXPECT_NE(Code::routeOverlapsLocalNetwork(cidr("10.0.0.1/24"), cidr("10.0.0.0/8")),
              Code::routeOverlapsLocalNetwork(cidr("10.0.0.0/24"), cidr("10.0.0.0/8")));
    EXPECT_NE((std::vector<ConfigIssue>{issue(Code::noAddress()), issue(Code::noPeers())}),
              (std::vector<ConfigIssue>{issue(Code::noPeers()), issue(Code::noAddress())}));
    EXPECT_EQ(Code::syntax(WgQuickError::Code::missingPrivateKey()).kind(), Code::Kind::syntax);
}

}  // namespace
}  // namespace tulvo
