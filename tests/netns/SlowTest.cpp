// Steps that take minutes because the protocol's own timers do: nothing in wireguard-go or the engine is
// shortened for them.
#include <chrono>

#include "suite.hpp"

namespace tulvo::testsupport::suite {
namespace {

class PeerSilent : public Suite {};

// The peer stops answering for longer than a session lives (180 seconds) while the engine keeps having
// packets for it: the engine must stop sending on the expired session, keep retrying the handshake at its
// interval rather than flooding or giving up, and carry traffic again soon after the peer is back.
TEST_F(PeerSilent, PastTheSessionLifetimeAndBack) {
    if (skipped) return;
    direct();
    startPeer();
    startEngine(configFor(std::string(kPeerOuter4) + ":" + std::to_string(kPeerPort)));
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));

    nft(*peer.ns, "add table inet silence");
    nft(*peer.ns, "add chain inet silence pre { type filter hook prerouting priority -300; }");
    nft(*peer.ns, "add rule inet silence pre udp sport " + std::to_string(kEnginePort) + " drop");
    nftSuiteTable(*engineNs);
    const std::string toPeer = "udp dport " + std::to_string(kPeerPort);
    nftCount(*engineNs, "out", "data", toPeer + " @th,64,8 4");
    nftCount(*engineNs, "out", "initiations", toPeer + " @th,64,8 1");
    Argv traffic = engineNs->execPrefix();
    traffic.insert(traffic.end(), {"ping", "-n", "-i", "1", kPeerInner4});
    children.push_back(std::make_unique<ChildProcess>(traffic));

    auto age = [&]() -> long {
        const json a = peerStats(peer.keys.publicKey)["last_handshake_age_secs"];
        return a.is_number() ? a.get<long>() : -1;
    };
    ASSERT_TRUE(EventuallyTrue(
        "the session outlives its 180 s", 260s, [&] { return age() >= 182; }, 1s));
    const json p = peerStats(peer.keys.publicKey);
    EXPECT_EQ(p["has_session"], false);
    EXPECT_EQ(p["handshake_pending"], true);

    nftReset(*engineNs, "data");
    nftReset(*engineNs, "initiations");
    const auto since = std::chrono::steady_clock::now();
    EXPECT_TRUE(EventuallyTrue(
        "three handshake retries", 45s, [&] { return nftPackets(*engineNs, "initiations") >= 3; }, 200ms));
    // Retries come about every five seconds: three of them span at least two intervals.
    EXPECT_GE(std::chrono::steady_clock::now() - since, 9s);
    EXPECT_EQ(nftPackets(*engineNs, "data"), 0u) << "data sent on the expired session";

    nft(*peer.ns, "delete table inet silence");
    EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 30s));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));
    EXPECT_EQ(peerStats(peer.keys.publicKey)["has_session"], true);
    EXPECT_LT(age(), 30);
}

}  // namespace
}  // namespace tulvo::testsupport::suite
