// The network-namespace suite: an engine (through tulvo-engine-host and its C interface) in one namespace,
// wireguard-go peers in others, optionally a router between them. Each step is a command that must succeed or
// must fail, or a condition polled under a generous deadline.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine_host/engine_host.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"

namespace tulvo::testsupport::suite {

using namespace std::chrono_literals;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
using Argv = std::vector<std::string>;

// ---- steps ----

// The command must exit with 0.
::testing::AssertionResult Ok(const NetNamespace& ns, const Argv& argv);
// The command must exit with anything but 0.
::testing::AssertionResult Fails(const NetNamespace& ns, const Argv& argv);
// The command must exit with 0 within `timeout`, retried until then.
::testing::AssertionResult Eventually(const NetNamespace& ns, const Argv& argv,
                                      std::chrono::milliseconds timeout = 30s);
// The condition must hold within `timeout`; `what` names it in the failure.
::testing::AssertionResult EventuallyTrue(const std::string& what, std::chrono::milliseconds timeout,
                                          const std::function<bool()>& condition,
                                          std::chrono::milliseconds interval = 100ms);

// One echo request with a one-second wait; `extra` goes before the address (e.g. {"-s", "1252", "-M", "do"}).
Argv ping(const std::string& address, const Argv& extra = {});
// A flood of `count` echo requests; at most 1% of them may go unanswered.
::testing::AssertionResult Flood(const NetNamespace& ns, const std::string& address, int count = 500);
// iperf3 for two seconds from `ns` against a server of its own at `address` in `serverNs`: TCP or UDP,
// forward or reversed (-R). Some data must arrive; UDP may lose at most 10%.
::testing::AssertionResult Iperf(const NetNamespace& ns, const NetNamespace& serverNs,
                                 const std::string& address, bool udp, bool reverse);

// ---- nftables ----

// Runs one nft command (the whole command as one argument) in `ns`; throws on failure.
void nft(const NetNamespace& ns, const std::string& command);
// Creates table `inet suite` with a filter chain `pre` (prerouting, before conntrack) and `out` (output).
void nftSuiteTable(const NetNamespace& ns);
// Adds a named counter and a rule in `chain` of table `inet suite` that counts what `match` selects.
void nftCount(const NetNamespace& ns, const std::string& chain, const std::string& counter,
              const std::string& match);
std::uint64_t nftPackets(const NetNamespace& ns, const std::string& counter);
void nftReset(const NetNamespace& ns, const std::string& counter);

// ---- raw datagrams ----

// Records the IP packets (IPv4 or IPv6, from the network header on) carrying UDP to `port` that pass through
// the interface `ifname` of `ns`, outgoing only, until stopped.
class Capture {
  public:
    Capture(const NetNamespace& ns, const std::string& ifname, std::uint16_t port);
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture();
    std::vector<Bytes> stop();
    size_t count();

  private:
    void loop();
    int fd_ = -1;
    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> packets_;
    std::thread thread_;
};

// Sends each IP packet unchanged (source address and port included) through a raw socket in `ns`.
void sendRawIp(const NetNamespace& ns, const std::vector<Bytes>& packets);
// Sends each payload as one UDP datagram from an ephemeral port in `ns` to address:port, paced so that the
// receiver's socket buffer does not overflow.
void sendUdp(const NetNamespace& ns, const std::string& address, std::uint16_t port,
             const std::vector<Bytes>& payloads);
// The UDP payload of a captured IP packet.
Bytes udpPayload(const Bytes& ipPacket);
// `count` datagrams that no peer sent: random bytes of every length, random messages of each WireGuard type
// and size, and the given genuine datagrams truncated, extended or with bits flipped. Deterministic for a
// seed.
std::vector<Bytes> garbage(size_t count, const std::vector<Bytes>& genuine, unsigned seed);

// ---- processes ----

// Resident memory of a process in KiB.
std::uint64_t residentKiB(pid_t pid);
// A counter of /proc/net/snmp in `ns` (e.g. "Udp", "RcvbufErrors").
std::uint64_t snmpCounter(const NetNamespace& ns, const std::string& group, const std::string& name);

// ---- addresses of the suite (all inside its own namespaces) ----

inline constexpr const char* kEngineOuter4 = "10.101.0.1";
inline constexpr const char* kPeerOuter4 = "10.101.0.2";  // direct topology; 10.102.0.2 behind the router
inline constexpr const char* kEngineOuter6 = "fd00:101::1";
inline constexpr const char* kPeerOuter6 = "fd00:101::2";
inline constexpr const char* kRouterToEngine4 = "10.101.0.254";
inline constexpr const char* kRouterToPeer4 = "10.102.0.254";
inline constexpr const char* kPeerBehindRouter4 = "10.102.0.2";
inline constexpr const char* kEngineInner4 = "10.201.0.1";
inline constexpr const char* kPeerInner4 = "10.201.0.2";
inline constexpr const char* kEngineInner6 = "fd00:201::1";
inline constexpr const char* kPeerInner6 = "fd00:201::2";
inline constexpr std::uint16_t kPeerPort = 51820;
inline constexpr std::uint16_t kEnginePort = 51821;

// One peer entry of the engine's configuration document.
struct EnginePeer {
    std::string publicKey;
    std::optional<std::string> endpoint;
    std::vector<std::string> allowedIps;
    std::optional<int> keepalive;
    json toJson() const;
};

// The engine's configuration document.
struct EngineConfig {
    std::string privateKey;
    int listenPort = kEnginePort;
    int mtu = 1420;
    std::optional<std::uint32_t> bindInterfaceIndex;
    std::vector<EnginePeer> peers;
    std::string dump() const;
};

// A wireguard-go peer in its own namespace, with both tunnel addresses.
struct Peer {
    std::unique_ptr<NetNamespace> ns;
    WgKeyPair keys = wgGenerateKeyPair();
    std::unique_ptr<WireguardGoPeer> wg;
    // `wg show dump` of this peer's entry for `publicKey`.
    std::optional<WgPeerDump> entry(const std::string& publicKey) const { return wg->peer(publicKey); }
};

// The topologies and the engine host. Everything is removed in reverse order when the test ends, also when
// it fails; names carry the test process's pid.
class Suite : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // engine <-veth-> peer, IPv4 and IPv6 on both ends.
    void direct();
    // engine <-veth-> router <-veth-> peer, IPv4 and IPv6, forwarding on; the router masquerades when `nat`.
    void routed(bool nat);
    // wireguard-go in the peer namespace with the tunnel addresses (both families, `mtu`), knowing the
    // engine's key with the engine's tunnel addresses as allowed IPs; `endpoint` tells it where the engine
    // is.
    void startPeer(const std::optional<std::string>& endpointOfEngine = std::nullopt, int mtu = 1420);
    // tulvo-engine-host in the engine namespace: its TUN device gets the tunnel addresses, `tunMtu`, link up;
    // then tulvo_start with `config`.
    void startEngine(const EngineConfig& config, int tunMtu = 1420);
    // The document with the engine's key and one peer: the wireguard-go peer at `endpoint`.
    EngineConfig configFor(const std::optional<std::string>& endpoint) const;
    EnginePeer peerEntry(const std::optional<std::string>& endpoint) const;

    json stats();
    json peerStats(const std::string& publicKey);
    std::string tun() const { return host->tunName(); }
    // A reason the suite cannot run here, for GTEST_SKIP.
    static std::optional<std::string> unavailable();

    std::unique_ptr<NetNamespace> engineNs;
    std::unique_ptr<NetNamespace> routerNs;
    Peer peer;
    std::vector<std::unique_ptr<VethPair>> veths;  // [0] touches the engine
    WgKeyPair engineKeys = wgGenerateKeyPair();
    std::unique_ptr<EngineHost> host;
    std::vector<std::unique_ptr<ChildProcess>> children;
    bool skipped = false;
};

}  // namespace tulvo::testsupport::suite
