/*
 * Builds engine settings from a tunnel and checks the resulting fields and their JSON form.
 * EngineConfig takes the tunnel, a map of resolved endpoints, an MTU and an optional interface
 * index to bind to. On the way it settles which peer keeps a shared prefix and which endpoint text
 * a peer gets. The helpers below make small tunnels from valid parts, so a test states just what
 * it varies. The last test goes the other way and feeds faulty documents to the reader.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include <string>
#include <vector>

#include "TulvoKit/EngineConfig.hpp"
#include "TulvoKit/Json.hpp"

using namespace tulvo;

namespace {

// The text must be a valid prefix, because the optional is dereferenced without a check.
IPCIDR cidr(std::string_view text) {
    return *IPCIDR::parse(text);
}

std::vector<IPCIDR> cidrs(std::initializer_list<std::string_view> texts) {
    std::vector<IPCIDR> result;
    for (auto text : texts) result.push_back(cidr(text));
    return result;
}

// These keys are parsed during static initialisation, before a test runs. Several of the texts are
// repeated inside the expected JSON below, so a changed key has to be changed there as well.
const WGKey privateKey = *WGKey::fromBase64("yAzi6K8O9iMPONSQpJIqeGK03UZsA8kPV2Zj6eHhRK2=");
const WGKey keyA = *WGKey::fromBase64("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
const WGKey keyB = *WGKey::fromBase64("TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=");
const WGKey keyC = *WGKey::fromBase64("gN65BkIKy1eCE9pP1wdc8ROUtkHLF2PfAqYdyYBz6EA=");

// The two fixed nullopt values stand for the preshared key and the persistent keepalive. Tests
// that need either one build a PeerConfig themselves or set the field afterwards.
PeerConfig peer(const WGKey& key, std::vector<IPCIDR> allowed,
                std::optional<Endpoint> endpoint = std::nullopt) {
    return PeerConfig{key, std::nullopt, std::move(endpoint), std::move(allowed), std::nullopt};
}

// The interface carries an MTU of 1380 on purpose unlike the 1420 the tests pass to EngineConfig,
// so a value taken from the wrong place shows up.
TunnelConfig tunnel(std::vector<PeerConfig> peers) {
    return TunnelConfig{"t", InterfaceConfig{privateKey, cidrs({"10.0.0.2/32"}), std::nullopt, 1380, {}, {}},
                        std::move(peers)};
}

}  // namespace

TEST(EngineConfig, DocumentKeys) {
    // Unset options leave no key in the text, but an empty peer list is still written as "[]". The
    // keys appear in sorted order, which these whole-text comparisons rely on.
    const EngineConfig empty(tunnel({}), {}, 1420, std::nullopt);
    EXPECT_EQ(json::encode(empty),
              R"({"mtu":1420,"peers":[],"private_key":"yAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8="})");

    auto withEverything =
        tunnel({PeerConfig{keyA, keyB, Endpoint("192.0.2.1", 51820), cidrs({"0.0.0.0/0"}), 25}});
    // The listen port travels inside the tunnel's interface, whereas the bind index, 7 here, is an
    // argument of the constructor.
    withEverything.interface.listenPort = 51820;
    const EngineConfig full(withEverything, {}, 1420, 7);
    EXPECT_EQ(
        json::encode(full),
        R"({"bind_interface_index":7,"listen_port":51820,"mtu":1420,"peers":[{"allowed_ips":["0.0.0.0/0"],)"
        R"("endpoint":"192.0.2.1:51820","persistent_keepalive":25,)"
        R"("preshared_key":"TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=",)"
        R"("public_key":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}],)"
        R"("private_key":"yAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8="})");
    // Reading back must restore the optional fields as set or unset, which is why both the full
    // and the empty form make the round trip.
    EXPECT_EQ(json::decode<EngineConfig>(json::encode(full)), full);
    EXPECT_EQ(json::decode<EngineConfig>(json::encode(empty)), empty);
}

TEST(EngineConfig, MtuArgumentWinsAndMinimalPeerHasNoOptionalKeys) {
    const EngineConfig config(tunnel({peer(keyA, {})}), {}, 1420, std::nullopt);
    EXPECT_EQ(config.mtu, 1420);
    const auto text = json::encode(config);
    // Searching the whole text for the key names also catches an option written as null, which a
    // check of the parsed value could miss.
    for (const char* key :
         {"listen_port", "bind_interface_index", "preshared_key", "persistent_keepalive", "endpoint"}) {
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    }
}

TEST(EngineConfig, PrefixesStayWithTheLastPeerThatListsThem) {
    struct Case {
        std::string name;
        // The outer vector has one entry per peer, in tunnel order.
        std::vector<std::vector<IPCIDR>> configured;
        std::vector<std::vector<IPCIDR>> expected;
    };
    const std::vector<Case> cases = {
        {"shared prefix goes to the later peer",
         {cidrs({"10.0.0.0/24"}), cidrs({"10.0.0.0/24"})},
         {{}, cidrs({"10.0.0.0/24"})}},
        {"repeat within a peer is kept once at its first place",
         {cidrs({"10.0.0.0/24", "10.0.0.0/24", "10.1.0.0/16"})},
         {cidrs({"10.0.0.0/24", "10.1.0.0/16"})}},
        {"host bits are cleared",
         {cidrs({"192.168.1.77/24", "fd00::1/64", "0.0.0.0/0"})},
         {cidrs({"192.168.1.0/24", "fd00::/64", "0.0.0.0/0"})}},
        {"prefixes equal after clearing count as one",
         {cidrs({"10.0.0.5/24", "10.9.0.0/16"}), cidrs({"10.0.0.9/24"})},
         {cidrs({"10.9.0.0/16"}), cidrs({"10.0.0.0/24"})}},
        {"different lengths both stay",
         {cidrs({"10.0.0.0/24"}), cidrs({"10.0.0.0/16"})},
         {cidrs({"10.0.0.0/24"}), cidrs({"10.0.0.0/16"})}},
        {"peers keep their order",
         {cidrs({"::/0", "fd00::/8"}), cidrs({"10.0.0.0/8"}), cidrs({"::/0"})},
         {cidrs({"fd00::/8"}), cidrs({"10.0.0.0/8"}), cidrs({"::/0"})}},
    };
    // Peers take their keys by position, so a case can have at most three peers unless this list
    // grows.
    const std::vector<WGKey> keys = {keyA, keyB, keyC};
    for (const auto& c : cases) {
        std::vector<PeerConfig> peers;
        for (std::size_t i = 0; i < c.configured.size(); ++i) peers.push_back(peer(keys[i], c.configured[i]));
        const EngineConfig config(tunnel(peers), {}, 1420, std::nullopt);
        // A peer that loses its whole prefix list stays in the configuration with an empty one, so
        // the count must not shrink. The loop below indexes by this count, hence the assertion.
        ASSERT_EQ(config.peers.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(config.peers[i].publicKey, keys[i]) << c.name;
            EXPECT_EQ(config.peers[i].allowedIPs, c.expected[i]) << c.name << ", peer " << i;
        }
    }
}

TEST(EngineConfig, EndpointTexts) {
    const auto loopback = if_nametoindex("lo");
    struct Case {
        Endpoint endpoint;
        // Keys are endpoint descriptions with the port, so an entry for "vpn.test:1" does not
        // serve "vpn.test:51820". IPv6 hosts are looked up in their bracketed form.
        std::map<std::string, std::string> resolved;
        std::optional<std::string> expected;
    };
    // A resolved entry wins even over an address literal. Without one, a literal supplies its own
    // text, with the zone turned into an index, and a host name or unknown zone leaves the
    // endpoint empty.
    const std::vector<Case> cases = {
        {Endpoint("vpn.test", 51820), {{"vpn.test:51820", "192.0.2.7:51820"}}, "192.0.2.7:51820"},
        {Endpoint("vpn.test", 51820), {}, std::nullopt},
        {Endpoint("vpn.test", 51820), {{"vpn.test:1", "192.0.2.7:1"}}, std::nullopt},
        {Endpoint("192.0.2.1", 51820), {{"192.0.2.1:51820", "198.51.100.1:1"}}, "198.51.100.1:1"},
        {Endpoint("192.0.2.1", 51820), {}, "192.0.2.1:51820"},
        {Endpoint("2001:db8::1", 443), {}, "[2001:db8::1]:443"},
        {Endpoint("2001:db8::1", 443), {{"[2001:db8::1]:443", "[2001:db8::2]:443"}}, "[2001:db8::2]:443"},
        {Endpoint("fe80::1%lo", 51820), {}, "[fe80::1%" + std::to_string(loopback) + "]:51820"},
        {Endpoint("fe80::1%nosuchif9", 51820), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto configured = peer(keyA, cidrs({"10.0.0.0/8"}), c.endpoint);
        configured.persistentKeepalive = 25;
        const EngineConfig config(tunnel({configured}), c.resolved, 1420, std::nullopt);
        ASSERT_EQ(config.peers.size(), 1u);
        EXPECT_EQ(config.peers[0].endpoint, c.expected) << c.endpoint;
        // A peer without an endpoint keeps everything else.
        EXPECT_EQ(config.peers[0].allowedIPs, cidrs({"10.0.0.0/8"}));
        EXPECT_EQ(config.peers[0].persistentKeepalive, 25);
    }
    // A map entry that belongs to no peer is left alone: it must not give an endpoint to a peer
    // that was configured without one.
    const EngineConfig noEndpoint(tunnel({peer(keyA, {})}), {{"x:1", "192.0.2.1:1"}}, 1420, std::nullopt);
    EXPECT_FALSE(noEndpoint.peers[0].endpoint);
}

TEST(EngineConfig, ReadingChecksEveryValue) {
    const std::string key = R"("private_key":"yAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8=")";
    // The accepted document shows that the shared key fragment is valid, so the failures below
    // come from the other values. A null option counts as absent.
    EXPECT_TRUE(json::tryDecode<EngineConfig>("{" + key + R"(,"mtu":1420,"peers":[],"listen_port":null})"));
    // In order: no MTU, an MTU of 70000, an index of 4294967296, which is one more than 32 bits
    // can hold, a public key that is no key, an IPv4 prefix longer than 32 bits, and no private
    // key. One bad value inside a peer fails the whole document.
    for (
        const auto& bad : std::vector<std::string>{
            "{" + key + R"(,"peers":[]})",
            "{" + key + R"(,"mtu":70000,"peers":[]})",
            "{" + key + R"(,"mtu":1420,"peers":[],"bind_interface_index":4294967296})",
            "{" + key + R"(,"mtu":1420,"peers":[{"public_key":"x","allowed_ips":[]}]})",
            "{" + key +
                R"(,"mtu":1420,"peers":[{"public_key":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=","allowed_ips":["10.0.0.0/40"]}]})",
            R"({"mtu":1420,"peers":[]})",
        }) {
        EXPECT_FALSE(json::tryDecode<EngineConfig>(bad)) << bad;
    }
}
