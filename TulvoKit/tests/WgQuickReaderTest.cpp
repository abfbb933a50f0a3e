/*
 * Runs wg-quick text through the reader and checks what comes out: a configuration with its import
 * notes, or the first error with its line, code and exact wording. Texts are built by appending
 * lines to a small valid beginning, so expected line numbers follow from the length of that
 * beginning. Error cases go through readError(), which turns the thrown error into a value that
 * can be compared. The last test covers the helpers that decide how much of a user's text may
 * appear in a message.
 */
#include <gtest/gtest.h>

#include "TestKeys.hpp"
#include "TulvoKit/ConfigChecks.hpp"

namespace tulvo {
namespace {

using Code = WgQuickError::Code;
using Section = WgQuickError::Section;

// K1 with leftover bits set in its last character, and K1 in URL-safe form.
const std::string K1NonCanonical = "18Blzn/wKwuCzSsw5zGPTabxZ8keyS+YgImdCYyTPIR=";
const std::string K1UrlSafe = "18Blzn_wKwuCzSsw5zGPTabxZ8keyS-YgImdCYyTPIQ=";

const std::string Head = "[Interface]\nPrivateKey = " + K1 + "\n";       // lines 1 and 2
const std::string PeerHead = Head + "[Peer]\nPublicKey = " + K2 + "\n";  // lines 3 and 4

// Hands back the error that reading throws. If reading succeeds, the test is marked as failed but
// goes on with a default error, so the remaining rows of a table still run. An exception of
// another type is not caught here and ends the calling test as a failure.
WgQuickError readError(const std::string& text) {
    try {
        TunnelConfig::parse(text, "t");
    } catch (const WgQuickError& e) {
        return e;
    }
    ADD_FAILURE() << "read succeeded:\n" << text;
    return {};
}

struct ErrorCase {
    std::string text;
    // Empty when no [Interface] exists, as there is no line to point at. A missing key inside a
    // section is reported at the header of that section.
    std::optional<std::int64_t> line;
    Code code;
    // Compared word for word. Number limits appear both here and in the code, so changing a range
    // means changing both.
    std::string message;
};

TEST(WgQuickReaderTest, ReportsTheFirstErrorWithItsLine) {
    const std::string key44 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const ErrorCase cases[] = {
        {Head + "[Peers]\n", 3, Code::unknownSection("Peers"),
         "Unknown section [Peers]; expected [Interface] or [Peer]."},
        {Head + "[ThisIsAVeryLongSectionName]\n", 3, Code::unknownSection("(hidden)"),
         "Unknown section [(hidden)]; expected [Interface] or [Peer]."},
        {"PublicKey = " + K2 + "\n" + Head, 1, Code::keyOutsideSection("PublicKey"),
         "'PublicKey' appears before any [Interface] or [Peer] section."},
        {"mtu = 1400\n", 1, Code::keyOutsideSection("MTU"),
         "'MTU' appears before any [Interface] or [Peer] section."},
        {"Foo = 1\n", 1, Code::keyOutsideSection("Foo"),
         "'Foo' appears before any [Interface] or [Peer] section."},
        {"Some-Key = 1\n", 1, Code::keyOutsideSection("(hidden)"),
         "'(hidden)' appears before any [Interface] or [Peer] section."},
        // A bare key reads as a setting with an empty value: its name is never shown.
        {"\n" + K2 + "\n", 2, Code::keyOutsideSection("(hidden)"),
         "'(hidden)' appears before any [Interface] or [Peer] section."},
        {Head + "Endpoint = 10.0.0.1:51820\n", 3, Code::keyInWrongSection("Endpoint", Section::peer),
         "'Endpoint' belongs in a [Peer] section, not in [Interface]."},
        {PeerHead + "DNS = 1.1.1.1\n", 5, Code::keyInWrongSection("DNS", Section::interface),
         "'DNS' belongs in the [Interface] section, not in [Peer]."},
        {"[Interface]\nPrivateKey =\n", 2, Code::missingValue("PrivateKey"), "PrivateKey has no value."},
        {Head + "ListenPort =\n", 3, Code::missingValue("ListenPort"), "ListenPort has no value."},
        {PeerHead + "Endpoint =\n", 5, Code::missingValue("Endpoint"), "Endpoint has no value."},
        {PeerHead + "PersistentKeepalive = # none\n", 5, Code::missingValue("PersistentKeepalive"),
         "PersistentKeepalive has no value."},
        {"[Interface]\nPrivateKey = " + key44.substr(0, 40) + "\n", 2, Code::invalidKey("PrivateKey"),
         "PrivateKey is not a valid WireGuard key; expected 44 base64 characters ending in '='."},
        {Head + "[Peer]\nPublicKey = " + K2 + " extra\n", 4, Code::invalidKey("PublicKey"),
         "PublicKey is not a valid WireGuard key; expected 44 base64 characters ending in '='."},
        {Head + "[Peer]\nPublicKey = " + K1UrlSafe + "\n", 4, Code::urlSafeKey("PublicKey"),
         "PublicKey uses URL-safe base64 ('-' and '_'); WireGuard keys use '+' and '/'. Copy the key again "
         "from its "
         "source."},
        {PeerHead + "PresharedKey = " + K1NonCanonical + "\n", 5, Code::nonCanonicalKey("PresharedKey"),
         "PresharedKey is not a correctly encoded WireGuard key; it may be damaged or truncated. Copy the "
         "key again "
         "from its source."},
        {Head + "Address = 10.0.0.300/24\n", 3, Code::invalidAddress("10.0.0.300/24"),
         "Address '10.0.0.300/24' is not a valid IP address or CIDR (for example 10.0.0.2/32 or "
         "fd00::2/128)."},
        {Head + "Address = 10.0.0.1%en0\n", 3, Code::invalidAddress("10.0.0.1%en0"),
         "Address '10.0.0.1%en0' is not a valid IP address or CIDR (for example 10.0.0.2/32 or "
         "fd00::2/128)."},
        {PeerHead + "AllowedIPs = 10.0.0.0/8, 10.0.0.0/33\n", 5, Code::invalidAllowedIP("10.0.0.0/33"),
         "AllowedIPs entry '10.0.0.0/33' is not a valid IP address or CIDR (for example 10.0.0.0/24 or "
         "::/0)."},
        {PeerHead + "AllowedIPs = fe80::1%en0/64\n", 5, Code::zoneInAllowedIP("fe80::1%en0/64"),
         "AllowedIPs entry 'fe80::1%en0/64' has an IPv6 zone ('%'), which is not allowed in AllowedIPs; "
         "remove the "
         "zone."},
        {Head + "MTU = 9000\n", 3, Code::invalidNumber("MTU", "9000", 68, 4064),
         "MTU '9000' is not valid; expected a number from 68 to 4064."},
        {Head + "MTU = 00\n", 3, Code::invalidNumber("MTU", "00", 68, 4064),
         "MTU '00' is not valid; expected a number from 68 to 4064."},
        {Head + "MTU = 67\n", 3, Code::invalidNumber("MTU", "67", 68, 4064),
         "MTU '67' is not valid; expected a number from 68 to 4064."},
        {Head + "ListenPort = 65536\n", 3, Code::invalidNumber("ListenPort", "65536", 0, 65535),
         "ListenPort '65536' is not valid; expected a number from 0 to 65535."},
        {Head + "ListenPort = 0000051820\n", 3, Code::invalidNumber("ListenPort", "0000051820", 0, 65535),
         "ListenPort '0000051820' is not valid; expected a number from 0 to 65535."},
        {PeerHead + "PersistentKeepalive = -1\n", 5,
         Code::invalidNumber("PersistentKeepalive", "-1", 0, 65535),
         "PersistentKeepalive '-1' is not valid; expected a number from 0 to 65535 or 'off'."},
        {PeerHead + "Endpoint = server.test\n", 5, Code::invalidEndpoint("server.test"),
         "Endpoint 'server.test' is not valid; expected host:port, 1.2.3.4:port or [ipv6]:port with a port "
         "up to "
         "65535."},
        {Head + "DNS = 1.2.3.999\n", 3, Code::invalidDNS("1.2.3.999"),
         "DNS entry '1.2.3.999' is neither an IP address nor a search domain."},
        {Head + "DNS = 10.0.0.0/24\n", 3, Code::invalidDNS("10.0.0.0/24"),
         "DNS entry '10.0.0.0/24' is neither an IP address nor a search domain."},
        {Head + "DNS = 1.1.1.1, fe80::53%en0\n", 3, Code::invalidDNS("fe80::53%en0"),
         "DNS server 'fe80::53%en0' has a zone ('%'), which a tunnel's DNS server cannot use; remove the "
         "zone or the "
         "server."},
        {Head + "DNS = 1.1.1.1\xE2\x80\x8B\n", 3, Code::forbiddenCharacter(0x200B),
         "The line contains a control or invisible character (U+200B), which is not allowed in a "
         "configuration."},
        {Head + "Foo\x7F = 1\n", 3, Code::forbiddenCharacter(0x7F),
         "The line contains a control or invisible character (U+7F), which is not allowed in a "
         "configuration."},
        // Checked before the line is classified, so also on a malformed line.
        {Head + "junk\x0Bjunk\n", 3, Code::forbiddenCharacter(0xB),
         "The line contains a control or invisible character (U+B), which is not allowed in a "
         "configuration."},
        {Head + "\xEF\xBB\xBF"
                "Address = 10.0.0.2/32\n",
         3, Code::forbiddenCharacter(0xFEFF),
         "The line contains a control or invisible character (U+FEFF), which is not allowed in a "
         "configuration."},
        {"", std::nullopt, Code::missingInterfaceSection(), "The configuration has no [Interface] section."},
        {"# comments\n# only\n", std::nullopt, Code::missingInterfaceSection(),
         "The configuration has no [Interface] section."},
        {"[Peer]\nPublicKey = " + K2 + "\n", std::nullopt, Code::missingInterfaceSection(),
         "The configuration has no [Interface] section."},
        {"# c\n[Interface]\nAddress = 10.0.0.2/32\n[Interface]\n", 2, Code::missingPrivateKey(),
         "The [Interface] section has no PrivateKey."},
        {PeerHead + "\n[Peer]\nAllowedIPs = 10.0.0.0/8\n", 6, Code::missingPublicKey(),
         "This [Peer] section has no PublicKey."},
        {"[Interface\n", 1, Code::unterminatedSectionHeader(), "Section header is missing its closing ']'."},
        {Head + "just words\n", 3, Code::notKeyValue(), "Expected a 'Key = value' line."},
        {Head + "= value\n", 3, Code::missingKeyName(), "The line starts with '=' and has no key name."},
        {"= value\n", 1, Code::missingKeyName(), "The line starts with '=' and has no key name."},
        // Line numbers count CR LF, lone CR and LF alike.
        {"[Interface]\r\nPrivateKey = " + K1 + "\r\rMTU = 9000\n", 4,
         Code::invalidNumber("MTU", "9000", 68, 4064),
         "MTU '9000' is not valid; expected a number from 68 to 4064."},
    };
    // In the non-canonical key the last character is R (17, binary 010001) instead of Q (16,
    // 010000). The 43 characters before '=' carry 258 bits for a key of 256, so the two lowest
    // bits of the last one must be zero. Such a key gets its own error, as does the URL-safe
    // alphabet, so that the user learns what to do about it.
    for (const auto& c : cases) {
        // Some rows differ from accepted input only slightly. MTU 00 is refused although a single
        // 0 is accepted and means absent. ListenPort 0000051820 is refused although 051820 is read
        // as 51820. A zone on an IPv4 address is an error, while one on an IPv6 interface address
        // is dropped with a note.
        const WgQuickError e = readError(c.text);
        // Equality covers line, message and code, including the values held in the code, so a row
        // fails if just one of them is off.
        EXPECT_EQ(e, WgQuickError(c.line, c.message, c.code)) << c.text << "\ngot: " << e.errorDescription();
    }
}

// Puts a key where an address, endpoint, number, DNS entry or section name is expected. Each of
// these errors quotes the offending text, so each has to pass it through the shortening first.
TEST(WgQuickReaderTest, ErrorsNeverShowKeysOrLongTokens) {
    // A key pasted into the wrong place shows as "(hidden)" in every message.
    const std::string texts[] = {
        Head + "Address = " + K2 + "\n",
        PeerHead + "Endpoint = " + K2 + ":51820x\n",
        PeerHead + "AllowedIPs = " + K2 + "\n",
        Head + "DNS = " + K2 + "\n",
        Head + "MTU = " + K2 + "\n",
        Head + "[" + K2 + "]\n",
    };
    for (const auto& text : texts) {
        const WgQuickError e = readError(text);
        // Looks for the first 16 characters only, so a message that shows just the beginning of
        // the key fails too.
        EXPECT_EQ(e.message.find(K2.substr(0, 16)), std::string::npos) << e.message;
        // Without this check a message that quoted nothing at all would pass.
        EXPECT_NE(e.message.find("(hidden)"), std::string::npos) << e.message;
    }
}

TEST(WgQuickReaderTest, ErrorDescriptionCarriesTheLine) {
    EXPECT_EQ(WgQuickError(7, "Bad.", Code::notKeyValue()).errorDescription(), "Line 7: Bad.");
    EXPECT_EQ(WgQuickError(std::nullopt, "No section.", Code::missingInterfaceSection()).errorDescription(),
              "No section.");
    // what() must give the same text as errorDescription(), for code that catches the error as a
    // standard exception. It is a C string, hence the comparison by content.
    EXPECT_STREQ(WgQuickError(3, "Bad.", Code::other()).what(), "Line 3: Bad.");
    EXPECT_NE(WgQuickError(1, "m", Code::other()), WgQuickError(2, "m", Code::other()));
    // Two codes of the same kind still differ when their limits do, here 4064 and 65535 as the
    // upper one.
    EXPECT_NE(Code::invalidNumber("MTU", "1", 68, 4064), Code::invalidNumber("MTU", "1", 0, 65535));
    EXPECT_EQ(Section::fromRawValue("Interface"), Section(Section::interface));
    EXPECT_EQ(Section::fromRawValue("Peer"), Section(Section::peer));
    // Raw values match exactly, with case and spaces. Setting names in a configuration are looser:
    // "mtu" is recognized as MTU.
    EXPECT_EQ(Section::fromRawValue("peer"), std::nullopt);
    EXPECT_EQ(Section::fromRawValue("Interface "), std::nullopt);
}

// A private key is all that a configuration needs. The name comes from the caller, not from the
// text.
TEST(WgQuickReaderTest, ReadsTheSmallestConfiguration) {
    const WgQuickImport read = TunnelConfig::parse(Head, "Home");
    EXPECT_EQ(read.config.name, "Home");
    EXPECT_EQ(read.config.interface.privateKey.base64(), K1);
    EXPECT_TRUE(read.config.peers.empty());
    EXPECT_TRUE(read.notes.empty());
    // The shorter call gives the configuration alone and drops the notes; apart from that it must
    // agree with parse().
    EXPECT_EQ(TunnelConfig::fromWgQuick(Head, "Home"), read.config);
}

TEST(WgQuickReaderTest, ReadsValues) {
    // Address, DNS and AllowedIPs gather values over commas and over repeated lines, in the order
    // written. One DNS list is split into servers and search domains by what each entry looks
    // like. The last line holds an invisible character that would be an error in front of the '#'.
    const std::string text =
        Head +
        "Address = 10.0.0.2/32\n"
        "Address = fd00::2/128, 10.0.0.3\n"
        "DNS = 1.1.1.1, fd00::53, lan\n"
        "DNS = corp.example.\n"
        "MTU = 4064\n"
        "ListenPort = 051820\n"
        "[Peer]\n"
        "PublicKey = " +
        K2 +
        "\n"
        "AllowedIPs = 10.0.0.5/24\n"
        "AllowedIPs = ::/0\n"
        "Endpoint = [2001:db8::1]:443\n"
        "PersistentKeepalive = 25\n"
        "Unknown = 1 # \xE2\x80\x8B: invisible characters after the comment sign are not checked\n";
    const WgQuickImport read = TunnelConfig::parse(text, "t");
    const InterfaceConfig& i = read.config.interface;
    std::vector<std::string> addresses;
    for (const auto& a : i.addresses) addresses.push_back(a.description());
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128", "10.0.0.3/32"}));
    EXPECT_EQ(i.dnsServers, (std::vector<std::string>{"1.1.1.1", "fd00::53"}));
    // The final dot of "corp.example." is kept as written.
    EXPECT_EQ(i.dnsSearchDomains, (std::vector<std::string>{"lan", "corp.example."}));
    EXPECT_EQ(i.mtu, 4064);
    EXPECT_EQ(i.listenPort, 51820);
    ASSERT_EQ(read.config.peers.size(), 1u);
    const PeerConfig& p = read.config.peers[0];
    EXPECT_EQ(p.publicKey.base64(), K2);
    ASSERT_EQ(p.allowedIPs.size(), 2u);
    EXPECT_EQ(p.allowedIPs[0].description(), "10.0.0.5/24");  // host bits kept
    // The brackets only separate the address from the port and are not part of the stored host.
    EXPECT_EQ(p.endpoint, Endpoint("2001:db8::1", 443));
    EXPECT_EQ(p.persistentKeepalive, 25);
    // Exactly one note also shows that repeating Address, DNS or AllowedIPs does not count as
    // setting a key twice.
    ASSERT_EQ(read.notes.size(), 1u);
    EXPECT_EQ(read.notes[0].code, ConfigIssue::Code::ignoredKey("Unknown"));
}

TEST(WgQuickReaderTest, ZeroAndOffMeanAbsent) {
    struct Case {
        std::string lines;
        std::optional<std::uint16_t> mtu, listenPort, keepalive;
    };
    // A later 0 clears an earlier number instead of being passed over, so 1420 followed by 0 ends
    // up absent. An empty MTU does the same, whereas an empty ListenPort or PersistentKeepalive is
    // an error. "Off" is recognized in mixed case. 68 and 65535 are the outer limits that are
    // still accepted as values.
    const Case cases[] = {
        {"MTU = 0\n", std::nullopt, std::nullopt, std::nullopt},
        {"MTU = 1420\nMTU =\n", std::nullopt, std::nullopt, std::nullopt},
        {"MTU = 1420\nMTU = 0\n", std::nullopt, std::nullopt, std::nullopt},
        {"MTU = 68\n", 68, std::nullopt, std::nullopt},
        {"ListenPort = 0\n", std::nullopt, std::nullopt, std::nullopt},
        {"ListenPort = 51820\nListenPort = 0\n", std::nullopt, std::nullopt, std::nullopt},
        {"[Peer]\nPublicKey = " + K2 + "\nPersistentKeepalive = Off\n", std::nullopt, std::nullopt,
         std::nullopt},
        {"[Peer]\nPublicKey = " + K2 + "\nPersistentKeepalive = 25\nPersistentKeepalive = 0\n", std::nullopt,
         std::nullopt, std::nullopt},
        {"[Peer]\nPublicKey = " + K2 + "\nPersistentKeepalive = 65535\n", std::nullopt, std::nullopt, 65535},
    };
    for (const auto& c : cases) {
        const TunnelConfig config = TunnelConfig::fromWgQuick(Head + c.lines, "t");
        EXPECT_EQ(config.interface.mtu, c.mtu) << c.lines;
        EXPECT_EQ(config.interface.listenPort, c.listenPort) << c.lines;
        // The rows on MTU and ListenPort have no peer, so the list must be checked before its
        // first element is read.
        const auto keepalive = config.peers.empty() ? std::nullopt : config.peers[0].persistentKeepalive;
        EXPECT_EQ(keepalive, c.keepalive) << c.lines;
    }
}

// Reduces notes to their ids in the given order, so a test can check which notes were made, and in
// what sequence, without repeating their texts.
std::vector<std::string> ids(const std::vector<ConfigIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& i : issues) out.push_back(i.id);
    return out;
}

TEST(WgQuickReaderTest, RepeatedSectionsMergeAndLaterValuesWin) {
    const std::string text = Head +                     // lines 1, 2
                             "Address = 10.0.0.2/32\n"  // 3
                             "[Interface]\n"            // 4
                             "PrivateKey = " +
                             K2 +
                             "\n"                       // 5
                             "Address = 10.0.0.3/32\n"  // 6
                             "MTU = 1400\n"             // 7
                             "MTU = 1380\n"             // 8
                             "[Peer]\nPublicKey = " +
                             K1 +
                             "\n"  // 9, 10
                             "[Peer]\nPublicKey = " +
                             K1 + "\n";  // 11, 12: peers never merge
    const WgQuickImport read = TunnelConfig::parse(text, "t");
    EXPECT_EQ(read.config.interface.privateKey.base64(), K2);
    EXPECT_EQ(read.config.interface.addresses.size(), 2u);
    EXPECT_EQ(read.config.interface.mtu, 1380);
    // Both peers have the same public key and are still kept apart; reading does not look for
    // duplicates.
    EXPECT_EQ(read.config.peers.size(), 2u);
    EXPECT_EQ(ids(read.notes), (std::vector<std::string>{"import.repeated-interface.4",
                                                         "import.repeated-key.5", "import.repeated-key.8"}));
    // Compares whole notes, since the id, the wording, the code and the last argument each carry
    // the line number or key on their own.
    EXPECT_EQ(
        read.notes[0],
        ConfigIssue("import.repeated-interface.4", ConfigIssue::Severity::warning,
                    "There is more than one [Interface] section (line 4); their settings were merged, with "
                    "later values replacing earlier ones.",
                    ConfigIssue::Code::repeatedInterfaceSection(), 4));
    EXPECT_EQ(read.notes[1],
              ConfigIssue("import.repeated-key.5", ConfigIssue::Severity::warning,
                          "PrivateKey is set more than once; the value on line 5 replaces the earlier one.",
                          ConfigIssue::Code::repeatedKey("PrivateKey"), 5));
}

TEST(WgQuickReaderTest, MakesImportNotesInOrder) {
    const std::string text = Head +                                              // 1, 2
                             "SaveConfig = true\n"                               // 3
                             "FwMark = 0x1\n"                                    // 4
                             "PostDown = iptables -D FORWARD -i %i -j ACCEPT\n"  // 5
                             "Table = 1234\n"                                    // 6
                             "Address = fe80::1%en0/64\n"                        // 7
                             "FwMark = 0x2\n"                                    // 8
                             "PreUp =\n"                                         // 9
                             "SaveConfig = false\n"                              // 10
                             "[Peer]\n"                                          // 11
                             "PublicKey = " +
                             K2 + "\n"  // 12
                             + K1 +
                             "\n"              // 13: a bare key, read as a setting with an empty value
                             "X-Custom = 1\n"  // 14
                             "[Interface]\n"   // 15
                             "Address = 2001:db8::1%utun3\n";  // 16
    const WgQuickImport read = TunnelConfig::parse(text, "t");
    using Severity = ConfigIssue::Severity;
    using C = ConfigIssue::Code;
    const std::vector<ConfigIssue> expected = {
        {"import.table", Severity::warning,
         "This configuration sets Table = 1234, which Tulvo does not support: routes for AllowedIPs will be "
         "installed "
         "in the main routing table.",
         C::customTable("1234"), 6},
        {"import.hooks", Severity::warning,
         "This configuration has PreUp, PostDown commands. Tulvo does not run them, so anything they set up, "
         "such as "
         "firewall or kill-switch rules, will be missing.",
         C::hooksNotRun({"PreUp", "PostDown"})},
        {"import.address-zone.7.0", Severity::warning,
         "The zone in Address 'fe80::1%en0/64' was dropped; fe80::1/64 is used.",
         C::addressZoneDropped("fe80::1%en0/64"), 7},
        {"import.ignored-key.13", Severity::warning,
         "Ignored: (hidden) on line 13 is not a setting Tulvo understands.", C::ignoredKey("(hidden)"), 13},
        {"import.ignored-key.14", Severity::warning,
         "Ignored: (hidden) on line 14 is not a setting Tulvo understands.", C::ignoredKey("(hidden)"), 14},
        {"import.repeated-interface.15", Severity::warning,
         "There is more than one [Interface] section (line 15); their settings were merged, with later "
         "values "
         "replacing earlier ones.",
         C::repeatedInterfaceSection(), 15},
        {"import.address-zone.16.4", Severity::warning,
         "The zone in Address '2001:db8::1%utun3' was dropped; 2001:db8::1/128 is used.",
         C::addressZoneDropped("2001:db8::1%utun3"), 16},
        {"import.fwmark", Severity::warning, "FwMark has no effect here and was ignored.", C::fwMarkIgnored(),
         8},
        {"import.saveconfig", Severity::warning, "SaveConfig is not supported and was ignored.",
         C::saveConfigIgnored(), 10},
    };
    EXPECT_EQ(read.notes, expected);
    std::vector<std::string> addresses;
    for (const auto& a : read.config.interface.addresses) addresses.push_back(a.description());
    // Dropping the zone leaves a given prefix alone, /64 here; the address without one becomes a
    // single host with /128.
    EXPECT_EQ(addresses, (std::vector<std::string>{"fe80::1/64", "2001:db8::1/128"}));
}

TEST(WgQuickReaderTest, OnlyTheLastTableCounts) {
    struct Case {
        std::string lines;
        std::optional<ConfigIssue::Code> code;
    };
    // main, auto and an empty value ask for the usual behavior and give no note, in whatever case
    // they are written. A later line replaces an earlier one completely: off followed by main
    // leaves nothing to report, and the repetition itself is not noted either.
    const Case cases[] = {
        {"Table = Main\n", std::nullopt},
        {"Table = auto\n", std::nullopt},
        {"Table =\n", std::nullopt},
        {"Table = OFF\n", ConfigIssue::Code::tableOff()},
        {"Table = off\nTable = main\n", std::nullopt},
        {"Table = main\nTable = 51820\n", ConfigIssue::Code::customTable("51820")},
    };
    for (const auto& c : cases) {
        const WgQuickImport read = TunnelConfig::parse(Head + c.lines, "t");
        if (!c.code) {
            EXPECT_TRUE(read.notes.empty()) << c.lines;
            // There is no note to look at in these rows, so the checks below must be skipped.
            continue;
        }
        // Guards the reads of notes[0] that follow.
        ASSERT_EQ(read.notes.size(), 1u) << c.lines;
        EXPECT_EQ(read.notes[0].id, "import.table");
        EXPECT_EQ(read.notes[0].code, *c.code);
        EXPECT_EQ(read.notes[0].line,
                  3 + static_cast<std::int64_t>(std::count(c.lines.begin(), c.lines.end(), '\n')) - 1);
    }
    // This wording has no mention of the main routing table, unlike the one for a numbered table.
    EXPECT_EQ(
        TunnelConfig::parse(Head + "Table = off\n", "t").notes[0].message,
        "This configuration sets Table = off, which Tulvo does not support: routes for AllowedIPs will be "
        "installed.");
}

TEST(WgQuickReaderTest, ShownForms) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // What matters is the length of an unbroken run: 15 letters are shown, 16 are hidden. A dot
    // ends a run, so only the 22 letters of the long label are replaced and .example.com stays.
    // The key, with '/', '+' and '=' in it, becomes a single placeholder. The invisible character
    // is removed first, which joins 8 and 8 letters into a run of 16; otherwise a key could be
    // shown in pieces.
    const Case values[] = {
        {"abc\tdef", "abcdef"},
        {"abcdefghijklmno", "abcdefghijklmno"},
        {"abcdefghijklmnop", "(hidden)"},
        {"10.0.0.300/24", "10.0.0.300/24"},
        {"10.0.0.1:99999", "10.0.0.1:99999"},
        {"averyveryverylonglabel.example.com", "(hidden).example.com"},
        {K1, "(hidden)"},
        // Invisible characters are dropped without ending a run.
        {"abcdefgh\xE2\x80\x8Bijklmnop", "(hidden)"},
        {"", ""},
    };
    for (const auto& c : values) EXPECT_EQ(shownValue(c.text), c.shown) << c.text;
    // Builds 100 single letters with spaces between them, 199 characters in all. No run comes near
    // 16, so this tests the length limit alone: the first 80 characters are kept and an ellipsis
    // is added.
    std::string spaced;
    for (int i = 0; i < 100; ++i) spaced += i == 0 ? "x" : " x";
    EXPECT_EQ(shownValue(spaced), spaced.substr(0, 80) + "\u2026");

    EXPECT_EQ(shownKeyName("Unknown1", false), "Unknown1");
    // With the second argument true, a name that would otherwise be shown is hidden as well.
    EXPECT_EQ(shownKeyName("Unknown1", true), "(hidden)");
    EXPECT_EQ(shownKeyName("", false), "(hidden)");
    EXPECT_EQ(shownKeyName("Some-Key", false), "(hidden)");
    // Twenty letters may be shown, but twenty characters with a digit among them may not, although
    // the short Unknown1 may. A hyphen or a letter outside ASCII hides the name at any length, and
    // an empty name gives the placeholder instead of nothing.
    EXPECT_EQ(shownKeyName("abcdefghijklmnopqrst", false), "abcdefghijklmnopqrst");
    EXPECT_EQ(shownKeyName("abcdefghijklmnopqrs1", false), "(hidden)");
    EXPECT_EQ(shownKeyName("Schlüssel", false), "(hidden)");
}

}  // namespace
}  // namespace tulvo
