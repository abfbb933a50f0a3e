#pragma once
// Standard base64 (RFC 4648 section 4): the standard alphabet with "=" padding, no line breaks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo {

// What decoding does with the low bits of the last character before the padding, which carry no
// data: the standard encoding leaves them zero.
enum class LeftoverBits {
    mustBeZero,  // strict: text with such bits set is not base64
    ignored,     // dropped, as key readers of other tools do
};

std::string base64Encode(std::span<const std::uint8_t> bytes);

// Strict decoding: the length must be a multiple of four, every character must be of the standard
// alphabet with "=" only as padding at the very end; white space and line breaks fail (nothing is
// skipped).
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text,
                                                      LeftoverBits leftoverBits = LeftoverBits::mustBeZero);
// The same into `out` (for secrets: nothing is copied elsewhere): the number of bytes, or nothing
// when the text is not base64 or `out` is too small for it.
std::optional<std::size_t> base64Decode(std::string_view text, std::span<std::uint8_t> out,
                                        LeftoverBits leftoverBits = LeftoverBits::mustBeZero);

}  // namespace tulvo
