// Where real networks break things: roaming, cryptokey routing, a key change, a restarted peer, a NAT,
// garbage and replayed datagrams, a routing loop, and the UDP socket's interface and the TUN device going
// away.
#include <sys/wait.h>

#include "suite.hpp"

namespace tulvo::testsupport::suite {
namespace {

std::string endpoint(const std::string& address, int port) {
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
           std::to_string(port);
}

const std::string kPeerAt = endpoint(kPeerOuter4, kPeerPort);

std::string linkIndex(const NetNamespace& ns, const std::string& dev) {
    std::string out = ns.runChecked({"cat", "/sys/class/net/" + dev + "/ifindex"});
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// ---- roaming ----

class Roaming : public Suite {};

TEST_F(Roaming, EachSideLearnsTheOthersNewEndpointFromItsNextPacket) {
    if (skipped) return;
    direct();
    startPeer();
    EngineConfig config = configFor(kPeerAt);
    startEngine(config);
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));
    auto engineSeenAt = [&] {
        auto e = peer.entry(engineKeys.publicKey);
        return e ? e->endpoint : std::string();
    };
    EXPECT_EQ(engineSeenAt(), endpoint(kEngineOuter4, kEnginePort));

    // The engine's address changes under its socket; its next packet tells the peer.
    const std::string vethE = veths[0]->nameA(), vethP = veths[0]->nameB();
    ASSERT_TRUE(Ok(*engineNs, {"ip", "addr", "del", std::string(kEngineOuter4) + "/24", "dev", vethE}));
    ASSERT_TRUE(Ok(*engineNs, {"ip", "addr", "add", "10.101.0.3/24", "dev", vethE}));
    EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 10s));
    EXPECT_EQ(engineSeenAt(), endpoint("10.101.0.3", kEnginePort));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));

    // Its listen port changes.
    config.listenPort = 40001;
    std::string text;
    ASSERT_EQ(host->reconfigure(config.dump(), &text), 0) << text;
    EXPECT_EQ(stats()["listen_port"], 40001);
    EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 10s));
    EXPECT_EQ(engineSeenAt(), endpoint("10.101.0.3", 40001));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));

    // The peer moves to another address and port: until it speaks, the engine sends into the void.
    ASSERT_TRUE(Ok(*peer.ns, {"ip", "addr", "del", std::string(kPeerOuter4) + "/24", "dev", vethP}));
    ASSERT_TRUE(Ok(*peer.ns, {"ip", "addr", "add", "10.101.0.4/24", "dev", vethP}));
    ASSERT_TRUE(peer.wg->wg({"set", peer.wg->interfaceName(), "listen-port", "51830"}).ok());
    EXPECT_TRUE(Fails(*engineNs, ping(kPeerInner4)));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));
    EXPECT_EQ(peerStats(peer.keys.publicKey)["endpoint"], endpoint("10.101.0.4", 51830));
    EXPECT_TRUE(Ok(*engineNs, ping(kPeerInner4)));

    // The peer moves to the other address family; the engine's one dual-stack socket follows.
    ASSERT_TRUE(peer.wg
                    ->wg({"set", peer.wg->interfaceName(), "peer", engineKeys.publicKey, "endpoint",
                          endpoint(kEngineOuter6, 40001)})
                    .ok());
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner6)));
    EXPECT_EQ(peerStats(peer.keys.publicKey)["endpoint"], endpoint(kPeerOuter6, 51830));
    EXPECT_TRUE(Ok(*engineNs, ping(kPeerInner4)));
    EXPECT_EQ(engineSeenAt(), endpoint(kEngineOuter6, 40001));
}

// ---- cryptokey routing ----

class CryptokeyRouting : public Suite {
  protected:
    void TearDown() override {
        second.wg.reset();
        secondVeth.reset();
        second.ns.reset();
        Suite::TearDown();
    }
    Peer second;
    std::unique_ptr<VethPair> secondVeth;
};

// Peer A owns 10.201.0.0/24, peer B the more specific 10.201.0.128/25. A packet from A whose inner source is
// B's, or nobody's, must not reach the TUN device; traffic for B's range goes to B.
TEST_F(CryptokeyRouting, SourcesAreCheckedAndTheMoreSpecificPeerWins) {
    if (skipped) return;
    direct();
    startPeer();
    second.ns = std::make_unique<NetNamespace>("tsq");
    secondVeth = std::make_unique<VethPair>(*engineNs, "10.103.0.1/24", *second.ns, "10.103.0.2/24");
    second.wg =
        std::make_unique<WireguardGoPeer>(*second.ns, second.keys.privateKey, kPeerPort, "10.201.0.130/24");
    second.wg->setPeer(engineKeys.publicKey, {"allowed-ips", std::string(kEngineInner4) + "/32"});

    EngineConfig config = configFor(kPeerAt);
    config.peers[0].allowedIps = {"10.201.0.0/24"};
    config.peers.push_back(
        EnginePeer{second.keys.publicKey, endpoint("10.103.0.2", kPeerPort), {"10.201.0.128/25"}, {}});
    startEngine(config);
    nftSuiteTable(*engineNs);
    nftCount(*engineNs, "pre", "genuine", "iifname " + tun() + " ip saddr " + kPeerInner4);
    nftCount(*engineNs, "pre", "borrowed", "iifname " + tun() + " ip saddr 10.201.0.140");
    nftCount(*engineNs, "pre", "outside", "iifname " + tun() + " ip saddr 10.99.0.9");
    nftCount(*engineNs, "pre", "fromsecond", "iifname " + tun() + " ip saddr 10.201.0.130");

    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));
    ASSERT_TRUE(Eventually(*engineNs, ping("10.201.0.130")));  // inside A's /24, but B's /25 is more specific
    auto engineAtSecond = second.wg->peer(engineKeys.publicKey);
    ASSERT_TRUE(engineAtSecond);
    EXPECT_GT(engineAtSecond->rxBytes, 0u);
    EXPECT_TRUE(Ok(*second.ns, ping(kEngineInner4)));

    // A sends with sources it does not own.
    const std::string dev = peer.wg->interfaceName();
    ASSERT_TRUE(Ok(*peer.ns, {"ip", "addr", "add", "10.201.0.140/32", "dev", dev}));
    ASSERT_TRUE(Ok(*peer.ns, {"ip", "addr", "add", "10.99.0.9/32", "dev", dev}));
    const std::uint64_t rxBefore = peerStats(peer.keys.publicKey)["rx_bytes"].get<std::uint64_t>();
    for (const char* source : {"10.201.0.140", "10.99.0.9"}) {
        EXPECT_TRUE(
            Fails(*peer.ns, {"ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", "-I", source, kEngineInner4}));
    }
    // The datagrams did arrive and were decrypted; only the source check stopped them.
    EXPECT_GT(peerStats(peer.keys.publicKey)["rx_bytes"].get<std::uint64_t>(), rxBefore);
    EXPECT_EQ(nftPackets(*engineNs, "borrowed"), 0u);
    EXPECT_EQ(nftPackets(*engineNs, "outside"), 0u);
    EXPECT_GT(nftPackets(*engineNs, "genuine"), 0u);
    EXPECT_GT(nftPackets(*engineNs, "fromsecond"), 0u);
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));

    // Without B's entry, its range falls back to A.
    config.peers.pop_back();
    std::string text;
    ASSERT_EQ(host->reconfigure(config.dump(), &text), 0) << text;
    EXPECT_TRUE(
        Eventually(*peer.ns, {"ping", "-n", "-c", "1", "-W", "1", "-I", "10.201.0.140", kEngineInner4}, 10s));
    EXPECT_GT(nftPackets(*engineNs, "borrowed"), 0u);
}

// ---- a new private key ----

class KeyChange : public Suite {};

TEST_F(KeyChange, ANewPrivateKeyHandshakesAtOnce) {
    if (skipped) return;
    direct();
    startPeer();
    EngineConfig config = configFor(kPeerAt);
    startEngine(config);
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));

    const WgKeyPair next = wgGenerateKeyPair();
    peer.wg->removePeer(engineKeys.publicKey);
    peer.wg->setPeer(next.publicKey,
                     {"allowed-ips", std::string(kEngineInner4) + "/32," + kEngineInner6 + "/128"});
    EXPECT_TRUE(Fails(*engineNs, ping(kPeerInner4)));  // the peer no longer knows the old key

    config.privateKey = next.privateKey;
    std::string text;
    ASSERT_EQ(host->reconfigure(config.dump(), &text), 0) << text;
    // No packet is sent meanwhile: the handshake comes from the reconfiguration itself.
    EXPECT_TRUE(EventuallyTrue("a handshake under the new key", 10s, [&] {
        auto e = peer.entry(next.publicKey);
        return e && e->latestHandshake > 0;
    }));
    EXPECT_TRUE(Ok(*engineNs, ping(kPeerInner4)));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner6)));
    EXPECT_EQ(peerStats(peer.keys.publicKey)["has_session"], true);
}

// ---- a restarted peer ----

class PeerRestart : public Suite, public ::testing::WithParamInterface<bool> {};

// wireguard-go restarts with the same keys and port but no sessions; the engine is not touched. When the peer
// does not know where the engine is, the engine must notice its packets go unanswered and handshake anew;
// when it does, its fresh handshake must be accepted.
TEST_P(PeerRestart, TrafficResumesWithoutTouchingTheEngine) {
    if (skipped) return;
    const bool peerKnowsEngine = GetParam();
    const std::optional<std::string> engineAt =
        peerKnowsEngine ? std::optional(endpoint(kEngineOuter4, kEnginePort)) : std::nullopt;
    direct();
    startPeer(engineAt);
    startEngine(configFor(kPeerAt));
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));
    ASSERT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));

    peer.wg->restart();
    const std::string dev = peer.wg->interfaceName();
    ASSERT_TRUE(Ok(*peer.ns, {"ip", "addr", "add", std::string(kPeerInner6) + "/64", "dev", dev, "nodad"}));
    Argv args{"allowed-ips", std::string(kEngineInner4) + "/32," + kEngineInner6 + "/128"};
    if (engineAt) args.insert(args.end(), {"endpoint", *engineAt});
    peer.wg->setPeer(engineKeys.publicKey, args);
    if (peerKnowsEngine) {
        EXPECT_TRUE(Eventually(*peer.ns, ping(kEngineInner4), 30s));
        EXPECT_TRUE(Ok(*engineNs, ping(kPeerInner6)));
    } else {
        EXPECT_TRUE(Fails(*peer.ns, ping(kEngineInner4)));  // it has no session and no endpoint
        EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 60s));
        EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner6)));
    }
    const json p = peerStats(peer.keys.publicKey);
    EXPECT_EQ(p["has_session"], true);
    EXPECT_LE(p["last_handshake_age_secs"].get<int>(), 60);
}

INSTANTIATE_TEST_SUITE_P(Peer, PeerRestart, ::testing::Values(false, true), [](const auto& test) {
    return std::string(test.param ? "KnowsTheEngine" : "ForgetsTheEngine");
});

// ---- NAT ----

class Nat : public Suite {};

// The router masquerades and forgets an idle UDP mapping after 5 seconds. With persistent keepalive the
// mapping lives on, so the peer, which only knows the router's address, can still reach the engine; without
// it the mapping goes and so does the way in.
TEST_F(Nat, PersistentKeepaliveKeepsTheMapping) {
    if (skipped) return;
    routed(true);
    routerNs->runChecked({"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=5"});
    routerNs->runChecked({"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout_stream=5"});
    nftSuiteTable(*routerNs);
    nftCount(*routerNs, "pre", "keepalives", "iifname " + veths[0]->nameB() + " udp length 40");
    startPeer();
    EngineConfig config = configFor(endpoint(kPeerBehindRouter4, kPeerPort));
    config.peers[0].keepalive = 2;
    startEngine(config);
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));
    auto seen = peer.entry(engineKeys.publicKey);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->endpoint.rfind(std::string(kRouterToPeer4) + ":", 0), 0u) << seen->endpoint;

    nftReset(*routerNs, "keepalives");
    ASSERT_TRUE(EventuallyTrue("four keepalives through the router, well past its UDP timeout", 30s,
                               [&] { return nftPackets(*routerNs, "keepalives") >= 4; }));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));

    config.peers[0].keepalive.reset();
    std::string text;
    ASSERT_EQ(host->reconfigure(config.dump(), &text), 0) << text;
    const std::string count = "/proc/sys/net/netfilter/nf_conntrack_count";
    ASSERT_TRUE(EventuallyTrue(
        "the router forgets the idle mapping", 90s,
        [&] {
            return routerNs->run({"cat", count}).output.rfind("0", 0) == 0;
        },
        500ms));
    EXPECT_TRUE(Fails(*peer.ns, ping(kEngineInner4)));

    // The engine speaking again opens a new mapping, and the peer follows it.
    EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 20s));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));
}

// ---- garbage and replays ----

class Garbage : public Suite {
  protected:
    void TearDown() override {
        attackerVeth.reset();
        attacker.reset();
        Suite::TearDown();
    }
    std::unique_ptr<NetNamespace> attacker;
    std::unique_ptr<VethPair> attackerVeth;
};

// Thousands of datagrams no peer sent (from a third namespace), and genuine datagrams of the peer replayed:
// exactly from the peer's address and port, and from elsewhere. Nothing may reach the TUN device, nothing may
// move the peer's endpoint or start a session, the tunnel keeps working and memory stays flat.
TEST_F(Garbage, NothingReachesTheTunAndTheTunnelKeepsWorking) {
    if (skipped) return;
    direct();
    attacker = std::make_unique<NetNamespace>("tsx");
    attackerVeth = std::make_unique<VethPair>(*engineNs, "10.104.0.1/24", *attacker, "10.104.0.2/24");
    startPeer(endpoint(kEngineOuter4, kEnginePort));
    startEngine(configFor(std::nullopt));  // the engine learns where the peer is from its handshake
    constexpr int kSentinelLength = 361;   // IPv4 length of the echo request that marks the end of a round
    nftSuiteTable(*engineNs);
    nftCount(*engineNs, "pre", "tun",
             "iifname " + tun() + " meta length != " + std::to_string(kSentinelLength));
    nftCount(*engineNs, "out", "responses", "udp sport " + std::to_string(kEnginePort) + " @th,64,8 2");
    nftCount(*engineNs, "out", "toattacker",
             "ip daddr 10.104.0.2 udp sport " + std::to_string(kEnginePort) + " @th,64,8 != 3");

    // The peer starts the session and sends a flood; its datagrams are recorded on the way out.
    Capture capture(*peer.ns, veths[0]->nameB(), kEnginePort);
    ASSERT_TRUE(Eventually(*peer.ns, ping(kEngineInner4)));
    ASSERT_TRUE(Flood(*peer.ns, kEngineInner4, 300));
    std::vector<Bytes> recorded = capture.stop();
    ASSERT_GE(recorded.size(), 300u);
    for (Bytes& p : recorded) p[26] = p[27] = 0;  // no UDP checksum (the capture saw it before offload)
    std::vector<Bytes> payloads;
    size_t initiations = 0;
    for (const Bytes& p : recorded) {
        payloads.push_back(udpPayload(p));
        initiations += payloads.back()[0] == 1;
    }
    ASSERT_GE(initiations, 1u);

    const pid_t pid = host->pid();
    const std::uint64_t dropsBefore = snmpCounter(*engineNs, "Udp", "RcvbufErrors");
    const std::string sentinelSize = std::to_string(kSentinelLength - 28);
    size_t sent = 0;
    std::uint64_t memory = 0;
    for (unsigned round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        nftReset(*engineNs, "tun");
        nftReset(*engineNs, "responses");
        const std::uint64_t rxBefore = peerStats(peer.keys.publicKey)["rx_bytes"].get<std::uint64_t>();
        const std::vector<Bytes> junk = garbage(3000, payloads, 1000 + round);
        sendUdp(*attacker, "10.104.0.1", kEnginePort, junk);
        sendRawIp(*peer.ns, recorded);  // replayed from the peer's own address and port
        sendUdp(*attacker, "10.104.0.1", kEnginePort, payloads);  // and from elsewhere
        sent += junk.size() + 2 * recorded.size();
        // An answer to this echo request means the engine has worked through everything queued before it.
        ASSERT_TRUE(Ok(*peer.ns, ping(kEngineInner4, {"-s", sentinelSize, "-W", "10"})));
        EXPECT_EQ(nftPackets(*engineNs, "tun"), 0u);
        EXPECT_EQ(nftPackets(*engineNs, "responses"), 0u);
        EXPECT_EQ(nftPackets(*engineNs, "toattacker"), 0u);
        const json p = peerStats(peer.keys.publicKey);
        EXPECT_EQ(p["endpoint"], kPeerAt);
        EXPECT_LT(p["rx_bytes"].get<std::uint64_t>() - rxBefore, 4096u) << "replayed data was counted";
        const std::uint64_t now = residentKiB(pid);
        if (round == 1) {
            EXPECT_LE(now, memory + 1024) << "resident memory grew from " << memory << " KiB";
        }
        memory = now;
    }
    // The datagrams reached the engine's socket rather than overflowing its buffer.
    EXPECT_LT(snmpCounter(*engineNs, "Udp", "RcvbufErrors") - dropsBefore, sent / 10);

    EXPECT_TRUE(Ok(*engineNs, ping(kPeerInner4)));
    EXPECT_TRUE(Flood(*peer.ns, kEngineInner4, 200));
    EXPECT_EQ(stats()["transport_up"], true);
}

// ---- a routing loop ----

class RoutingLoop : public Suite {};

// The route to the peer's endpoint points into the tunnel, whose allowed IPs cover everything: every datagram
// the engine sends comes back to it as a packet to encrypt. The engine must stay responsive and recover when
// the route goes.
TEST_F(RoutingLoop, TheEngineNeitherHangsNorCrashes) {
    if (skipped) return;
    direct();
    startPeer();
    EngineConfig config = configFor(kPeerAt);
    config.peers[0].allowedIps = {"0.0.0.0/0", "::/0"};
    startEngine(config);
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));
    nftSuiteTable(*engineNs);
    nftCount(*engineNs, "out", "looped", "oifname " + tun() + " udp dport " + std::to_string(kPeerPort));
    const std::uint64_t memoryBefore = residentKiB(host->pid());

    ASSERT_TRUE(Ok(*engineNs, {"ip", "route", "add", std::string(kPeerOuter4) + "/32", "dev", tun()}));
    EXPECT_TRUE(Fails(*engineNs, ping(kPeerInner4)));
    ASSERT_TRUE(EventuallyTrue("the engine's own datagrams come back through the TUN device", 20s,
                               [&] { return nftPackets(*engineNs, "looped") > 0; }));
    for (int i = 0; i < 5; ++i) {
        EXPECT_NO_THROW(stats());
        EXPECT_TRUE(Fails(*engineNs, ping(kPeerInner4)));
    }
    EXPECT_LT(residentKiB(host->pid()), memoryBefore + 64 * 1024);

    ASSERT_TRUE(Ok(*engineNs, {"ip", "route", "del", std::string(kPeerOuter4) + "/32", "dev", tun()}));
    EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 40s));
    // Datagrams still circling when the route went reach the peer wrapped in the tunnel, from the engine's
    // inner address, and are authentic: the peer may follow them there until the engine's next packet.
    EXPECT_TRUE(EventuallyTrue("the peer sees the engine at its outer address again", 30s, [&] {
        auto e = peer.entry(engineKeys.publicKey);
        return Ok(*engineNs, ping(kPeerInner4)) && e && e->endpoint == endpoint(kEngineOuter4, kEnginePort);
    }));
    EXPECT_TRUE(Eventually(*peer.ns, ping(kEngineInner4), 30s));
    EXPECT_EQ(stats()["transport_up"], true);
    EXPECT_LT(host->stop(), 10s);
}

// ---- the UDP socket's interface and the TUN device ----

class LinkFaults : public Suite {};

// Not pinned: the link going down stops the traffic, coming up restores it, without a call into the engine.
TEST_F(LinkFaults, InterfaceDownAndUpUnpinned) {
    if (skipped) return;
    direct();
    startPeer();
    startEngine(configFor(kPeerAt));
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));
    ASSERT_TRUE(Ok(*engineNs, {"ip", "link", "set", veths[0]->nameA(), "down"}));
    EXPECT_TRUE(Fails(*engineNs, ping(kPeerInner4)));
    EXPECT_EQ(stats()["tun_closed"], false);
    ASSERT_TRUE(Ok(*engineNs, {"ip", "link", "set", veths[0]->nameA(), "up"}));
    EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 30s));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));
    EXPECT_EQ(stats()["transport_up"], true);
}

// Pinned to its interface: down and up with a rebind between (what the provider does on a path change) keeps
// working; the interface gone makes the rebind fail and the transport report down, and when an interface with
// that index comes back the supervisor restores the transport on its own.
TEST_F(LinkFaults, PinnedInterfaceGoneAndBack) {
    if (skipped) return;
    direct();
    startPeer();
    const std::string vethE = veths[0]->nameA(), vethP = veths[0]->nameB();
    const std::string index = linkIndex(*engineNs, vethE);
    EngineConfig config = configFor(kPeerAt);
    config.bindInterfaceIndex = static_cast<std::uint32_t>(std::stoul(index));
    startEngine(config);
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));

    ASSERT_TRUE(Ok(*engineNs, {"ip", "link", "set", vethE, "down"}));
    EXPECT_EQ(host->rebind(), 0);
    EXPECT_TRUE(Fails(*engineNs, ping(kPeerInner4)));
    ASSERT_TRUE(Ok(*engineNs, {"ip", "link", "set", vethE, "up"}));
    EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 30s));

    ASSERT_TRUE(Ok(*engineNs, {"ip", "link", "del", vethE}));
    EXPECT_EQ(host->rebind(), -1);
    EXPECT_EQ(stats()["transport_up"], false);
    EXPECT_TRUE(host->waitForLog("failed to rebind", 5s));
    EXPECT_TRUE(host->waitForLog("no UDP transport (listen port " + std::to_string(kEnginePort) + ")", 15s));
    EXPECT_TRUE(Fails(*engineNs, ping(kPeerInner4)));

    ASSERT_TRUE(Ok(*engineNs, {"ip", "link", "add", vethE, "index", index, "type", "veth", "peer", "name",
                               vethP, "netns", peer.ns->name()}));
    ASSERT_TRUE(Ok(*engineNs, {"ip", "addr", "add", std::string(kEngineOuter4) + "/24", "dev", vethE}));
    ASSERT_TRUE(Ok(*peer.ns, {"ip", "addr", "add", std::string(kPeerOuter4) + "/24", "dev", vethP}));
    ASSERT_TRUE(Ok(*engineNs, {"ip", "link", "set", vethE, "up"}));
    ASSERT_TRUE(Ok(*peer.ns, {"ip", "link", "set", vethP, "up"}));
    EXPECT_TRUE(EventuallyTrue("the supervisor restores the transport", 30s,
                               [&] { return stats()["transport_up"] == true; }));
    EXPECT_TRUE(host->waitForLog("UDP transport restored", 5s));
    EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 30s));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));
}

// The TUN device deleted: the engine reports it, keeps answering, stops within its bounds and leaves nothing
// behind: a new engine on a new device binds the same fixed port and carries traffic again.
TEST_F(LinkFaults, TunDeletedThenANewEngineOnTheSamePort) {
    if (skipped) return;
    direct();
    startPeer();
    const EngineConfig config = configFor(kPeerAt);
    startEngine(config);
    ASSERT_TRUE(Eventually(*engineNs, ping(kPeerInner4)));

    host->closeTunDescriptor();
    ASSERT_TRUE(Ok(*engineNs, {"ip", "link", "del", tun()}));
    EXPECT_TRUE(EventuallyTrue("tun_closed", 10s, [&] { return stats()["tun_closed"] == true; }));
    EXPECT_TRUE(host->waitForLog("the tunnel interface is gone", 5s));
    EXPECT_EQ(stats()["transport_up"], true);
    EXPECT_TRUE(Fails(*engineNs, ping(kPeerInner4)));
    EXPECT_LT(host->stop(), 10s);
    EXPECT_EQ(host->countLog("utun closed"), 1u);

    host.reset();
    startEngine(config);
    EXPECT_TRUE(Eventually(*engineNs, ping(kPeerInner4), 30s));
    EXPECT_TRUE(Ok(*peer.ns, ping(kEngineInner4)));
    EXPECT_EQ(stats()["tun_closed"], false);
}

}  // namespace
}  // namespace tulvo::testsupport::suite
