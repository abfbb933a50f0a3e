#pragma once
// Hexadecimal text: one digit a nibble, two a byte, most significant first.

#include <cstdint>
#include <span>
#include <string>

namespace tulvo {

enum class HexCase { lower, upper };

// The digit of the low four bits of `value`.
char hexDigit(unsigned value, HexCase letters = HexCase::lower) noexcept;

// Two digits a byte, in order, with nothing between them.
std::string hexEncode(std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower);

}  // namespace tulvo
