// Traffic through the engine against wireguard-go: both outer families, both inner families, TCP and UDP
// streams and flood pings in both directions, and the edges of the MTU.
#include "suite.hpp"

namespace tulvo::testsupport::suite {
namespace {

struct OuterCase {
    const char* name;
    bool ipv6;
};
void PrintTo(const OuterCase& c, std::ostream* os) {
    *os << c.name;
}

class Interop : public Suite, public ::testing::WithParamInterface<OuterCase> {};

TEST_P(Interop, StreamsAndFloodsBothWaysInsideBothFamilies) {
    if (skipped) return;
    const bool v6 = GetParam().ipv6;
    const std::string peerOuter = v6 ? std::string("[") + kPeerOuter6 + "]" : kPeerOuter4;
    const std::string engineOuter = v6 ? std::string("[") + kEngineOuter6 + "]" : kEngineOuter4;
    direct();
    startPeer();
    startEngine(configFor(peerOuter + ":" + std::to_string(kPeerPort)));

    for (const char* inner : {kPeerInner4, kPeerInner6}) {
        SCOPED_TRACE(std::string("inner ") + inner);
        ASSERT_TRUE(Eventually(*engineNs, ping(inner)));
        EXPECT_TRUE(Flood(*engineNs, inner));
        EXPECT_TRUE(Iperf(*engineNs, *peer.ns, inner, /*udp=*/false, /*reverse=*/false));
        EXPECT_TRUE(Iperf(*engineNs, *peer.ns, inner, false, true));
        EXPECT_TRUE(Iperf(*engineNs, *peer.ns, inner, true, false));
        EXPECT_TRUE(Iperf(*engineNs, *peer.ns, inner, true, true));
    }
    for (const char* inner : {kEngineInner4, kEngineInner6}) {
        SCOPED_TRACE(std::string("towards the engine, inner ") + inner);
        EXPECT_TRUE(Ok(*peer.ns, ping(inner)));
        EXPECT_TRUE(Flood(*peer.ns, inner));
    }

    // Each side sees the other at the outer address of this family.
    const json p = peerStats(peer.keys.publicKey);
    EXPECT_EQ(p["endpoint"], peerOuter + ":" + std::to_string(kPeerPort));
    EXPECT_EQ(p["has_session"], true);
    EXPECT_EQ(stats()["transport_up"], true);
    auto seen = peer.entry(engineKeys.publicKey);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->endpoint, engineOuter + ":" + std::to_string(kEnginePort));
    EXPECT_GT(seen->rxBytes, 1000000u);
}

INSTANTIATE_TEST_SUITE_P(Outer, Interop, ::testing::Values(OuterCase{"Ipv4", false}, OuterCase{"Ipv6", true}),
                         [](const auto& test) { return std::string(test.param.name); });

struct MtuCase {
    const char* name;
    int mtu;
};
void PrintTo(const MtuCase& c, std::ostream* os) {
    *os << c.name << " " << c.mtu;
}

class Mtu : public Suite, public ::testing::WithParamInterface<MtuCase> {};

// The device MTU at the ends of the range the engine accepts, on both sides of the tunnel: a packet of
// exactly the MTU passes both ways (over an outer link of 1500 the largest ones travel fragmented), one byte
// more is refused before it reaches the tunnel.
TEST_P(Mtu, PacketsOfExactlyTheMtuPassBothWays) {
    if (skipped) return;
    const int mtu = GetParam().mtu;
    direct();
    startPeer(std::nullopt, mtu);
    EngineConfig config = configFor(std::string(kPeerOuter4) + ":" + std::to_string(kPeerPort));
    config.mtu = mtu;
    startEngine(config, mtu);

    struct Inner {
        const char* towardsPeer;
        const char* towardsEngine;
        int headers;  // IP and ICMP headers of an echo request
    };
    std::vector<Inner> inners{{kPeerInner4, kEngineInner4, 28}};
    if (mtu >= 1280) inners.push_back({kPeerInner6, kEngineInner6, 48});
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4, {"-s", "16"})));
    for (const Inner& in : inners) {
        const std::string fits = std::to_string(mtu - in.headers);
        const std::string over = std::to_string(mtu - in.headers + 1);
        for (const char* size : {"16", fits.c_str()}) {
            SCOPED_TRACE(std::string(in.towardsPeer) + " payload " + size);
            EXPECT_TRUE(Ok(*engineNs, ping(in.towardsPeer, {"-s", size, "-M", "do"})));
            EXPECT_TRUE(Ok(*peer.ns, ping(in.towardsEngine, {"-s", size, "-M", "do"})));
        }
        // In between: every padding length from 0 to 15 bytes.
        for (int back = 1; back < 16; ++back) {
            const std::string size = std::to_string(mtu - in.headers - back);
            EXPECT_TRUE(Ok(*engineNs, ping(in.towardsPeer, {"-s", size, "-M", "do"}))) << "payload " << size;
        }
        EXPECT_TRUE(Fails(*engineNs, ping(in.towardsPeer, {"-s", over, "-M", "do"})));
    }
    EXPECT_EQ(stats()["transport_up"], true);
}

INSTANTIATE_TEST_SUITE_P(Range, Mtu, ::testing::Values(MtuCase{"Smallest", 68}, MtuCase{"Largest", 4064}),
                         [](const auto& test) { return std::string(test.param.name); });

class RouteMtu : public Suite {};

// A route with an MTU below the device's: the kernel hands the TUN device packets of at most the route MTU,
// and the padding the engine adds must not make their datagrams larger than that MTU allows. The router's
// link towards the peer carries exactly a route-MTU packet with its tunnel overhead.
TEST_F(RouteMtu, PaddingStaysWithinARouteMtuBelowTheDeviceMtu) {
    if (skipped) return;
    constexpr int kRouteMtu = 1280;
    constexpr int kOuter4 = 20 + 8 + 32;  // IPv4, UDP, WireGuard data header and tag
    routed(false);
    routerNs->runChecked(
        {"ip", "link", "set", veths[1]->nameA(), "mtu", std::to_string(kRouteMtu + kOuter4)});
    peer.ns->runChecked({"ip", "link", "set", veths[1]->nameB(), "mtu", std::to_string(kRouteMtu + kOuter4)});
    nftSuiteTable(*routerNs);
    nftCount(*routerNs, "pre", "oversized",
             "iifname " + veths[0]->nameB() + " meta length > " + std::to_string(kRouteMtu + kOuter4));
    nftCount(*routerNs, "pre", "fromengine",
             "iifname " + veths[0]->nameB() + " udp dport " + std::to_string(kPeerPort));
    nftCount(*routerNs, "out", "toobig", "icmp type destination-unreachable");
    startPeer();
    startEngine(configFor(std::string(kPeerBehindRouter4) + ":" + std::to_string(kPeerPort)), 1420);
    engineNs->runChecked({"ip", "route", "add", std::string(kPeerInner4) + "/32", "dev", tun(), "mtu",
                          std::to_string(kRouteMtu)});

    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));
    for (int payload = kRouteMtu - 28 - 20; payload <= kRouteMtu - 28; ++payload) {
        EXPECT_TRUE(Ok(*engineNs, ping(kPeerInner4, {"-s", std::to_string(payload), "-M", "do"})))
            << "payload " << payload;
    }
    EXPECT_TRUE(Fails(*engineNs, ping(kPeerInner4, {"-s", std::to_string(kRouteMtu - 28 + 1), "-M", "do"})));
    EXPECT_GT(nftPackets(*routerNs, "fromengine"), 20u);
    EXPECT_EQ(nftPackets(*routerNs, "oversized"), 0u);
    EXPECT_EQ(nftPackets(*routerNs, "toobig"), 0u);
}

}  // namespace
}  // namespace tulvo::testsupport::suite
