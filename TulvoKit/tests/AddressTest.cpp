/*
 * Pins down how IPCIDR reads, prints, compares and serializes address prefixes. Many checks are
 * tables of text, which the cidr helper turns into values, throwing with the offending text if a
 * literal does not parse. The parsing tests call IPCIDR::parse directly, since the helper rests on
 * it. Host bits beyond the prefix are kept in the value, printed and compared for equality, but
 * ignored by containment and overlap.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/Json.hpp"

using namespace tulvo;

namespace {

IPCIDR cidr(std::string_view text) {
    auto value = IPCIDR::parse(text);
    if (!value) throw std::runtime_error("test prefix does not parse: " + std::string(text));
    return *value;
}

}  // namespace

TEST(IPCIDR, ParsesTextForms) {
    struct Case {
        std::string text;
        IPCIDR::Family family;
        int prefixLength;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", IPCIDR::Family::v4, 8, "10.0.0.0/8"},
        {"1.2.3.4", IPCIDR::Family::v4, 32, "1.2.3.4/32"},
        {"0.0.0.0/0", IPCIDR::Family::v4, 0, "0.0.0.0/0"},
        {"10.1.2.3/8", IPCIDR::Family::v4, 8, "10.1.2.3/8"},
        {"10.0.0.0/0008", IPCIDR::Family::v4, 8, "10.0.0.0/8"},
        {"::", IPCIDR::Family::v6, 128, "::/128"},
        {"::/0", IPCIDR::Family::v6, 0, "::/0"},
        {"2001:DB8::1/64", IPCIDR::Family::v6, 64, "2001:db8::1/64"},
        {"::ffff:192.0.2.1", IPCIDR::Family::v6, 128, "::ffff:c000:201/128"},
        {"fd00::1/128", IPCIDR::Family::v6, 128, "fd00::1/128"},
    };
    for (const auto& c : cases) {
        const auto value = IPCIDR::parse(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(value->family(), c.family) << c.text;
        EXPECT_EQ(value->prefixLength(), c.prefixLength) << c.text;
        EXPECT_EQ(value->description(), c.description) << c.text;
        // Printing must be lossless: the description parses back to an equal value, whatever
        // spelling came in.
        EXPECT_EQ(IPCIDR::parse(value->description()), value) << c.text;
    }
}

TEST(IPCIDR, RefusesMalformedText) {
    // Leading zeros are refused in an octet (010, 00), yet allowed in a prefix length up to a
    // point: /0008 parses in the test above, /0000000008 does not. Surrounding spaces, signs,
    // zones and brackets are refused rather than stripped.
    const std::vector<std::string> bad = {
        "",
        "/8",
        "10.0.0.0/",
        "10.0.0.0/33",
        "10.0.0.0/+8",
        "10.0.0.0/8/9",
        "10.0.0/8",
        "10.0.0.0.0",
        "010.0.0.0/8",
        "10.0.0.256",
        " 10.0.0.0/8",
        "10.0.0.0/8 ",
        "fe80::1%en0",
        "[::1]",
        "::1/129",
        "10.0.0.0/0000000008",
        "10.0.0.x",
        "1:2:3:4:5:6:7:8:9",
        "10.00.0.0",
        "::g",
        "10.0.0.0/-1",
    };
    for (const auto& text : bad) EXPECT_FALSE(IPCIDR::parse(text)) << "[" << text << "]";
}

TEST(IPCIDR, ValidatingConstructor) {
    // Four bytes belong to v4 and sixteen to v6; a mismatch is refused even though the length 8
    // would suit either family. The upper limits 32 and 128 are themselves valid.
    const std::vector<std::uint8_t> four(4), sixteen(16);
    EXPECT_FALSE(IPCIDR::make(IPCIDR::Family::v4, sixteen, 8));
    EXPECT_FALSE(IPCIDR::make(IPCIDR::Family::v6, four, 8));
    EXPECT_FALSE(IPCIDR::make(IPCIDR::Family::v4, four, -1));
    EXPECT_FALSE(IPCIDR::make(IPCIDR::Family::v4, four, 33));
    EXPECT_FALSE(IPCIDR::make(IPCIDR::Family::v6, sixteen, 129));
    EXPECT_TRUE(IPCIDR::make(IPCIDR::Family::v4, four, 32));
    EXPECT_TRUE(IPCIDR::make(IPCIDR::Family::v6, sixteen, 128));
}

TEST(IPCIDR, CompressesIPv6Text) {
    // The longest run of zero groups is shortened, and the first one on a tie: 1:0:0:2:0:0:0:3
    // loses its run of three, 1:0:0:2:0:0:3:4 its first run of two. A lone zero group stays 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0:0:0:0:0:0:0:0", "::"},
        {"2001:0db8:0:0:0:0:0:1", "2001:db8::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cidr(in).addressString(), out) << in;
}

TEST(IPCIDR, NetworkAddressAndMask) {
    EXPECT_EQ(cidr("10.1.2.3/8").networkAddress(), cidr("10.0.0.0/8"));
    EXPECT_EQ(cidr("fd00::1234/64").networkAddress(), cidr("fd00::/64"));
    // A /20 keeps the top four bits of the third octet; 1 has none of them set, so it becomes 0.
    EXPECT_EQ(cidr("192.168.1.77/20").networkAddress(), cidr("192.168.0.0/20"));
    EXPECT_EQ(cidr("10.1.2.3/32").networkAddress(), cidr("10.1.2.3/32"));
    EXPECT_EQ(cidr("fd00::1/128").networkAddress(), cidr("fd00::1/128"));

    const std::vector<std::pair<std::string, std::string>> masks = {
        {"0.0.0.0/0", "0.0.0.0"},        {"1.2.3.4/32", "255.255.255.255"}, {"1.0.0.0/9", "255.128.0.0"},
        {"1.0.0.0/20", "255.255.240.0"}, {"1.0.0.0/31", "255.255.255.254"}, {"fd00::/64", ""},
    };
    for (const auto& [in, mask] : masks) EXPECT_EQ(cidr(in).subnetMaskString(), mask) << in;
}

TEST(IPCIDR, DefaultRoute) {
    EXPECT_TRUE(cidr("0.0.0.0/0").isDefaultRoute());
    EXPECT_TRUE(cidr("::/0").isDefaultRoute());
    // A zero length is not enough: the address must be zero as well.
    EXPECT_FALSE(cidr("1.2.3.4/0").isDefaultRoute());
    EXPECT_FALSE(cidr("0.0.0.0/1").isDefaultRoute());
}

TEST(IPCIDR, ContainmentAndOverlap) {
    struct Case {
        std::string a, b;
        bool aContainsB, bContainsA, overlap;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", "10.1.0.0/16", true, false, true},
        {"10.0.0.0/8", "192.168.0.0/16", false, false, false},
        {"0.0.0.0/0", "::/0", false, false, false},
        {"10.1.2.3/8", "10.200.0.0/16", true, false, true},
        {"10.0.0.0/8", "10.0.0.0/8", true, true, true},
        {"0.0.0.0/0", "203.0.113.9/32", true, false, true},
        {"fd00::/64", "fd00::1/128", true, false, true},
        {"fd00::/64", "fd01::/64", false, false, false},
        {"10.0.0.0/24", "10.0.1.0/24", false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cidr(c.a).contains(cidr(c.b)), c.aContainsB) << c.a << " " << c.b;
        EXPECT_EQ(cidr(c.b).contains(cidr(c.a)), c.bContainsA) << c.a << " " << c.b;
        EXPECT_EQ(cidr(c.a).overlaps(cidr(c.b)), c.overlap) << c.a << " " << c.b;
        EXPECT_EQ(cidr(c.b).overlaps(cidr(c.a)), c.overlap) << c.a << " " << c.b;
    }
}

TEST(IPCIDR, EqualityIncludesBitsBeyondThePrefix) {
    EXPECT_NE(cidr("10.1.2.3/8"), cidr("10.0.0.0/8"));
    EXPECT_EQ(cidr("10.0.0.0/8"), cidr("10.0.0.0/8"));
    EXPECT_EQ(std::hash<IPCIDR>{}(cidr("fd00::/8")), std::hash<IPCIDR>{}(cidr("fd00::/8")));
}

TEST(IPCIDR, JsonForm) {
    EXPECT_EQ(json::encode(cidr("10.1.2.3/8")), "\"10.1.2.3/8\"");
    EXPECT_EQ(json::decode<IPCIDR>("\"10.1.2.3/8\""), cidr("10.1.2.3/8"));
    const auto result = json::tryDecode<IPCIDR>("\"10.0.0.0/33\"");
    // Stops the test on an unexpected success, before error() is read.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(result.error().debugDescription(), "invalid CIDR 10.0.0.0/33");

    EXPECT_EQ(json::encode(IPCIDR::Family(IPCIDR::Family::v6)), "\"v6\"");
    EXPECT_EQ(json::decode<IPCIDR::Family>("\"v4\""), IPCIDR::Family::v4);
    EXPECT_FALSE(json::tryDecode<IPCIDR::Family>("\"V4\""));
    EXPECT_FALSE(IPCIDR::Family::fromRawValue("ipv4"));
}
