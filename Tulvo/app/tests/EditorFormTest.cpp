/*
 * Pins down the small free functions that turn editor values into labels, readouts and yes-or-no
 * answers. Values go straight in and the results are compared, with no model or window between;
 * the on-demand check alone takes a whole preferences object. The tests share no state, and a Qt
 * application is ensured before each one.
 */
#include <gtest/gtest.h>

#include "Tulvo/app/core/EditorForm.hpp"
#include "Tulvo/app/testing/TestSupport.hpp"

namespace tulvo::app::core {
namespace {

using tulvo::app::testing::privateKeyText;
using tulvo::app::testing::publicKeyText;

class EditorFormTest : public ::testing::Test {
  protected:
    void SetUp() override { tulvo::testsupport::qt::ensureApplication(); }
};

TEST_F(EditorFormTest, PublicKeyReadoutOnlyForAValidPrivateKey) {
    const std::string key = privateKeyText(0xFB);
    const PublicKeyReadout invalid{false, "Enter a valid private key"};
    struct Case {
        std::string privateKey;
        bool valid;
    };
    // Swaps the two characters in which standard and URL-safe base64 differ. A key with neither
    // would leave urlSafe equal to key, and the table would then call the same text both valid and
    // invalid, so the assertion stops the test first.
    std::string urlSafe = key;
    for (char& c : urlSafe) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    ASSERT_NE(urlSafe, key) << "the fixture key must hold a character that differs in URL-safe base64";
    // Surrounding spaces and tabs are forgiven, a line break is not. A 32-byte key takes 44 base64
    // characters, the last being "=" padding, so the first 43 lack just that and are refused.
    for (const auto& c : std::vector<Case>{{key, true},
                                           {" \t" + key + "\t ", true},
                                           {key + "\n", false},
                                           {key.substr(0, 43), false},
                                           {urlSafe, false},
                                           {"", false},
                                           {"  ", false}}) {
        SCOPED_TRACE(c.privateKey);
        const auto readout = publicKeyReadout(c.privateKey);
        if (c.valid) {
            EXPECT_EQ(readout, (PublicKeyReadout{true, publicKeyText(0xFB)}));
        } else {
            EXPECT_EQ(readout, invalid);
        }
    }
}

TEST_F(EditorFormTest, GeneratedKeysAreNewValidKeys) {
    const std::string a = generatedPrivateKey();
    const std::string b = generatedPrivateKey();
    EXPECT_EQ(a.size(), 44u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(publicKeyReadout(a).valid);
}

TEST_F(EditorFormTest, PrivateKeyToggleSaysWhatItWillDo) {
    EXPECT_EQ(privateKeyToggleLabel(false), "Show Private Key");
    EXPECT_EQ(privateKeyToggleSymbol(false), "eye");
    EXPECT_EQ(privateKeyToggleLabel(true), "Hide Private Key");
    EXPECT_EQ(privateKeyToggleSymbol(true), "eye.slash");
}

TEST_F(EditorFormTest, AddressTokens) {
    for (const char* good : {"10.0.0.2", "10.0.0.2/32", "fd00::2/128", "0.0.0.0/0"}) {
        EXPECT_TRUE(isAddressToken(good)) << good;
    }
    // 256 exceeds the octet limit of 255, and 33 the IPv4 prefix limit of 32. Nothing is trimmed
    // here, so a leading space fails although publicKeyReadout() accepts one.
    for (const char* bad : {"10.0.0.256", "10.0.0.2/33", "vpn.example.com", " 10.0.0.2", ""}) {
        EXPECT_FALSE(isAddressToken(bad)) << bad;
    }
}

TEST_F(EditorFormTest, PeerTitlesFollowTheNumberOfPeers) {
    EXPECT_EQ(peerTitle(1, 1), "Peer");
    // The remove label keeps its number even for a lone peer, whose title has none.
    EXPECT_EQ(removePeerLabel(1), "Remove Peer 1");
    EXPECT_EQ(peerTitle(2, 1), "Peer 1");
    EXPECT_EQ(peerTitle(3, 3), "Peer 3");
    EXPECT_EQ(routingTitle(false), "Listed subnets only");
    EXPECT_EQ(routingTitle(true), "All traffic");
}

TEST_F(EditorFormTest, GroupTextMapsEmptyToNone) {
    EXPECT_EQ(groupText(std::nullopt), "");
    EXPECT_EQ(groupText(std::string("Work")), "Work");
    // Empty text alone means no group. A single space is kept as a name, since nothing is trimmed.
    EXPECT_EQ(groupFromText(""), std::nullopt);
    EXPECT_EQ(groupFromText(" "), std::optional<std::string>(" "));
    EXPECT_EQ(groupFromText(" Work "), std::optional<std::string>(" Work "));
}

TEST_F(EditorFormTest, NetworkNamesAreSeparatedByLineBreaksOnly) {
    for (char32_t c : {U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u2028', U'\u2029'}) {
        EXPECT_TRUE(isNetworkNameSeparator(c)) << static_cast<std::uint32_t>(c);
    }
    for (char32_t c : {U',', U' ', U'\t', U'a', U'\u00A0'}) {
        EXPECT_FALSE(isNetworkNameSeparator(c)) << static_cast<std::uint32_t>(c);
    }
    TunnelPreferences p;
    EXPECT_FALSE(showsOnDemandDetails(p));
    p.onDemand = true;
    EXPECT_TRUE(showsOnDemandDetails(p));
}

}  // namespace
}  // namespace tulvo::app::core
