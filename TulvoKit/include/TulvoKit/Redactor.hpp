// Removes WireGuard keys from any text before it is logged, recorded or shown.
#pragma once

#include <string>
#include <string_view>

namespace tulvo {

struct Redactor {
    Redactor() = delete;

    // What every key found is replaced with.
    static constexpr std::string_view placeholder = "(redacted)";

    // The text with every 32-byte key (64 hexadecimal digits, or base64 in standard, URL-safe,
    // percent-encoded or backslash-escaped form, also broken over a line) replaced by
    // `placeholder`. Works on bytes: everything else comes back byte for byte, so valid UTF-8
    // stays valid. Never fails; holds no state.
    static std::string redact(std::string_view text);
};

}  // namespace tulvo
