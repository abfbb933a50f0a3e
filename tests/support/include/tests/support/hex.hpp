// Bytes as hexadecimal digits, for finding a key's other spellings in what a test wrote.
#pragma once

#include <string>
#include <string_view>

namespace tulvo::testsupport {

inline std::string hexOf(std::string_view bytes, bool upperCase = false) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 0xf]);
    }
    return out;
}

}  // namespace tulvo::testsupport
