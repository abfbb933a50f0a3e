#pragma once
// Standard base64 (RFC 4648 section 4) with "=" padding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo {

// The standard alphabet with "=" padding and no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// Strict decoding: the length must be a multiple of four, every character must be of the standard alphabet
// with "=" only as padding at the very end; white space and line breaks fail (nothing is skipped). The
// unused low bits of the last character before the padding are not tested.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace tulvo
