/*
 * Pins down how a tunnel configuration is written to JSON and read back, how two of them compare,
 * and what their printed form leaves out. The round-trip tests encode a value, compare the exact
 * text, then decode it and expect an equal value. The failure test goes straight to the decoder
 * and checks kind and path of the error. sample() supplies a fully filled configuration where one
 * is needed; the two fixed keys at the top are shared by the tests and never change.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TulvoKit/Json.hpp"
#include "TulvoKit/TunnelConfig.hpp"

using namespace tulvo;

namespace {

// Dereferences the parse result without looking at it, so pass only text known to parse; malformed
// addresses are tested through JSON instead.
IPCIDR cidr(std::string_view text) {
    return *IPCIDR::parse(text);
}

const WGKey privateKey = *WGKey::fromBase64("yAzi6K8O9iMPONSQpJIqeGK03UZsA8kPV2Zj6eHhRK2=");
const WGKey peerKey = *WGKey::fromBase64("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");

// The preshared key is generated anew on each call, so two calls give unequal values. Tests
// therefore call this once and copy the result. The second peer repeats the public key but has no
// optional fields, which puts the full and the bare form in one array.
TunnelConfig sample() {
    return TunnelConfig{
        "office",
        InterfaceConfig{
            privateKey, {cidr("10.0.0.2/32"), cidr("fd00::2/128")}, 51820, 1420, {"10.0.0.1"}, {"corp.test"}},
        {PeerConfig{peerKey,
                    WGKey::generatePrivate(),
                    Endpoint("vpn.test", 51820),
                    {cidr("0.0.0.0/0"), cidr("::/0")},
                    25},
         PeerConfig{peerKey, std::nullopt, std::nullopt, {}, std::nullopt}},
    };
}

}  // namespace

TEST(TunnelConfig, EncodesEveryFieldWithItsKey) {
    const auto config = sample();
    const auto text = json::encode(config);
    // Object keys come out in alphabetical order without spaces. The random preshared key has to
    // be spliced in from config. In the second peer the absent optionals leave no key at all,
    // while the empty allowedIPs is still written as [].
    EXPECT_EQ(
        text,
        R"({"interface":{"addresses":["10.0.0.2/32","fd00::2/128"],"dnsSearchDomains":["corp.test"],)"
        R"("dnsServers":["10.0.0.1"],"listenPort":51820,"mtu":1420,)"
        R"("privateKey":"yAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8="},"name":"office","peers":[{"allowedIPs":)"
        R"(["0.0.0.0/0","::/0"],"endpoint":{"host":"vpn.test","port":51820},"persistentKeepalive":25,)"
        R"("presharedKey":")" +
            config.peers[0].presharedKey->base64() +
            R"(","publicKey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="},)"
            R"({"allowedIPs":[],"publicKey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg="}]})");
    EXPECT_EQ(json::decode<TunnelConfig>(text), config);
}

TEST(TunnelConfig, EmptyListsAndAbsentOptionalsRoundTrip) {
    const TunnelConfig config{
        "empty", InterfaceConfig{privateKey, {}, std::nullopt, std::nullopt, {}, {}}, {}};
    const auto text = json::encode(config);
    // The empty lists must be written out, because the reader reports a missing list as
    // keyNotFound instead of taking it as empty.
    EXPECT_EQ(text,
              R"({"interface":{"addresses":[],"dnsSearchDomains":[],"dnsServers":[],)"
              R"("privateKey":"yAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8="},"name":"empty","peers":[]})");
    EXPECT_EQ(json::decode<TunnelConfig>(text), config);
}

TEST(TunnelConfig, NullOptionalsReadAsAbsentAndUnknownKeysAreIgnored) {
    // The whole nested object under "future" has to be skipped, so text carrying additional
    // settings can still be read.
    const auto peer = json::decode<PeerConfig>(
        R"({"publicKey":"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=","presharedKey":null,"endpoint":null,)"
        R"("allowedIPs":[],"persistentKeepalive":null,"future":{"x":1}})");
    EXPECT_EQ(peer, (PeerConfig{peerKey, std::nullopt, std::nullopt, {}, std::nullopt}));
}

TEST(TunnelConfig, ReadingFailsAsAWhole) {
    const std::string key = R"("privateKey":"yAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8=")";
    struct Case {
        std::string json;
        DecodingError::Kind kind;
        std::string path;
    };
    // Each text has one defect. A missing key is reported at the object that lacks it, here the
    // root with the path "", while a null is reported at the field itself. 70000 and -1 are
    // numbers outside the field's range and so dataCorrupted; "1420" in quotes has the wrong JSON
    // type and is a typeMismatch.
    const std::vector<Case> cases = {
        {"{" + key + R"(,"addresses":[],"dnsServers":[]})", DecodingError::Kind::keyNotFound, ""},
        {"{" + key + R"(,"addresses":[],"dnsServers":[],"dnsSearchDomains":null})",
         DecodingError::Kind::valueNotFound, "dnsSearchDomains"},
        {"{" + key + R"(,"addresses":["10.0.0.0/33"],"dnsServers":[],"dnsSearchDomains":[]})",
         DecodingError::Kind::dataCorrupted, "addresses[0]"},
        {"{" + key + R"(,"addresses":[],"listenPort":70000,"dnsServers":[],"dnsSearchDomains":[]})",
         DecodingError::Kind::dataCorrupted, "listenPort"},
        {"{" + key + R"(,"addresses":[],"mtu":-1,"dnsServers":[],"dnsSearchDomains":[]})",
         DecodingError::Kind::dataCorrupted, "mtu"},
        {"{" + key + R"(,"addresses":[],"mtu":"1420","dnsServers":[],"dnsSearchDomains":[]})",
         DecodingError::Kind::typeMismatch, "mtu"},
        {R"({"privateKey":"short","addresses":[],"dnsServers":[],"dnsSearchDomains":[]})",
         DecodingError::Kind::dataCorrupted, "privateKey"},
    };
    for (const auto& c : cases) {
        const auto result = json::tryDecode<InterfaceConfig>(c.json);
        // Must stop the test here, since error() below needs a failed result.
        ASSERT_FALSE(result) << c.json;
        EXPECT_EQ(result.error().kind(), c.kind) << c.json;
        EXPECT_EQ(result.error().codingPath(), c.path) << c.json;
    }
}

TEST(TunnelConfig, EqualityIsFieldByFieldAndOrderSensitive) {
    auto a = sample();
    auto b = a;
    EXPECT_EQ(a, b);
    // Equal values must hash alike; nothing is asked of the hashes of unequal ones.
    EXPECT_EQ(std::hash<TunnelConfig>{}(a), std::hash<TunnelConfig>{}(b));
    std::swap(b.peers[0].allowedIPs[0], b.peers[0].allowedIPs[1]);
    EXPECT_NE(a, b);
    b = a;
    b.name = "home";
    EXPECT_NE(a, b);
    b = a;
    // Absent and 0 are different values here and stay different in JSON: the first writes no
    // listenPort, the second writes "listenPort":0. The wg-quick reader, by contrast, turns a port
    // of 0 into absent.
    b.interface.listenPort = std::nullopt;
    auto c = a;
    c.interface.listenPort = 0;
    EXPECT_NE(b, c);
    EXPECT_EQ(json::encode(b.interface).find("listenPort"), std::string::npos);
    EXPECT_NE(json::encode(c.interface).find(R"("listenPort":0)"), std::string::npos);
}

TEST(TunnelConfig, StreamOutputShowsNoKeys) {
    const auto config = sample();
    const auto printed = testing::PrintToString(config) + testing::PrintToString(config.interface) +
                         testing::PrintToString(config.peers[0]);
    // Public keys are held back as well as private ones, in the nested parts as much as in the
    // whole.
    EXPECT_EQ(printed.find(privateKey.base64()), std::string::npos);
    EXPECT_EQ(printed.find(peerKey.base64()), std::string::npos);
}
