/*
 * Checks hexEncode and hexDigit against fixed strings in both letter cases, including empty input
 * and bytes whose leading zero must be kept.
 */
#include "TulvoKit/encoding/Hex.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tulvo;

namespace {

TEST(Hex, EncodesEachByteAsTwoDigitsInTheAskedCase) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{0x00}, "00", "00"},
        {{0x0f, 0xf0}, "0ff0", "0FF0"},
        {{0xde, 0xad, 0xbe, 0xef, 0x01}, "deadbeef01", "DEADBEEF01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lower);
        EXPECT_EQ(hexEncode(c.bytes), c.lower);
        EXPECT_EQ(hexEncode(c.bytes, HexCase::upper), c.upper);
    }
}

TEST(Hex, ADigitTakesOnlyTheLowFourBits) {
    EXPECT_EQ(hexDigit(0), '0');
    EXPECT_EQ(hexDigit(10), 'a');
    EXPECT_EQ(hexDigit(15, HexCase::upper), 'F');
    // The higher bits are dropped: 0x1c has the low nibble 0xc, and 0xabcd below has 0xd.
    EXPECT_EQ(hexDigit(0x1c), 'c');
    EXPECT_EQ(hexDigit(0xabcd, HexCase::upper), 'D');
}

}  // namespace
