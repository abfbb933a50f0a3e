/*
 * Checks that keys inside free text are replaced by a placeholder while the text around them stays
 * byte for byte. One sample key is written as base64, URL-safe, percent-escaped, JSON-escaped and
 * hex text, and a table places these forms in various surroundings. Near misses that must stay
 * untouched stand beside the matches. Every result is redacted a second time, which must change
 * nothing.
 */
#include <gtest/gtest.h>

#include "TulvoKit/Redactor.hpp"
#include "TulvoKit/WGKey.hpp"

namespace tulvo {
namespace {

// Continues behind the inserted text, which matters when the replacement contains the searched
// text: in a/b the slash at 1 becomes \/ and the search goes on at 3. Starting again at 1 would
// find the new slash forever. The searched text must not be empty.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

// A key whose base64 holds "+" and "/", so that every written form differs from the standard one.
WGKey::Bytes sampleBytes() {
    // The first three bytes are four 6-bit groups of 62, giving "++++", and the next three are
    // four groups of 63, giving "////".
    WGKey::Bytes bytes{0xFB, 0xEF, 0xBE, 0xFF, 0xFF, 0xFF};
    // The cast keeps the low eight bits: i = 6 gives 233, and i = 7 gives 270, stored as 14.
    for (std::size_t i = 6; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return bytes;
}

std::string hexOf(const WGKey::Bytes& bytes, bool upper) {
    const std::string digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned value = bytes[i];
        // High half first, so 0xFB is written as f and then b.
        out.push_back(digits[value >> 4]);
        out.push_back(digits[value & 0xF]);
    }
    return out;
}

TEST(RedactorTest, ReplacesEveryWrittenFormOfAKey) {
    const std::string R(Redactor::placeholder);
    const std::string std64 = WGKey(sampleBytes()).base64();
    // Stops the test if the sample loses these characters, because the escaped forms would then
    // equal the standard one and prove nothing.
    ASSERT_NE(std64.find('+'), std::string::npos);
    ASSERT_NE(std64.find('/'), std::string::npos);
    const std::string urlSafe = replaceAll(replaceAll(std64, "+", "-"), "/", "_");
    const std::string percent = replaceAll(replaceAll(replaceAll(std64, "+", "%2B"), "/", "%2F"), "=", "%3D");
    // The hex digits of a percent escape may be written in either case, so both spellings are
    // tried.
    const std::string percentLower =
        replaceAll(replaceAll(replaceAll(std64, "+", "%2b"), "/", "%2f"), "=", "%3d");
    const std::string escaped = replaceAll(std64, "/", "\\/");
    // 32 bytes are 256 bits and need 43 characters of 6 bits, followed by one "=". The 43
    // characters hold 258 bits, and the two spare ones are zero in the canonical form.
    const std::string unpadded = std64.substr(0, 43);
    const std::string hex = hexOf(sampleBytes(), false);
    const std::string other = "18Blzn/wKwuCzSsw5zGPTabxZ8keyS+YgImdCYyTPIQ=";
    // The same 43 characters with a data-less low bit set: not the canonical form of any key.
    const std::string otherNonCanonical = other.substr(0, 42) + "R";

    struct Case {
        std::string text;
        std::string expected;
    };
    // Hex needs a run of exactly 64 digits: 63 or 65 stay, while g or x before the key ends the
    // run. A base64 key may be split once if at least 8 of its 43 characters stand on each side:
    // splits after 8 and 35 match, after 7 and 36 they do not. The gap may be 12 blanks but not
    // 13, and not two line breaks. A matched gap disappears together with the key.
    const Case cases[] = {
        {"", ""},
        {"nothing here: 10.0.0.1/24, host:51820, caf\xC3\xA9 \xE2\x9C\x93",
         "nothing here: 10.0.0.1/24, host:51820, caf\xC3\xA9 \xE2\x9C\x93"},
        {"PrivateKey = " + std64 + "\n", "PrivateKey = " + R + "\n"},
        {std64, R},
        {"key=" + std64 + ",next", "key=" + R + ",next"},
        {"https://example.test/?k=" + urlSafe + "&x=1", "https://example.test/?k=" + R + "&x=1"},
        {"k%3D" + percent + "&x=1", "k%3D" + R + "&x=1"},
        {"k=" + percentLower, "k=" + R},
        {"{\"key\":\"" + escaped + "\"}", "{\"key\":\"" + R + "\"}"},
        {"psk " + hex, "psk " + R},
        {"psk " + hexOf(sampleBytes(), true) + ".", "psk " + R + "."},
        {hex.substr(0, 63), hex.substr(0, 63)},
        {hex + "0", hex + "0"},
        {"0x" + hex, "0x" + R},
        {"a" + hex, "a" + hex},  // 65 digits: no key
        {"g" + hex, "g" + R},
        {unpadded, R},
        {otherNonCanonical, otherNonCanonical},
        {"id " + unpadded + " end", "id " + R + " end"},
        // Broken over a line break, with blanks around it.
        {"PublicKey = " + std64.substr(0, 20) + "\n  " + std64.substr(20), "PublicKey = " + R},
        {std64.substr(0, 20) + "\r\n" + std64.substr(20), R},
        {std64.substr(0, 20) + "\r" + std64.substr(20), R},
        {"\"" + std64.substr(0, 20) + "\\n" + std64.substr(20) + "\"", "\"" + R + "\""},
        {std64.substr(0, 8) + " " + std64.substr(8), R},
        {std64.substr(0, 35) + "\t" + std64.substr(35), R},
        {std64.substr(0, 20) + "\n\n" + std64.substr(20), std64.substr(0, 20) + "\n\n" + std64.substr(20)},
        {std64.substr(0, 7) + "\n" + std64.substr(7), std64.substr(0, 7) + "\n" + std64.substr(7)},
        {std64.substr(0, 36) + "\n" + std64.substr(36), std64.substr(0, 36) + "\n" + std64.substr(36)},
        {std64.substr(0, 20) + std::string(12, ' ') + std64.substr(20), R},
        {std64.substr(0, 20) + std::string(13, ' ') + std64.substr(20),
         std64.substr(0, 20) + std::string(13, ' ') + std64.substr(20)},
        // A longer run keeps what stands before its last 43 characters.
        {"XYZ" + std64, "XYZ" + R},
        {std64 + " " + other, R + " " + R},
        {std64 + other, R + R},
        // A 43-character key glued to a 64-digit one: both go.
        {other.substr(0, 43) + hex, R + R},
        // Incomplete escapes at the end of the text.
        {unpadded + "%3", R + "%3"},
        {"x%2", "x%2"},
        {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87: " + std64 + " \xE2\x9C\x93",
         "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87: " + R + " \xE2\x9C\x93"},
        {"bytes \xFF\xFE " + std64 + " \xC3", "bytes \xFF\xFE " + R + " \xC3"},
    };
    for (const auto& c : cases) {
        const std::string once = Redactor::redact(c.text);
        EXPECT_EQ(once, c.expected) << c.text;
        // The placeholder, joined to what is left around it, must not look like a key itself, so
        // text that passes through redaction twice stays the same.
        EXPECT_EQ(Redactor::redact(once), once) << c.text;
    }
}

}  // namespace
}  // namespace tulvo
