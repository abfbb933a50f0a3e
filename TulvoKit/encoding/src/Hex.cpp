/*
 * Turns bytes into hexadecimal text, with hexDigit doing the table lookup for each nibble that
 * hexEncode hands it.
 */
#include "TulvoKit/encoding/Hex.hpp"

namespace tulvo {

char hexDigit(unsigned value, HexCase letters) noexcept {
    static constexpr char lower[] = "0123456789abcdef";
    static constexpr char upper[] = "0123456789ABCDEF";
    return (letters == HexCase::upper ? upper : lower)[value & 0xF];
}

std::string hexEncode(std::span<const std::uint8_t> bytes, HexCase letters) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(hexDigit(byte >> 4, letters));
        // Passed whole because hexDigit masks with 0xF: 0xf0 gives '0' here.
        text.push_back(hexDigit(byte, letters));
    }
    return text;
}

}  // namespace tulvo
