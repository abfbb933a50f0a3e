/*
 * Tests the WireGuard key type from input to output. A key enters as 32 raw bytes or as strict
 * base64, and both factories return an empty result for anything else. Its bytes are stored
 * unchanged; clamping is applied when a private key is generated and when a public key is derived.
 * Key text leaves through base64() and JSON, while printing yields a fixed placeholder.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TulvoKit/Json.hpp"
#include "TulvoKit/WGKey.hpp"

using namespace tulvo;

namespace {

// Reads two digits per byte and drops an odd one at the end.
std::vector<std::uint8_t> hexBytes(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    // Written as i + 1 < size() because size() - 1 would wrap around for empty text.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// Expects 64 hex digits: another length yields no key, and the result is dereferenced without a
// check.
WGKey keyFromHex(std::string_view hex) {
    return *WGKey::fromRawValue(hexBytes(hex));
}

// 32 bytes are 256 bits. 42 base64 digits hold 252 of them, and the 43rd holds the last four plus
// two spare bits, followed by one padding sign.
const std::string zeroKeyText = std::string(43, 'A') + "=";

}  // namespace

TEST(WGKey, RawValueMustHoldExactly32Bytes) {
    EXPECT_FALSE(WGKey::fromRawValue(std::vector<std::uint8_t>{}));
    EXPECT_FALSE(WGKey::fromRawValue(std::vector<std::uint8_t>(31)));
    EXPECT_FALSE(WGKey::fromRawValue(std::vector<std::uint8_t>(33)));
    const auto zero = WGKey::fromRawValue(std::vector<std::uint8_t>(32));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->base64(), zeroKeyText);
}

TEST(WGKey, Base64RoundTripOfCanonicalText) {
    const std::string text = "YAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8=";
    const auto key = WGKey::fromBase64(text);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->base64(), text);
    EXPECT_EQ(key->base64().size(), 44u);
}

TEST(WGKey, LeftoverBitsBeforePaddingAreIgnored) {
    // "B" and "D" differ from "A" only in the two bits that fall beyond the 32nd byte.
    for (char last : {'B', 'C', 'D'}) {
        std::string text = zeroKeyText;
        // Index 42 is the last digit before the padding. B, C and D stand for 1, 2 and 3, which
        // touch only the two spare bits; E stands for 4 and sets the lowest bit of the key.
        text[42] = last;
        const auto key = WGKey::fromBase64(text);
        ASSERT_TRUE(key) << text;
        EXPECT_EQ(*key, *WGKey::fromBase64(zeroKeyText));
        // The key writes its own canonical text, so comparing base64 input with output is no test
        // of equality; compare the keys.
        EXPECT_EQ(key->base64(), zeroKeyText);
        EXPECT_NE(key->base64(), text);
    }
    // "E" sets a bit that belongs to the last byte.
    std::string text = zeroKeyText;
    text[42] = 'E';
    EXPECT_NE(*WGKey::fromBase64(text), *WGKey::fromBase64(zeroKeyText));
}

TEST(WGKey, RefusesBase64ThatIsNotStrictlyStandard) {
    const std::string good = "YAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8=";
    // Nothing is trimmed or mended, so callers must strip white space before handing the text
    // over. Valid base64 of 31 or 33 bytes fails as well.
    const std::vector<std::string> bad = {
        " " + good,
        good + " ",
        good.substr(0, 20) + "\n" + good.substr(20),
        "YAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW-=",  // URL-safe alphabet
        "YAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW_=",
        good.substr(0, 43),                                  // padding missing
        "YAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW==",      // 31 bytes
        "YAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8AAA==",  // 33 bytes
        "YAnz=M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8=",      // padding inside
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(WGKey::fromBase64(text)) << "[" << text << "]";
}

TEST(WGKey, DescriptionsNeverShowKeyBytes) {
    for (const auto& key : {*WGKey::fromBase64(zeroKeyText), WGKey::generatePrivate()}) {
        EXPECT_EQ(key.description(), "WGKey(redacted)");
        EXPECT_EQ(key.debugDescription(), "WGKey(redacted)");
        std::ostringstream out;
        out << key;
        EXPECT_EQ(out.str(), "WGKey(redacted)");
        // GoogleTest prints values this way when an assertion fails, so a failing key comparison
        // does not put key bytes into the log.
        EXPECT_EQ(testing::PrintToString(key), "WGKey(redacted)");
    }
}

TEST(WGKey, PublicKeyFollowsX25519) {
    // RFC 7748, section 6.1.
    const auto alice = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    EXPECT_EQ(alice.publicKey(),
              keyFromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    const auto bob = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(bob.publicKey(),
              keyFromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
}

TEST(WGKey, PublicKeyIgnoresTheBitsThatClampingFixes) {
    const auto key = WGKey::generatePrivate();
    const auto expected = key.publicKey();
    // Pairs of byte index and bit mask. Clamping clears the low three bits of byte 0 and the top
    // bit of byte 31, and sets the bit below it, so flipping these cannot alter the public key.
    const std::vector<std::pair<std::size_t, std::uint8_t>> flips = {
        {0, 0x01}, {0, 0x02}, {0, 0x04}, {0, 0x07}, {31, 0x80}, {31, 0x40}, {31, 0xC0}};
    for (auto [index, mask] : flips) {
        auto bytes = key.rawValue();
        bytes[index] ^= mask;
        const WGKey changed(bytes);
        EXPECT_EQ(changed.publicKey(), expected) << index << "/" << int(mask);
        EXPECT_EQ(changed.rawValue()[index], bytes[index]);  // the stored bytes stay as they are
    }
}

TEST(WGKey, GeneratedKeysAreClampedAndDistinct) {
    const auto first = WGKey::generatePrivate();
    // Five bits are fixed, so an unclamped random key would pass by chance about once in 32 tries;
    // 64 rounds make that very unlikely.
    for (int i = 0; i < 64; ++i) {
        const auto key = WGKey::generatePrivate();
        EXPECT_EQ(key.rawValue()[0] & 0x07, 0);
        EXPECT_EQ(key.rawValue()[31] & 0x80, 0);
        EXPECT_EQ(key.rawValue()[31] & 0x40, 0x40);
        EXPECT_NE(key, first);
    }
}

TEST(WGKey, EqualKeysHashEqually) {
    const auto a = WGKey::generatePrivate();
    // Rebuilt from the bytes instead of copied, so equality and hash must depend on the content.
    const WGKey b(a.rawValue());
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<WGKey>{}(a), std::hash<WGKey>{}(b));
}

TEST(WGKey, JsonForm) {
    const auto key = *WGKey::fromBase64("YAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8=");
    EXPECT_EQ(json::encode(key), "\"YAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8=\"");
    EXPECT_EQ(json::decode<WGKey>("\"YAnz6M5Y4xRKUEUZlDDpwDH80VIqI8wYW6Ys7yNqEW8=\""), key);

    // 16 bytes of base64: the key's own error.
    auto result = json::tryDecode<WGKey>("\"AAAAAAAAAAAAAAAAAAAAAA==\"");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(result.error().debugDescription(), "invalid WireGuard key");

    result = json::tryDecode<WGKey>("42");
    ASSERT_FALSE(result);
    // A number is refused for its type, before the rules for key text come into play.
    EXPECT_EQ(result.error().kind(), DecodingError::Kind::typeMismatch);
}
