/*
 * Covers the path from "host:port" text to an endpoint and back. Endpoint::parse applies the host
 * and port rules, while the two-argument constructor and the JSON form take the host as given.
 * From a built endpoint the tests read its description, its zone and the numeric text meant for
 * the engine, in which a zone name has become an interface index. The last tests call the text
 * helpers directly, at the edges of their rules. Most tests loop over a table and stream the input
 * into the failure message, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include <optional>
#include <string>
#include <vector>

#include "TulvoKit/Endpoint.hpp"
#include "TulvoKit/Json.hpp"

using namespace tulvo;

TEST(Endpoint, ParsesAcceptedForms) {
    struct Case {
        std::string text, host;
        std::uint16_t port;
    };
    // Spaces and tabs around the text are dropped. Without brackets the last colon starts the
    // port, so "fe80::1:51820" gives host "fe80::1" and port 51820. The host keeps its letter case
    // and its trailing dot, while leading zeros of the port vanish: "000080" is 80.
    const std::vector<Case> cases = {
        {"server.test:51820", "server.test", 51820},
        {"  server.test:51820\t", "server.test", 51820},
        {"192.0.2.1:51820", "192.0.2.1", 51820},
        {"[2001:db8::1]:51820", "2001:db8::1", 51820},
        {"[fe80::1%en0]:51820", "fe80::1%en0", 51820},
        {"fe80::1:51820", "fe80::1", 51820},
        {"fe80::1%en0:51820", "fe80::1%en0", 51820},
        {"my_host:1", "my_host", 1},
        {"server.test.:443", "server.test.", 443},
        {"Server.TEST:443", "Server.TEST", 443},
        {"host:0", "host", 0},
        {"host:000080", "host", 80},
        {"host:65535", "host", 65535},
        {"[::ffff:192.0.2.1]:1", "::ffff:192.0.2.1", 1},
    };
    for (const auto& c : cases) {
        const auto endpoint = Endpoint::parse(c.text);
        ASSERT_TRUE(endpoint) << "[" << c.text << "]";
        EXPECT_EQ(endpoint->host, c.host) << c.text;
        EXPECT_EQ(endpoint->port, c.port) << c.text;
        // Compared as endpoints, not as text, because the description may be spelled differently:
        // "fe80::1:51820" comes back as "[fe80::1]:51820".
        EXPECT_EQ(Endpoint::parse(endpoint->description()), endpoint) << c.text;
    }
}

TEST(Endpoint, RefusesBadForms) {
    // Each row is refused as a whole; nothing is repaired. A bare "2001:db8::1" has no port, and
    // splitting at its last colon would leave "2001:db8:", which is no address. Hosts made of
    // digits and dots must be full IPv4 addresses, so "10.0.1" does not pass as a name. The
    // unspecified address is refused in its different spellings, with or without a zone. A newline
    // at the end fails although a tab is dropped.
    const std::vector<std::string> bad = {
        "server.test",
        "server.test:",
        ":51820",
        "server.test:65536",
        "server.test:1234567890",
        "server.test:+80",
        "server.test: 80",
        "server.test:80\n",
        "[2001:db8::1]",
        "[2001:db8::1]51820",
        "[2001:db8::1:51820",
        "[192.0.2.1]:80",
        "[server.test]:80",
        "2001:db8::1",
        "[fe80::1%]:80",
        "[fe80::1%en 0]:80",
        "[fe80::1%" + std::string(33, 'a') + "]:80",
        "10.0.1:80",
        "12345:80",
        "-host.test:80",
        "host-.test:80",
        "host.-test:80",
        "host..test:80",
        ".:80",
        std::string(64, 'a') + ".test:80",
        std::string(254, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, ".") + ":80",
        "my host:80",
        "h\xC3\xA9.test:80",
        "0.0.0.0:51820",
        "[::]:51820",
        "[::%en0]:51820",
        "[0:0::0]:1",
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(Endpoint::parse(text)) << "[" << text << "]";
    // 253 characters is the longest host name.
    std::string longest = std::string(253, 'a');
    // Dots at these places give labels of 63, 63, 63 and 61 characters. With three dots that makes
    // 253, and no label passes the limit of 63, so the total length alone is on trial.
    for (std::size_t i : {63u, 127u, 191u}) longest[i] = '.';
    EXPECT_TRUE(Endpoint::parse(longest + ":80"));
    // The closing dot does not count towards the limit: this host has 254 characters and still
    // passes.
    EXPECT_TRUE(Endpoint::parse(longest + ".:80"));
}

TEST(Endpoint, DescriptionBracketsIPv6Hosts) {
    // The brackets keep the colons of the address apart from the colon before the port; names and
    // IPv4 addresses go without them.
    EXPECT_EQ(Endpoint("2001:db8::1", 51820).description(), "[2001:db8::1]:51820");
    EXPECT_EQ(Endpoint("fe80::1%en0", 51820).description(), "[fe80::1%en0]:51820");
    EXPECT_EQ(Endpoint("server.test", 51820).description(), "server.test:51820");
    EXPECT_EQ(Endpoint("192.0.2.1", 0).description(), "192.0.2.1:0");
}

TEST(Endpoint, LiteralsAndZones) {
    struct Case {
        std::string host;
        bool isLiteral;
        std::optional<std::string> zone;
        std::string withoutZone;
    };
    const std::vector<Case> cases = {
        {"192.0.2.1", true, std::nullopt, "192.0.2.1"}, {"2001:db8::1", true, std::nullopt, "2001:db8::1"},
        {"fe80::1%en0", true, "en0", "fe80::1"},        {"server.test", false, std::nullopt, "server.test"},
        {"10.0.1", false, std::nullopt, "10.0.1"},      {"192.0.2.1%x", false, std::nullopt, "192.0.2.1%x"},
    };
    for (const auto& c : cases) {
        // Built directly rather than parsed, since some of these hosts would be refused as text.
        // The port plays no part in the checks.
        const Endpoint endpoint(c.host, 1);
        EXPECT_EQ(endpoint.isIPLiteral(), c.isLiteral) << c.host;
        EXPECT_EQ(endpoint.zone(), c.zone) << c.host;
        EXPECT_EQ(endpoint.hostWithoutZone(), c.withoutZone) << c.host;
    }
}

TEST(Endpoint, LiteralEngineText) {
    // The index can differ between machines, so the expected text is built from a lookup at run
    // time. if_nametoindex returns 0 for an unknown name, and the test stops there on a system
    // without an interface called "lo".
    const auto loopback = if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    struct Case {
        std::string host;
        std::uint16_t port;
        std::optional<std::string> text;
    };
    // A numeric zone is taken as the index and written without leading zeros, so "007" becomes 7;
    // other zones are looked up by interface name. Where no numeric text can be made, as for a
    // host name or an unknown interface, the result is empty instead of a partial text.
    const std::vector<Case> cases = {
        {"192.0.2.1", 51820, "192.0.2.1:51820"},
        {"2001:db8::1", 443, "[2001:db8::1]:443"},
        {"fe80::1%lo", 51820, "[fe80::1%" + std::to_string(loopback) + "]:51820"},
        {"fe80::1%7", 51820, "[fe80::1%7]:51820"},
        {"fe80::1%007", 51820, "[fe80::1%7]:51820"},
        {"fe80::1%0", 51820, std::nullopt},  // 0 is looked up as a name and names nothing
        {"fe80::1%nosuchif0", 51820, std::nullopt},
        {"vpn.test", 51820, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Endpoint(c.host, c.port).literalEngineText(), c.text) << c.host;
}

TEST(EndpointTextTests, ParseDecimalInt) {
    EXPECT_EQ(parseDecimalInt("0"), 0);
    // Nine characters is the limit, counted with leading zeros, so the value stays at or below
    // 999999999 and fits a 32-bit int. Ten digits fail even where the number itself would fit, as
    // 1234567890 does.
    EXPECT_EQ(parseDecimalInt("123456789"), 123456789);
    EXPECT_EQ(parseDecimalInt("000000007"), 7);
    for (const char* bad : {"", "1234567890", "-1", "+1", " 1", "1a", "1 "})
        EXPECT_FALSE(parseDecimalInt(bad)) << bad;
}

TEST(EndpointTextTests, ZoneIdentifiers) {
    // "0" is well formed here, although literalEngineText() finds no interface for it: this helper
    // judges the spelling and not whether the interface exists.
    for (const char* good : {"en0", "utun3", "a.b_c-d", "0"})
        EXPECT_TRUE(isValidZoneIdentifier(good)) << good;
    EXPECT_TRUE(isValidZoneIdentifier(std::string(32, 'z')));
    EXPECT_FALSE(isValidZoneIdentifier(std::string(33, 'z')));
    for (const char* bad : {"", "en 0", "\xC3\xA9n0", "en%0"})
        EXPECT_FALSE(isValidZoneIdentifier(bad)) << bad;
}

TEST(EndpointTextTests, HostNamesAndLiterals) {
    EXPECT_TRUE(isValidHostName("a"));
    EXPECT_TRUE(isValidHostName("a."));
    EXPECT_FALSE(isValidHostName("."));
    EXPECT_FALSE(isValidHostName(""));
    EXPECT_FALSE(isValidHostName("a.."));
    EXPECT_TRUE(containsNonDigitOrDot("1.2.a"));
    EXPECT_FALSE(containsNonDigitOrDot("1.2.3"));
    // One character that is neither digit nor dot is enough for true, so empty text gives false.
    EXPECT_FALSE(containsNonDigitOrDot(""));
    EXPECT_TRUE(isIPAddressLiteral("10.0.0.1"));
    EXPECT_FALSE(isIPAddressLiteral("10.0.0.0/8"));
    // The two helpers differ on zones: isIPAddressLiteral refuses them, while isIPv6Literal
    // accepts one after an IPv6 address as long as it is not empty.
    EXPECT_FALSE(isIPAddressLiteral("fe80::1%en0"));
    EXPECT_TRUE(isIPv6Literal("fe80::1%en0"));
    EXPECT_FALSE(isIPv6Literal("192.0.2.1"));
    EXPECT_FALSE(isIPv6Literal("192.0.2.1%en0"));
    EXPECT_FALSE(isIPv6Literal("fe80::1%"));
}

TEST(Endpoint, JsonForm) {
    EXPECT_EQ(json::encode(Endpoint("2001:db8::1", 51820)), R"({"host":"2001:db8::1","port":51820})");
    // The text rules do not apply to the JSON form.
    EXPECT_EQ(json::decode<Endpoint>(R"({"host":"any host at all","port":0})"),
              Endpoint("any host at all", 0));
    // Both keys are required, and the port must be a JSON number from 0 to 65535; the string "1"
    // is not converted.
    EXPECT_FALSE(json::tryDecode<Endpoint>(R"({"host":"h"})"));
    EXPECT_FALSE(json::tryDecode<Endpoint>(R"({"port":1})"));
    EXPECT_FALSE(json::tryDecode<Endpoint>(R"({"host":"h","port":65536})"));
    EXPECT_FALSE(json::tryDecode<Endpoint>(R"({"host":"h","port":-1})"));
    EXPECT_FALSE(json::tryDecode<Endpoint>(R"({"host":"h","port":"1"})"));
}
