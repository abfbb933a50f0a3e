// Unicode helpers for the configuration reader, the name rules and the shown forms.
// Texts travel as UTF-8 std::string; the rules work on Unicode scalars (char32_t).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::unicode {

// Not a Unicode scalar: marks a byte sequence that is not valid UTF-8 when a caller asks for it.
inline constexpr char32_t kInvalidSequence = 0x110000;
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8; every maximal ill-formed subsequence becomes one `replacement`.
std::u32string decodeUtf8(std::string_view text, char32_t replacement = kReplacement);
// Encodes scalars as UTF-8; anything that is not a scalar is written as U+FFFD.
std::string encodeUtf8(std::u32string_view scalars);
void appendUtf8(std::string& out, char32_t scalar);

// General category control, format, line separator or paragraph separator.
bool isControlFormatOrSeparator(char32_t scalar);
// The White_Space property.
bool isWhiteSpace(char32_t scalar);
// True for a code point that is a Unicode scalar value (not a surrogate, not above U+10FFFF).
bool isScalar(char32_t codePoint);

// Start offsets (in scalars) of the extended grapheme clusters of `scalars`, followed by
// scalars.size(); an empty text gives {0}.
std::vector<std::size_t> graphemeBoundaries(std::u32string_view scalars);
std::size_t graphemeCount(std::u32string_view scalars);

bool isAsciiLetter(char32_t c);
bool isAsciiDigit(char32_t c);
bool isAsciiAlnum(char32_t c);
std::string asciiLowercased(std::string_view text);

// Upper-case hexadecimal without leading zeros.
std::string hexUpper(unsigned long value);

}  // namespace tulvo::unicode
