/*
 * Checks encoding and both forms of decoding, the one that returns a vector and the one that fills
 * a caller's buffer. A refused text gives an empty optional, which is distinct from empty text
 * decoding to zero bytes. The two LeftoverBits modes run through different decoders, so many
 * inputs are tried under both, and the results may differ only where leftover bits are set.
 */
#include "TulvoKit/encoding/Base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

using namespace tulvo;

namespace {

TEST(Base64, DecodesPaddingFormsStrictly) {
    EXPECT_EQ(*base64Decode(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(*base64Decode("Zg=="), std::vector<std::uint8_t>{'f'});
    EXPECT_EQ(*base64Decode("Zm8="), (std::vector<std::uint8_t>{'f', 'o'}));
    EXPECT_EQ(*base64Decode("Zm9v"), (std::vector<std::uint8_t>{'f', 'o', 'o'}));
    // In turn: too much padding, nothing but padding, data after padding, missing padding, a
    // second group after padding, and a line break.
    for (const char* bad : {"Z===", "====", "Zg=a", "Zg", "Zg==Zg==", "Zm9v\r\n"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
    EXPECT_EQ(base64Encode(std::vector<std::uint8_t>{'f', 'o'}), "Zm8=");
}

TEST(Base64, LeftoverBitsAreRefusedOrDroppedAsAsked) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::uint8_t>> strict, ignoring;
    };
    // 'g' is 32 (100000) and 'h' is 33 (100001): after "Z" the top two bits finish the byte 'f',
    // and the other four are left over.
    const Case cases[] = {
        {"Zg==", std::vector<std::uint8_t>{'f'}, std::vector<std::uint8_t>{'f'}},
        {"Zh==", std::nullopt, std::vector<std::uint8_t>{'f'}},  // 4 bits past the data
        {"Zm8=", std::vector<std::uint8_t>{'f', 'o'}, std::vector<std::uint8_t>{'f', 'o'}},
        {"Zm9=", std::nullopt, std::vector<std::uint8_t>{'f', 'o'}},  // 2 bits past the data
        {"Zm9", std::nullopt, std::nullopt},                          // padding missing
        {"Zm-=", std::nullopt, std::nullopt},                         // URL-safe alphabet
        {" Zm8=", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64Decode(c.text), c.strict);
        EXPECT_EQ(base64Decode(c.text, LeftoverBits::ignored), c.ignoring);
    }
}

TEST(Base64, RefusesBytesOutsideTheAlphabetInEveryMode) {
    // Bytes from 0x80 up (here UTF-8 "\u00e9" and lone high bytes), white space, the URL-safe pair.
    for (const char* text : {"Zm\xc3\xa9", "\xc3\xa9Zm", "Z\x80==", "Zm9\xff", "Zm 8", "Zm\t8", "Zm-_"}) {
        for (const auto leftoverBits : {LeftoverBits::mustBeZero, LeftoverBits::ignored}) {
            SCOPED_TRACE(testing::PrintToString(std::string(text)));
            EXPECT_FALSE(base64Decode(text, leftoverBits));
            // Eight bytes exceed what any of these texts could decode to, so a refusal cannot come
            // from lack of room.
            std::array<std::uint8_t, 8> out{};
            EXPECT_FALSE(base64Decode(text, out, leftoverBits));
        }
    }
}

TEST(Base64, DecodesIntoABufferThatHoldsIt) {
    for (const auto leftoverBits : {LeftoverBits::mustBeZero, LeftoverBits::ignored}) {
        std::array<std::uint8_t, 3> out{};
        EXPECT_EQ(base64Decode("Zm9v", out, leftoverBits), 3u);
        EXPECT_EQ(out, (std::array<std::uint8_t, 3>{'f', 'o', 'o'}));
        // One byte less than "Zm9v" decodes to.
        std::array<std::uint8_t, 2> small{};
        EXPECT_FALSE(base64Decode("Zm9v", small, leftoverBits));
    }
}

TEST(Base64, EncodesEveryLengthAndReadsItBack) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 8; ++n) {
        const std::string text = base64Encode(bytes);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(base64Decode(text), bytes);
        bytes.push_back(static_cast<std::uint8_t>(0xF0 + n));
    }
}

}  // namespace
