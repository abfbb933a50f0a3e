// The engine through its C interface on a real TUN device in one network namespace, against wireguard-go in
// another, over a veth pair.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/engine_host/engine_host.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"

namespace tulvo::testsupport {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// 10.66.0.x is used inside the tunnel and 10.77.0.x on the veth pair that carries the encrypted
// datagrams, so a ping to a 10.66 address has to pass through both WireGuard ends.
constexpr const char* kEngineTunnelAddress = "10.66.0.1";
constexpr const char* kGoTunnelAddress = "10.66.0.2";
constexpr const char* kEngineVeth = "10.77.0.1";
constexpr const char* kGoVeth = "10.77.0.2";
constexpr int kGoPort = 51820;

// Gives each test its own pair of namespaces, a wireguard-go peer and a running engine. SetUp does
// not wait for a session, so the tests begin with expect_both_ways() before they look at session
// state or disturb anything.
class EngineNetns : public ::testing::Test {
  protected:
    std::unique_ptr<NetNamespace> engine_ns;
    std::unique_ptr<NetNamespace> go_ns;
    std::unique_ptr<VethPair> veth;
    WgKeyPair engine_keys;
    WgKeyPair go_keys;
    std::unique_ptr<WireguardGoPeer> go;
    std::unique_ptr<EngineHost> host;

    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running. TearDown still runs,
        // which is fine because resetting an empty unique_ptr does nothing.
        if (auto why = netnsUnavailable()) GTEST_SKIP() << *why;
        auto missing = missingPrograms({"wireguard-go", "wg", "ping", "ss", "ip"});
        if (!missing.empty()) GTEST_SKIP() << "missing " << missing.front();
        engine_ns = std::make_unique<NetNamespace>("ten");
        go_ns = std::make_unique<NetNamespace>("tgo");
        veth = std::make_unique<VethPair>(*engine_ns, std::string(kEngineVeth) + "/24", *go_ns,
                                          std::string(kGoVeth) + "/24");
        engine_keys = wgGenerateKeyPair();
        go_keys = wgGenerateKeyPair();
        go = std::make_unique<WireguardGoPeer>(*go_ns, go_keys.privateKey, kGoPort,
                                               std::string(kGoTunnelAddress) + "/24");
        // No endpoint is given for the engine: wireguard-go learns it from the engine's own
        // packets. The roaming checks in the tests build on this.
        go->setPeer(engine_keys.publicKey, {"allowed-ips", std::string(kEngineTunnelAddress) + "/32"});

        // The host creates the device, so it has to be running before the address and the link
        // state can be set, and both are set before the engine starts. Log level 3 lets through
        // the level 0 to 2 lines the tests look for.
        host = std::make_unique<EngineHost>(*engine_ns, uniqueName("utun"), 3);
        engine_ns->runChecked(
            {"ip", "addr", "add", std::string(kEngineTunnelAddress) + "/24", "dev", host->tunName()});
        engine_ns->runChecked({"ip", "link", "set", host->tunName(), "up"});
        std::string error;
        ASSERT_TRUE(host->start(config(0), &error)) << error;
    }

    void TearDown() override {
        // The two processes end before the veth pair and the namespaces they run in are taken
        // away.
        host.reset();
        go.reset();
        veth.reset();
        go_ns.reset();
        engine_ns.reset();
    }

    json peer_of_go() const {
        return {{"public_key", go_keys.publicKey},
                {"endpoint", std::string(kGoVeth) + ":" + std::to_string(kGoPort)},
                {"allowed_ips", {std::string(kGoTunnelAddress) + "/32"}}};
    }

    // Builds the whole configuration each time, so a peer left out of a reconfiguration is
    // removed. wireguard-go is put first: tests find it at peers[0] and the first extra peer at
    // peers[1]. With listen_port 0 the port is chosen at bind time and has to be read back with
    // engine_port(); bind_index 0 leaves the key out, so the socket is not pinned.
    std::string config(int listen_port, const std::vector<json>& extra_peers = {},
                       uint32_t bind_index = 0) const {
        json doc = {{"private_key", engine_keys.privateKey}, {"listen_port", listen_port}, {"mtu", 1420}};
        if (bind_index != 0) doc["bind_interface_index"] = bind_index;
        doc["peers"] = json::array({peer_of_go()});
        for (const json& p : extra_peers) doc["peers"].push_back(p);
        return doc.dump();
    }

    // A missing answer is recorded as a non-fatal failure and gives a null document, so use
    // host->stats() directly where no statistics are expected.
    json stats() {
        auto s = host->stats();
        EXPECT_TRUE(s.has_value());
        return s ? json::parse(*s) : json();
    }

    bool ping(const NetNamespace& ns, const char* address) {
        return ns.run({"ping", "-c", "1", "-W", "1", address}).ok();
    }
    bool eventually_pings(const NetNamespace& ns, const char* address) {
        return pollUntil(
            20s, [&] { return ping(ns, address); }, 100ms);
    }
    // The order matters: until the engine has sent something, wireguard-go has no endpoint for it
    // and could not start the second ping. After a change of address or port, the first ping is
    // also what tells wireguard-go the new one.
    void expect_both_ways() {
        EXPECT_TRUE(eventually_pings(*engine_ns, kGoTunnelAddress)) << "engine -> wireguard-go";
        EXPECT_TRUE(eventually_pings(*go_ns, kEngineTunnelAddress)) << "wireguard-go -> engine";
    }
    int engine_port() { return stats()["listen_port"].get<int>(); }
};

TEST_F(EngineNetns, PingsBothWaysWithStatistics) {
    // Counted without waiting, so this relies on the engine logging the line by the time start has
    // been answered.
    EXPECT_GE(host->countLog("2 tulvo_engine::utun: packet I/O on " + host->tunName()), 1u);
    expect_both_ways();
    json s = stats();
    ASSERT_EQ(s["peers"].size(), 1u);
    const json& p = s["peers"][0];
    EXPECT_EQ(p["public_key"], go_keys.publicKey);
    EXPECT_EQ(p["endpoint"], std::string(kGoVeth) + ":" + std::to_string(kGoPort));
    EXPECT_EQ(p["has_session"], true);
    ASSERT_TRUE(p["last_handshake_age_secs"].is_number());
    EXPECT_LE(p["last_handshake_age_secs"].get<int>(), 30);
    EXPECT_GT(p["rx_bytes"].get<uint64_t>(), 0u);
    EXPECT_GT(p["tx_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(s["transport_up"], true);
    EXPECT_EQ(s["tun_closed"], false);
    // wireguard-go sees the same session from its side.
    auto seen = go->peer(engine_keys.publicKey);
    ASSERT_TRUE(seen);
    EXPECT_GT(seen->latestHandshake, 0);
    // The configuration asked for port 0, so the expected port comes from the engine's statistics.
    EXPECT_EQ(seen->endpoint, std::string(kEngineVeth) + ":" + std::to_string(engine_port()));
}

TEST_F(EngineNetns, ReconfigureAddsAndRemovesAPeerAndChangesThePort) {
    expect_both_ways();
    const WgKeyPair extra = wgGenerateKeyPair();
    const json extra_peer = {{"public_key", extra.publicKey}, {"allowed_ips", {"10.66.0.9/32"}}};
    std::string text;
    ASSERT_EQ(host->reconfigure(config(0, {extra_peer}), &text), 0) << text;
    json s = stats();
    ASSERT_EQ(s["peers"].size(), 2u);
    EXPECT_EQ(s["peers"][1]["public_key"], extra.publicKey);
    // The extra peer was configured without an endpoint and nothing ever answers for it, so there
    // is none to report.
    EXPECT_TRUE(s["peers"][1]["endpoint"].is_null());
    EXPECT_EQ(s["peers"][0]["has_session"], true);  // the other peer keeps its session
    ASSERT_EQ(host->reconfigure(config(0), &text), 0) << text;
    EXPECT_EQ(stats()["peers"].size(), 1u);

    ASSERT_EQ(host->reconfigure(config(40123), &text), 0) << text;
    EXPECT_EQ(engine_port(), 40123);
    expect_both_ways();
    // wireguard-go learns the new port only from a packet of the engine, which is why the pings
    // come first.
    EXPECT_TRUE(pollUntil(10s, [&] {
        auto seen = go->peer(engine_keys.publicKey);
        return seen && seen->endpoint == std::string(kEngineVeth) + ":40123";
    }));
}

TEST_F(EngineNetns, PinsTheSocketToAnInterface) {
    expect_both_ways();
    // The index as sysfs of the namespace gives it (only the number, whatever else a command prints).
    const std::string line = engine_ns->runChecked({"cat", "/sys/class/net/" + veth->nameA() + "/ifindex"});
    // stoul stops at the first character that is not a digit, so the trailing newline does no
    // harm.
    const uint32_t index = static_cast<uint32_t>(std::stoul(line));
    std::string text;
    ASSERT_EQ(host->reconfigure(config(0, {}, index), &text), 0) << text;
    expect_both_ways();
    // An interface that does not exist: in force, but the socket cannot be opened; the supervisor keeps
    // trying.
    EXPECT_EQ(host->reconfigure(config(0, {}, 999999), &text), 1);
    EXPECT_EQ(text.rfind("configuration applied, but the UDP socket could not be bound: ", 0), 0u) << text;
    EXPECT_NE(text.find("(os error 6)"), std::string::npos) << text;  // ENXIO: no interface with that index
    EXPECT_EQ(stats()["transport_up"], false);
    EXPECT_TRUE(host->waitForLog("0 tulvo_engine::engine: no UDP transport (listen port 0): ", 10s));
    // Leaving the index out removes the pin, and the socket can be opened again at once.
    ASSERT_EQ(host->reconfigure(config(0), &text), 0) << text;
    EXPECT_EQ(stats()["transport_up"], true);
    expect_both_ways();
}

TEST_F(EngineNetns, RebindAfterTheAddressChanges) {
    expect_both_ways();
    engine_ns->runChecked({"ip", "addr", "del", std::string(kEngineVeth) + "/24", "dev", veth->nameA()});
    engine_ns->runChecked({"ip", "addr", "add", "10.77.0.3/24", "dev", veth->nameA()});
    ASSERT_EQ(host->rebind(), 0);
    EXPECT_TRUE(host->waitForLog("tulvo_engine::engine: UDP sockets rebound", 5s));
    expect_both_ways();
    auto seen = go->peer(engine_keys.publicKey);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->endpoint, "10.77.0.3:" + std::to_string(engine_port()));
}

TEST_F(EngineNetns, SuspendAndResume) {
    expect_both_ways();
    const int port = engine_port();
    ASSERT_EQ(host->suspend(), 0);
    EXPECT_EQ(stats()["transport_up"], false);
    EXPECT_FALSE(ping(*engine_ns, kGoTunnelAddress));
    ASSERT_EQ(host->resume(), 0);
    EXPECT_EQ(stats()["transport_up"], true);
    // The configured port is 0, so an equal port shows that resume took up the earlier choice
    // again rather than a fresh one.
    EXPECT_EQ(engine_port(), port);
    expect_both_ways();
}

TEST_F(EngineNetns, SupervisorRebuildsAFailedUdpSocket) {
    expect_both_ways();
    const std::string port = std::to_string(engine_port());
    // Destroying the socket from outside makes its pending receive fail.
    engine_ns->runChecked({"ss", "-K", "-u", "-a", "sport", "=", ":" + port});
    EXPECT_TRUE(host->waitForLog("1 tulvo_engine::udp: UDP receive failed: ", 10s));
    EXPECT_TRUE(host->waitForLog("2 tulvo_engine::engine: UDP transport restored", 10s));
    // Read only after the "restored" line, since the transport may be down between the failure and
    // the rebuild.
    EXPECT_EQ(stats()["transport_up"], true);
    expect_both_ways();
}

TEST_F(EngineNetns, ReportsTheDeletedTunDevice) {
    expect_both_ways();
    host->closeTunDescriptor();  // only the engine's duplicate remains
    engine_ns->runChecked({"ip", "link", "del", host->tunName()});
    EXPECT_TRUE(pollUntil(10s, [&] { return stats()["tun_closed"] == true; }));
    EXPECT_TRUE(host->waitForLog(
        "0 tulvo_engine::utun: utun closed (device not configured); the tunnel interface is gone", 5s));
    // The closed device must be reported once, not again with every further attempt to read it.
    EXPECT_EQ(host->countLog("utun closed"), 1u);
}

TEST_F(EngineNetns, StopsWithinItsBounds) {
    expect_both_ways();
    const auto took = host->stop();
    // EngineHost::stop() gives -1 ms when no reply came, which would otherwise pass the upper
    // bound below.
    EXPECT_GE(took.count(), 0);
    // The wait for the lock and the device's stop are each bounded at 5 s.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(host->waitForLog("2 tulvo_engine::engine: WireGuard device stopped", 5s));
    EXPECT_EQ(host->countLog("timed out"), 0u);
    EXPECT_EQ(host->countLog("an operation is still running"), 0u);
    // The host drops its handle after stopping, so it now asks with a null handle and answers
    // "stats null".
    EXPECT_FALSE(host->stats().has_value());
}

}  // namespace
}  // namespace tulvo::testsupport
