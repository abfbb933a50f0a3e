/*
 * Checks the JSON configuration parser, the JSON reader beneath it and the text helpers for keys,
 * socket addresses and C strings. Small builders put together documents around fixed keys, and a
 * table pairs faulty documents with the error text expected for them. The remaining tests cover
 * accepted documents, the comparison of public keys, the reader's limits and escapes, the wiping
 * of parsed strings and the output forms. The key strings are built during static initialization
 * in the order they are written, so a constant must stand above those derived from it and above
 * the table.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/config.hpp"
#include "engine/json_reader.hpp"

namespace tulvo::engine {
namespace {

// A repeatable key whose bytes rise by 7 and wrap at 256: seed 1 gives 1, 8, 15 and so on up to
// 218. Two different seeds differ in all 32 bytes.
Key32 key_of(uint8_t seed) {
    Key32 k;
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
    return k;
}

// 32 bytes encode to 44 characters, the last one a single '='; the malformed keys below depend on
// that length.
const std::string kPriv = base64_key(key_of(1));
const std::string kPub1 = base64_key(key_of(2));
const std::string kPub2 = base64_key(key_of(3));

// The text in `rest` goes in before the closing brace, so it must be empty or begin with a comma:
// ",\"mtu\":67" adds one member after a valid private key.
std::string doc(const std::string& rest) {
    return "{\"private_key\":\"" + kPriv + "\"" + rest + "}";
}
// Same rule for `rest` as in doc(): empty, or a comma and further members.
std::string peer(const std::string& key, const std::string& rest = "") {
    return "{\"public_key\":\"" + key + "\"" + rest + "}";
}

struct ErrorCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters and
    // digits.
    std::string name;
    std::string text;
    std::string error;  // the exact text, or a prefix when it ends with '*'
};

class ConfigReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

// A document with a fault must give no settings at all, even when the rest of it is valid, and the
// error must name the field at fault.
TEST_P(ConfigReaderErrors, ReportsTheFirstFault) {
    const ErrorCase& c = GetParam();
    ConfigReadResult r = parse_config_json(c.text);
    ASSERT_FALSE(r.settings.has_value());
    // The '*' itself is cut off before the comparison: "config is not valid JSON: *" compares the
    // first 26 characters and leaves the detail after them open. A shorter error does not throw
    // here, it just compares unequal.
    if (!c.error.empty() && c.error.back() == '*') {
        EXPECT_EQ(r.error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1)) << r.error;
    } else {
        EXPECT_EQ(r.error, c.error);
    }
}

// Drops only the final '=', so the data is complete but the length check refuses it.
const std::string kKey43 = kPub1.substr(0, 43);
// The right length and sound base64, but two pads leave 31 bytes. This gets the decoded-size
// error, not the alphabet one.
const std::string kKeyDoublePad = std::string(42, 'A') + "==";
// Also 44 characters, but without a pad they decode to 33 bytes.
const std::string kKeyNoPad = std::string(44, 'A');
// '-' and '_' belong to the URL-safe alphabet; these two keys show that only the standard alphabet
// is accepted, at the first position and further in.
const std::string kKeyDash = "-" + kPub1.substr(1);
const std::string kKeyUnderscore = kPub1.substr(0, 10) + "_" + kPub1.substr(11);
// The last three characters carry 18 bits for 16 bits of data, so the two spare bits must be 0.
// Accepting others would give one key several spellings.
const std::string kKeyNonCanonical = std::string(42, 'A') + "B=";  // B has a low bit set
// 20 + 1 + 22 + 1 = 44 characters, so the length check passes and the pad in the middle is what
// gets refused.
const std::string kKeyPadInside = std::string(20, 'A') + "=" + std::string(22, 'A') + "=";
// A pad in the last but one place is allowed only when another pad follows it.
const std::string kKeyPadThenChar = std::string(42, 'A') + "=A";
// Two-byte characters (UTF-8 "\u00e9") where the key's last two characters or one inside would be.
const std::string kKeyAccentAtTheEnd = std::string(42, 'A') + "\xc3\xa9";
// 20 + 2 + 21 + 1 = 44 bytes but 43 characters. The expected error is about base64 and not about
// length, which shows that the length is counted in bytes.
const std::string kKeyAccentInside = std::string(20, 'A') + "\xc3\xa9" + std::string(21, 'A') + "=";
// Still 44 characters: blanks are refused, not skipped.
const std::string kKeySpaceBeforePad = std::string(42, 'A') + " =";
// The backslash and n are a JSON escape that the reader turns into one line break, so the decoded
// string has 44 characters again and reaches the base64 check.
const std::string kKeyLineBreakInside = kPub1.substr(0, 20) + "\\n" + kPub1.substr(21);

// The innermost pair is an empty array: nest(2) is "[[]]", which counts as two levels.
std::string nest(int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

// Several rows fix the order of the checks. An mtu of 9000 fits 16 bits and gets the range error,
// while 65536 gets the integer error; 1420.0 and 5e3 are refused for their notation. For "[::]:0"
// the port is reported before the address, and a repeated peer with a bad endpoint is reported for
// its endpoint, so duplicates are looked for last. TooDeep puts 127 arrays inside an object, which
// makes 128 levels. When a member name is repeated the later value counts, so a valid private key
// followed by 5 fails.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigReaderErrors,
    ::testing::Values(
        ErrorCase{"EmptyText", "", "config is not valid JSON: *"},
        ErrorCase{"StrayLetterAfterObject", doc("") + "x", "config is not valid JSON: *"},
        ErrorCase{"TooDeep", "{\"x\":" + nest(127) + "}", "config is not valid JSON: *"},
        ErrorCase{"Array", "[]", "config: expected a JSON object"},
        ErrorCase{"BareNumber", "5", "config: expected a JSON object"},
        ErrorCase{"EmptyObject", "{}", "private_key: missing"},
        ErrorCase{"NullPrivateKey", "{\"private_key\":null}", "private_key: missing"},
        ErrorCase{"KeyNotString", "{\"private_key\":5}", "private_key: expected a base64 string"},
        ErrorCase{"Key43", "{\"private_key\":\"" + kKey43 + "\"}",
                  "private_key: expected 44 base64 characters (a 32-byte key)"},
        ErrorCase{"KeyDoublePad", "{\"private_key\":\"" + kKeyDoublePad + "\"}",
                  "private_key: does not decode to 32 bytes"},
        ErrorCase{"KeyNoPad", "{\"private_key\":\"" + kKeyNoPad + "\"}",
                  "private_key: does not decode to 32 bytes"},
        ErrorCase{"KeyDash", "{\"private_key\":\"" + kKeyDash + "\"}", "private_key: is not valid base64"},
        ErrorCase{"KeyUnderscore", "{\"private_key\":\"" + kKeyUnderscore + "\"}",
                  "private_key: is not valid base64"},
        ErrorCase{"KeyNonCanonical", "{\"private_key\":\"" + kKeyNonCanonical + "\"}",
                  "private_key: is not valid base64"},
        ErrorCase{"KeyPadInside", "{\"private_key\":\"" + kKeyPadInside + "\"}",
                  "private_key: is not valid base64"},
        ErrorCase{"KeyPadThenChar", "{\"private_key\":\"" + kKeyPadThenChar + "\"}",
                  "private_key: is not valid base64"},
        ErrorCase{"KeyAccentAtTheEnd", "{\"private_key\":\"" + kKeyAccentAtTheEnd + "\"}",
                  "private_key: is not valid base64"},
        ErrorCase{"KeyAccentInside", "{\"private_key\":\"" + kKeyAccentInside + "\"}",
                  "private_key: is not valid base64"},
        ErrorCase{"KeySpaceBeforePad", "{\"private_key\":\"" + kKeySpaceBeforePad + "\"}",
                  "private_key: is not valid base64"},
        ErrorCase{"KeyLineBreakInside", "{\"private_key\":\"" + kKeyLineBreakInside + "\"}",
                  "private_key: is not valid base64"},
        ErrorCase{"PublicKeyAccentAtTheEnd", doc(",\"peers\":[" + peer(kKeyAccentAtTheEnd) + "]"),
                  "peers[0].public_key: is not valid base64"},
        ErrorCase{
            "PresharedAccentAtTheEnd",
            doc(",\"peers\":[" + peer(kPub1, ",\"preshared_key\":\"" + kKeyAccentAtTheEnd + "\"") + "]"),
            "peers[0].preshared_key: is not valid base64"},
        ErrorCase{"PortTooLarge", doc(",\"listen_port\":65536"),
                  "listen_port: expected an integer between 0 and 65535"},
        ErrorCase{"PortNegative", doc(",\"listen_port\":-1"),
                  "listen_port: expected an integer between 0 and 65535"},
        ErrorCase{"PortInString", doc(",\"listen_port\":\"51820\""),
                  "listen_port: expected an integer between 0 and 65535"},
        ErrorCase{"PortExponent", doc(",\"listen_port\":5e3"),
                  "listen_port: expected an integer between 0 and 65535"},
        ErrorCase{"MtuBelowRange", doc(",\"mtu\":67"), "mtu: 67 is outside the supported range 68..=4064"},
        ErrorCase{"MtuAboveRange", doc(",\"mtu\":4065"),
                  "mtu: 4065 is outside the supported range 68..=4064"},
        ErrorCase{"Mtu9000", doc(",\"mtu\":9000"), "mtu: 9000 is outside the supported range 68..=4064"},
        ErrorCase{"MtuNotU16", doc(",\"mtu\":65536"), "mtu: expected an integer between 0 and 65535"},
        ErrorCase{"MtuFraction", doc(",\"mtu\":1420.0"), "mtu: expected an integer between 0 and 65535"},
        ErrorCase{"MtuHuge", doc(",\"mtu\":123456789012345678901234567890"),
                  "mtu: expected an integer between 0 and 65535"},
        ErrorCase{"IndexTooLarge", doc(",\"bind_interface_index\":4294967296"),
                  "bind_interface_index: expected an interface index"},
        ErrorCase{"PeersObject", doc(",\"peers\":{}"), "peers: expected an array"},
        ErrorCase{"FirstPeerFaultWins", doc(",\"peers\":[{},5]"), "peers[0].public_key: missing"},
        ErrorCase{"PeerNotObject", doc(",\"peers\":[5]"), "peers[0]: expected an object"},
        ErrorCase{"PresharedBad", doc(",\"peers\":[" + peer(kPub1, ",\"preshared_key\":\"x\"") + "]"),
                  "peers[0].preshared_key: expected 44 base64 characters (a 32-byte key)"},
        ErrorCase{"EndpointNotString", doc(",\"peers\":[" + peer(kPub1, ",\"endpoint\":5") + "]"),
                  "peers[0].endpoint: expected a string"},
        ErrorCase{"EndpointHostName",
                  doc(",\"peers\":[" + peer(kPub1, ",\"endpoint\":\"vpn.example.com:51820\"") + "]"),
                  "peers[0].endpoint: expected a literal \"ip:port\" or \"[ipv6]:port\" (hostnames are not "
                  "resolved "
                  "here)"},
        ErrorCase{"EndpointV6WithoutBrackets",
                  doc(",\"peers\":[" + peer(kPub1, ",\"endpoint\":\"fd00::1:51820\"") + "]"),
                  "peers[0].endpoint: expected a literal \"ip:port\" or \"[ipv6]:port\" (hostnames are not "
                  "resolved "
                  "here)"},
        ErrorCase{"EndpointPortZero", doc(",\"peers\":[" + peer(kPub1, ",\"endpoint\":\"1.2.3.4:0\"") + "]"),
                  "peers[0].endpoint: port must not be 0"},
        ErrorCase{"EndpointPortBeforeAddress",
                  doc(",\"peers\":[" + peer(kPub1, ",\"endpoint\":\"[::]:0\"") + "]"),
                  "peers[0].endpoint: port must not be 0"},
        ErrorCase{"EndpointUnspecified",
                  doc(",\"peers\":[" + peer(kPub1, ",\"endpoint\":\"0.0.0.0:51820\"") + "]"),
                  "peers[0].endpoint: address must not be unspecified (0.0.0.0 or ::)"},
        ErrorCase{"EndpointUnspecifiedV6",
                  doc(",\"peers\":[" + peer(kPub1, ",\"endpoint\":\"[::]:51820\"") + "]"),
                  "peers[0].endpoint: address must not be unspecified (0.0.0.0 or ::)"},
        ErrorCase{"EndpointPortTooLarge",
                  doc(",\"peers\":[" + peer(kPub1, ",\"endpoint\":\"1.2.3.4:65536\"") + "]"),
                  "peers[0].endpoint: expected a literal \"ip:port\" or \"[ipv6]:port\" (hostnames are not "
                  "resolved "
                  "here)"},
        ErrorCase{"EndpointScopeTooLarge",
                  doc(",\"peers\":[" + peer(kPub1, ",\"endpoint\":\"[fe80::1%4294967296]:51820\"") + "]"),
                  "peers[0].endpoint: expected a literal \"ip:port\" or \"[ipv6]:port\" (hostnames are not "
                  "resolved "
                  "here)"},
        ErrorCase{"AllowedIpsNotArray",
                  doc(",\"peers\":[" + peer(kPub1, ",\"allowed_ips\":\"10.0.0.0/8\"") + "]"),
                  "peers[0].allowed_ips: expected an array"},
        ErrorCase{"AllowedIpNumber", doc(",\"peers\":[" + peer(kPub1, ",\"allowed_ips\":[5]") + "]"),
                  "peers[0].allowed_ips[0]: expected a CIDR string"},
        ErrorCase{"AllowedIpPrefixTooLong",
                  doc(",\"peers\":[" + peer(kPub1, ",\"allowed_ips\":[\"10.0.0.0/33\"]") + "]"),
                  "peers[0].allowed_ips[0]: expected a CIDR such as \"10.0.0.0/24\" or \"fd00::/64\""},
        ErrorCase{
            "AllowedIpTwoSlashes",
            doc(",\"peers\":[" + peer(kPub1, ",\"allowed_ips\":[\"10.0.0.0/8\",\"fd00::/64/1\"]") + "]"),
            "peers[0].allowed_ips[1]: expected a CIDR such as \"10.0.0.0/24\" or \"fd00::/64\""},
        ErrorCase{"AllowedIpBadNetmask",
                  doc(",\"peers\":[" + peer(kPub1, ",\"allowed_ips\":[\"10.0.0.0/255.0.255.0\"]") + "]"),
                  "peers[0].allowed_ips[0]: expected a CIDR such as \"10.0.0.0/24\" or \"fd00::/64\""},
        ErrorCase{"AllowedIpV6PrefixTooLong",
                  doc(",\"peers\":[" + peer(kPub1, ",\"allowed_ips\":[\"fd00::/129\"]") + "]"),
                  "peers[0].allowed_ips[0]: expected a CIDR such as \"10.0.0.0/24\" or \"fd00::/64\""},
        ErrorCase{"AllowedIpPrefixOfFourDigits",
                  doc(",\"peers\":[" + peer(kPub1, ",\"allowed_ips\":[\"10.0.0.0/0008\"]") + "]"),
                  "peers[0].allowed_ips[0]: expected a CIDR such as \"10.0.0.0/24\" or \"fd00::/64\""},
        ErrorCase{"KeepaliveTooLarge",
                  doc(",\"peers\":[" + peer(kPub1, ",\"persistent_keepalive\":65536") + "]"),
                  "peers[0].persistent_keepalive: expected an integer between 0 and 65535"},
        ErrorCase{"DuplicatePeer",
                  doc(",\"peers\":[" + peer(kPub1) + "," + peer(kPub2) + "," + peer(kPub1) + "]"),
                  "peers[2].public_key: duplicates an earlier peer"},
        ErrorCase{"DuplicateWithBadEndpointReportsEndpoint",
                  doc(",\"peers\":[" + peer(kPub1) + "," + peer(kPub1, ",\"endpoint\":\"x\"") + "]"),
                  "peers[1].endpoint: expected a literal \"ip:port\" or \"[ipv6]:port\" (hostnames are not "
                  "resolved "
                  "here)"},
        ErrorCase{"DuplicateKeyLastWins", "{\"private_key\":\"" + kPriv + "\",\"private_key\":5}",
                  "private_key: expected a base64 string"}),
    [](const ::testing::TestParamInfo<ErrorCase>& test) { return test.param.name; });

// Only the private key is required. The values checked here are what a caller gets for members
// left out, so changing a default changes this test.
TEST(ConfigReader, DefaultsForAMinimalDocument) {
    ConfigReadResult r = parse_config_json(doc(""));
    // Stops the test before the optional is dereferenced, and prints the parser's error.
    ASSERT_TRUE(r.settings) << r.error;
    EXPECT_EQ(r.settings->private_key.bytes(), key_of(1));
    EXPECT_EQ(r.settings->listen_port, 0);
    EXPECT_EQ(r.settings->mtu, 1420);
    EXPECT_EQ(r.settings->bind_interface_index, 0u);
    EXPECT_TRUE(r.settings->peers.empty());
}

// Takes both ends of the mtu range and the largest port and interface index, 4294967295 being the
// highest 32-bit value. An unknown member is ignored, and null counts as left out: peers stays
// empty and listen_port is 0.
TEST(ConfigReader, AcceptsBoundsNullsAndUnknownKeys) {
    ConfigReadResult r = parse_config_json(doc(
        ",\"listen_port\":65535,\"mtu\":68,\"bind_interface_index\":4294967295,\"fwmark\":7,\"peers\":null"));
    ASSERT_TRUE(r.settings) << r.error;
    EXPECT_EQ(r.settings->listen_port, 65535);
    EXPECT_EQ(r.settings->mtu, 68);
    EXPECT_EQ(r.settings->bind_interface_index, 4294967295u);
    r = parse_config_json(doc(",\"mtu\":4064,\"listen_port\":null"));
    ASSERT_TRUE(r.settings) << r.error;
    EXPECT_EQ(r.settings->mtu, 4064);
    EXPECT_EQ(r.settings->listen_port, 0);
}

// The first peer sets all the optional members, the second only an endpoint and a keepalive of 0,
// so values from one peer that leaked into the other would show.
TEST(ConfigReader, ReadsPeers) {
    const std::string text = doc(
        ",\"peers\":[" +
        peer(kPub1, ",\"preshared_key\":\"" + kPub2 +
                        "\",\"endpoint\":\"[fe80::1%4]:51820\",\"allowed_ips\":[\"fd00::/64\",\"10.0.0.1/8\","
                        "\"10.0.0.0/8\",\"192.168.1.7/255.255.255.0\"],\"persistent_keepalive\":25") +
        "," + peer(kPub2, ",\"endpoint\":\"192.0.2.1:51820\",\"persistent_keepalive\":0") + "]");
    ConfigReadResult r = parse_config_json(text);
    ASSERT_TRUE(r.settings) << r.error;
    ASSERT_EQ(r.settings->peers.size(), 2u);
    const PeerSettings& p = r.settings->peers[0];
    EXPECT_EQ(p.public_key, key_of(2));
    ASSERT_TRUE(p.preshared_key);
    EXPECT_EQ(p.preshared_key->bytes(), key_of(3));
    ASSERT_TRUE(p.endpoint);
    // The scope after '%' has to survive both parsing and printing, as a link-local address needs
    // it to name its interface.
    EXPECT_EQ(socket_address_text(*p.endpoint), "[fe80::1%4]:51820");
    EXPECT_EQ(p.endpoint->scopeId(), 4u);
    ASSERT_EQ(p.allowed_ips.size(), 3u);
    using Family = wireguard::IpNetwork::Family;
    // The result is not in input order: fd00::/64 was written first but comes last, after both
    // IPv4 networks.
    EXPECT_EQ(p.allowed_ips[0].family, Family::v4);
    EXPECT_EQ(p.allowed_ips[0].prefixLength, 8);
    EXPECT_EQ(p.allowed_ips[0].address[3], 0);
    EXPECT_EQ(p.allowed_ips[1].family, Family::v4);
    EXPECT_EQ(p.allowed_ips[1].prefixLength, 24);
    EXPECT_EQ(p.allowed_ips[1].address[3], 0);  // host bits cleared
    EXPECT_EQ(p.allowed_ips[2].family, Family::v6);
    EXPECT_EQ(p.persistent_keepalive, std::optional<uint16_t>(25));
    const PeerSettings& q = r.settings->peers[1];
    EXPECT_FALSE(q.preshared_key);
    EXPECT_EQ(socket_address_text(*q.endpoint), "192.0.2.1:51820");
    // A keepalive of 0 means off and is stored as no value, just like a member left out.
    EXPECT_FALSE(q.persistent_keepalive);
    EXPECT_TRUE(q.allowed_ips.empty());
}

// X25519 ignores the top bit of a public key and reduces the rest modulo 2^255 - 19, so different
// bytes can name the same peer. Comparing bytes or base64 text would let such a duplicate through.
TEST(ConfigReader, DuplicateKeysCompareAsCurvePoints) {
    // The same u-coordinate with bit 255 set, and a value at or above 2^255 - 19 against its reduction.
    Key32 a = key_of(9);
    Key32 b = a;
    // Both keys get a known top bit, since byte 31 of key_of(9) is 226 and has it set already: b
    // keeps 0xE2 and a becomes 0x62.
    b[31] |= 0x80;
    a[31] &= 0x7F;
    EXPECT_TRUE(same_public_key(a, b));
    Key32 p{};
    p.fill(0xFF);
    // In little-endian order the prime is 0xED, thirty bytes of 0xFF, then 0x7F. Adding 3 to the
    // first byte gives 0xF0 with no carry, so the value is the prime plus 3 and reduces to 3.
    p[0] = 0xED + 3;
    p[31] = 0x7F;
    Key32 three{};
    three[0] = 3;
    EXPECT_TRUE(same_public_key(p, three));
    EXPECT_FALSE(same_public_key(key_of(2), key_of(3)));
    // The first peer is unrelated to the other two, so the index 2 in the error shows that the
    // third was matched with the second.
    const std::string text = doc(",\"peers\":[" + peer(base64_key(a)) + "," + peer(base64_key(three)) + "," +
                                 peer(base64_key(p)) + "]");
    ConfigReadResult r = parse_config_json(text);
    ASSERT_FALSE(r.settings);
    EXPECT_EQ(r.error, "peers[2].public_key: duplicates an earlier peer");
}

// A configuration holds private keys and its errors may be logged, so a fault must be described
// without quoting the text around it.
TEST(JsonReader, FaultTextsNeverRepeatTheInput) {
    const std::string secret = kPriv.substr(0, 20);
    // Breaks off at different places while key text is being read: an unclosed string, a missing
    // colon after a name, a bare word, an unknown escape and a bare word in an array.
    for (const std::string& text : {"{\"private_key\":\"" + secret, "{\"" + secret + "\" 5}", secret,
                                    "{\"private_key\":\"" + secret + "\\q\"}", "[" + secret + "]"}) {
        JsonValue v;
        std::string error;
        ASSERT_FALSE(read_json(text, v, error)) << text;
        // Looks for only the first six characters, so a shortened quotation is caught too. The
        // position in the next check is what the reader gives in place of the text.
        EXPECT_EQ(error.find(secret.substr(0, 6)), std::string::npos) << error;
        EXPECT_NE(error.find("line 1 column"), std::string::npos) << error;
    }
}

// 127 levels are read and 128 are refused. A bound is needed because nested input could otherwise
// use as much stack or memory as the sender likes.
TEST(JsonReader, NestingLimitAndEscapes) {
    JsonValue v;
    std::string error;
    EXPECT_TRUE(read_json(nest(127), v, error)) << error;
    EXPECT_FALSE(read_json(nest(128), v, error));
    JsonValue s;
    // The surrogate pair must be joined into one character: 0x3D * 0x400 + 0x200 + 0x10000 is
    // U+1F600, four bytes in UTF-8. Encoding the halves separately would give six bytes that are
    // not valid UTF-8.
    ASSERT_TRUE(read_json("\"a\\u00e9\\ud83d\\ude00\\n\"", s, error)) << error;
    EXPECT_EQ(std::string(s.string.data(), s.string.size()), "a\xc3\xa9\xf0\x9f\x98\x80\n");
    // Covers lone surrogates, a raw control character, a cut-off UTF-8 sequence, incomplete or
    // zero-led numbers, a shortened literal and trailing commas. The last entry is a surrogate
    // written directly as UTF-8 bytes, which is refused like its escaped form.
    for (const char* bad : {"\"\\ud800\"", "\"\\udc00\"", "\"\x01\"", "\"\xc3\"", "01", "1.", "-", "tru",
                            "[1,]", "{\"a\":1,}", "\"\xed\xa0\x80\""}) {
        JsonValue b;
        EXPECT_FALSE(read_json(bad, b, error)) << bad;
    }
}

// The strings sit at three depths, as a member, in an array and in an object inside that array, so
// a wipe that stopped at the top level would fail. The structure and the number stay, which is why
// find() still works afterwards.
TEST(JsonReader, WipeClearsEveryStringValue) {
    JsonValue v;
    std::string error;
    ASSERT_TRUE(read_json("{\"a\":\"secret-one\",\"b\":[\"secret-two\",{\"c\":\"x\"}],\"d\":5}", v, error));
    wipe_json_value(v);
    EXPECT_TRUE(v.find("a")->string.empty());
    EXPECT_TRUE(v.find("b")->array[0].string.empty());
    EXPECT_TRUE(v.find("b")->array[1].find("c")->string.empty());
    EXPECT_EQ(v.find("d")->uint_value, 5u);
}

TEST(SocketAddressText, Forms) {
    using wireguard::SocketAddress;
    // An IPv4-mapped address prints its last four bytes in dotted form.
    EXPECT_EQ(socket_address_text(
                  SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}, 51820)),
              "[::ffff:192.0.2.1]:51820");
    // The groups are 2001:db8:0:0:1:0:0:1, with two zero runs of equal length. Only the first may
    // become "::", as a second one would make the text ambiguous.
    EXPECT_EQ(socket_address_text(
                  SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, 51820)),
              "[2001:db8::1:0:0:1]:51820");
    std::array<uint8_t, 16> loopback{};
    loopback[15] = 1;
    // A scope of 4 is printed inside the brackets, before the port. The first two addresses have
    // no scope and print no '%'.
    EXPECT_EQ(socket_address_text(SocketAddress::v6(loopback, 51820, 0, 4)), "[::1%4]:51820");
}

}  // namespace
}  // namespace tulvo::engine

#include "engine/tulvo_engine.h"
#include "ffi/c_string.hpp"

namespace tulvo::engine {
namespace {

// A NUL inside the text would end the C string early and hide what follows, so such bytes are
// removed and the rest is kept: "a\0b" becomes "ab".
TEST(CString, LeavesOutNulBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The explicit lengths matter: built from the literal alone, the string would stop at its
    // first NUL and the case would test nothing.
    for (const Case& c : {Case{std::string("a\0b", 3), "ab"}, Case{"", ""}, Case{std::string("\0\0", 2), ""},
                          Case{"plain", "plain"}}) {
        char* s = to_c_string(c.in);
        // Empty text, or text of nothing but NUL bytes, still gives a real empty string and not a
        // null pointer.
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), c.out);
        // The caller owns the returned string and hands it back through the library's own
        // function.
        tulvo_string_free(s);
    }
}

}  // namespace
}  // namespace tulvo::engine
