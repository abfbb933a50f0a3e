/*
 * Pins down the wg-quick text a configuration is written as, and shows that reading it back loses
 * nothing. One test builds a configuration by hand and compares the exact output, plain and
 * redacted. Another takes each fixture through the import check, the writer and the reader again,
 * then compares the configurations and both ways of redacting. The last one reads chosen fixtures
 * and checks single values, so that a round trip over misread data would not go unnoticed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "TulvoKit/ConfigChecks.hpp"

namespace tulvo {
namespace {

// All bytes of the key are equal, so different fills give different keys and the expected text
// shows which key belongs on which line.
WGKey key(std::uint8_t fill) {
    WGKey::Bytes bytes{};
    bytes.fill(fill);
    return WGKey(bytes);
}

// For literals known to parse: the result is dereferenced without a check.
IPCIDR cidr(const char* text) {
    return *IPCIDR::parse(text);
}

TEST(WgQuickWriterTest, WritesTheFixedLayout) {
    // Members that are unset or empty write no line, which leaves just the section header and the
    // private key.
    TunnelConfig config{"Office", InterfaceConfig{key(1), {}, std::nullopt, std::nullopt, {}, {}}, {}};
    EXPECT_EQ(config.wgQuickText(), "[Interface]\nPrivateKey = " + key(1).base64() + "\n");

    config.interface.addresses = {cidr("10.0.0.2"), cidr("fd00::2/128")};
    config.interface.listenPort = 0;  // written as set, even though the reader takes 0 as no port
    config.interface.mtu = 9000;
    // Servers and search domains share one DNS line, servers first whatever the order of
    // assignment here.
    config.interface.dnsSearchDomains = {"lan"};
    config.interface.dnsServers = {"1.1.1.1"};
    // A peer with nothing but its public key. A blank line goes before each [Peer], and none
    // follows the last section.
    config.peers.push_back(PeerConfig{key(2), std::nullopt, std::nullopt, {}, std::nullopt});
    config.peers.push_back(
        PeerConfig{key(3), key(4), Endpoint("2001:db8::1", 51820), {cidr("10.1.2.3/8"), cidr("::/0")}, 25});
    EXPECT_EQ(config.wgQuickText(),
              "[Interface]\n"
              "PrivateKey = " +
                  key(1).base64() +
                  "\n"
                  "Address = 10.0.0.2/32, fd00::2/128\n"
                  "ListenPort = 0\n"
                  "MTU = 9000\n"
                  "DNS = 1.1.1.1, lan\n"
                  "\n"
                  "[Peer]\n"
                  "PublicKey = " +
                  key(2).base64() +
                  "\n"
                  "\n"
                  "[Peer]\n"
                  "PublicKey = " +
                  key(3).base64() +
                  "\n"
                  "PresharedKey = " +
                  key(4).base64() +
                  "\n"
                  "AllowedIPs = 10.1.2.3/8, ::/0\n"
                  "Endpoint = [2001:db8::1]:51820\n"
                  "PersistentKeepalive = 25\n");
    // Redaction replaces the values of all three kinds of key, public ones included, and leaves
    // the layout, addresses and endpoint as they are.
    EXPECT_EQ(config.redactedWgQuickText(),
              "[Interface]\n"
              "PrivateKey = (redacted)\n"
              "Address = 10.0.0.2/32, fd00::2/128\n"
              "ListenPort = 0\n"
              "MTU = 9000\n"
              "DNS = 1.1.1.1, lan\n"
              "\n"
              "[Peer]\n"
              "PublicKey = (redacted)\n"
              "\n"
              "[Peer]\n"
              "PublicKey = (redacted)\n"
              "PresharedKey = (redacted)\n"
              "AllowedIPs = 10.1.2.3/8, ::/0\n"
              "Endpoint = [2001:db8::1]:51820\n"
              "PersistentKeepalive = 25\n");
}

// Opened as binary so that line endings and a byte-order mark reach the reader unchanged. A file
// that cannot be opened is reported with its path and reads as an empty string, because a fatal
// assertion cannot be used in a function that returns a value.
std::string fixture(const std::string& name) {
    const auto path = std::filesystem::path(TULVOKIT_FIXTURES) / "wgquick" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

struct FixtureCase {
    const char* file;
    std::size_t peers;
    // Compared as a whole vector, so both the order and the absence of further issues count.
    std::vector<std::string> issues;  // ids from the import check, no local networks
};

TEST(WgQuickWriterTest, RoundTripsRealisticConfigurations) {
    const FixtureCase cases[] = {
        {"full-tunnel.conf", 1, {}},
        {"split-tunnel.conf", 1, {}},
        {"ipv6.conf", 1, {}},
        {"several-peers.conf", 3, {}},
        {"preshared.conf", 2, {}},
        {"hooks.conf", 1, {"import.hooks"}},
        {"table-fwmark.conf", 1, {"import.table", "import.fwmark", "import.saveconfig"}},
        {"comments.conf", 1, {"dns.all-domains"}},
        {"crlf.conf", 1, {}},
        {"bom.conf", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string source = fixture(c.file);
        const ImportCheck check = TunnelConfig::importCheck(source, "Fixture", {});
        std::vector<std::string> ids;
        for (const auto& issue : check.issues) ids.push_back(issue.id);
        EXPECT_EQ(ids, c.issues);
        ASSERT_TRUE(check.config);
        // The issues listed above must not stop the configuration from being saved.
        EXPECT_TRUE(check.canSave());
        const TunnelConfig& first = *check.config;
        EXPECT_EQ(first.peers.size(), c.peers);

        const std::string written = first.wgQuickText();
        const TunnelConfig second = TunnelConfig::fromWgQuick(written, "Fixture");
        // The comparison is between configurations, not with the source text, which may hold
        // comments and hooks that the writer drops. Writing once more must then give identical
        // text.
        EXPECT_EQ(second, first);
        EXPECT_EQ(second.wgQuickText(), written);
        // What the writer leaves out never comes back as a note.
        EXPECT_TRUE(TunnelConfig::parse(written, "Fixture").notes.empty());

        const std::string redacted = first.redactedWgQuickText();
        // Redacting the finished text and writing the configuration in redacted form must agree
        // byte for byte.
        EXPECT_EQ(Redactor::redact(written), redacted);
        EXPECT_EQ(redacted.find(first.interface.privateKey.base64()), std::string::npos);
        for (const auto& peer : first.peers) {
            EXPECT_EQ(redacted.find(peer.publicKey.base64()), std::string::npos);
            if (peer.presharedKey) {
                EXPECT_EQ(redacted.find(peer.presharedKey->base64()), std::string::npos);
            }
        }
    }
}

TEST(WgQuickWriterTest, FixturesReadAsWritten) {
    // Spot checks that the fixtures mean what they look like.
    const TunnelConfig comments = TunnelConfig::fromWgQuick(fixture("comments.conf"), "c");
    EXPECT_EQ(comments.interface.dnsServers, std::vector<std::string>{"10.3.0.1"});
    EXPECT_EQ(comments.peers[0].endpoint, Endpoint("office.example.com", 51820));
    EXPECT_EQ(comments.peers[0].allowedIPs.size(), 2u);
    EXPECT_FALSE(comments.peers[0].persistentKeepalive);

    // A carriage return left on the line would end up in the last server of the list.
    EXPECT_EQ(TunnelConfig::fromWgQuick(fixture("crlf.conf"), "c").interface.dnsServers,
              (std::vector<std::string>{"1.1.1.1", "1.0.0.1"}));
    const TunnelConfig preshared = TunnelConfig::fromWgQuick(fixture("preshared.conf"), "c");
    EXPECT_TRUE(preshared.peers[0].presharedKey && preshared.peers[1].presharedKey);
    const WgQuickImport hooks = TunnelConfig::parse(fixture("hooks.conf"), "c");
    // The hooks are gathered in one note instead of one note for each.
    EXPECT_EQ(hooks.notes[0].code, ConfigIssue::Code::hooksNotRun({"PreUp", "PostUp", "PreDown"}));
}

}  // namespace
}  // namespace tulvo
