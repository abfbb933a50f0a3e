/*
 * Checks which tunnel names are accepted, how a rejected one is explained to the user, and how
 * arbitrary text is turned into an acceptable name. The tables give input and expected result side
 * by side. The checker and the sanitizer are tied together at the end: what the sanitizer returns
 * for each of its cases has to pass the checker.
 */
#include <gtest/gtest.h>

#include "TulvoKit/ConfigChecks.hpp"

namespace tulvo {
namespace {

using Problem = TunnelNameProblem;

// Repeats whole strings, so a character made of several bytes stays intact; a count of zero or
// less gives an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One visible character made of 5 code points and 18 bytes, so 64 of them are 320 code points and
// 1152 bytes. A limit that counted either of those would reject a name that is allowed.
const std::string Family =
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl

TEST(TunnelNameTest, FindsTheFirstProblem) {
    struct Case {
        std::string name;
        std::optional<Problem> problem;
    };
    // Where several problems apply, the order decides. A forbidden character wins over outer
    // spaces and length, as in the row ending in '/', and a bad first character wins over length.
    // A tab is reported as forbidden character 9, not as whitespace. The literal with U+200B is
    // split because the b after \x8B would otherwise be read as another hex digit.
    const Case cases[] = {
        {"Office VPN", std::nullopt},
        {"", Problem::empty()},
        {" ", Problem::surroundingWhitespace()},
        {"\t", Problem::forbiddenCharacter(9)},
        {"Office/VPN", Problem::forbiddenCharacter(0x2F)},
        {"a\\b", Problem::forbiddenCharacter(0x5C)},
        {"a:b", Problem::forbiddenCharacter(0x3A)},
        {"$HOME", Problem::forbiddenCharacter(0x24)},
        {"say \"hi\"", Problem::forbiddenCharacter(0x22)},
        {"it's", Problem::forbiddenCharacter(0x27)},
        {"`x`", Problem::forbiddenCharacter(0x60)},
        {"a\xE2\x80\x8B"
         "b",
         Problem::forbiddenCharacter(0x200B)},
        {"a\nb", Problem::forbiddenCharacter(0x0A)},
        {"-vpn", Problem::forbiddenFirstCharacter()},
        {".vpn", Problem::forbiddenFirstCharacter()},
        {"vpn ", Problem::surroundingWhitespace()},
        {"\xC2\xA0vpn", Problem::surroundingWhitespace()},  // no-break space at an end
        {"my\xC2\xA0vpn", std::nullopt},                    // and inside
        {Family + " home", std::nullopt},                   // zero width joiners are allowed
        {repeat("a", 64), std::nullopt},
        {repeat("a", 65), Problem::tooLong()},
        {repeat(Family, 64), std::nullopt},  // counted in characters, not scalars or bytes
        {repeat(Family, 65), Problem::tooLong()},
        {"-" + repeat("a", 70), Problem::forbiddenFirstCharacter()},
        {" " + repeat("a", 70) + "/", Problem::forbiddenCharacter(0x2F)},
        // Bytes that are not UTF-8 are refused like a forbidden character.
        {"vpn\xFF", Problem::forbiddenCharacter(0xFFFD)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TunnelConfig::nameProblem(c.name), c.problem) << c.name;
        EXPECT_EQ(TunnelConfig::isValidName(c.name), !c.problem) << c.name;
    }
}

TEST(TunnelNameTest, Messages) {
    EXPECT_EQ(Problem::empty().message(), "The tunnel needs a name.");
    EXPECT_EQ(Problem::tooLong().message(), "The tunnel name is longer than 64 characters.");
    EXPECT_EQ(Problem::surroundingWhitespace().message(),
              "The tunnel name must not start or end with a space.");
    EXPECT_EQ(Problem::forbiddenFirstCharacter().message(),
              "The tunnel name must not start with '-' or '.'.");
    EXPECT_EQ(
        Problem::forbiddenCharacter(0x2F).message(),
        "The tunnel name contains a character that is not allowed: '/' (U+2F). Names cannot contain / \\ : $ "
        "quotes, backticks or control characters.");
    // A tab has no visible form, so only its code is given, without quotes. The same holds below
    // for U+D800, a surrogate that UTF-8 cannot encode, and for U+200B.
    EXPECT_EQ(Problem::forbiddenCharacter(9).message(),
              "The tunnel name contains a character that is not allowed: (U+9). Names cannot contain / \\ : "
              "$ quotes, "
              "backticks or control characters.");
    EXPECT_EQ(
        Problem::forbiddenCharacter(0xD800).message(),
        "The tunnel name contains a character that is not allowed: (U+D800). Names cannot contain / \\ : $ "
        "quotes, backticks or control characters.");
    EXPECT_EQ(Problem::forbiddenCharacter(0x200B).message().find('\''), std::string::npos);
}

TEST(TunnelNameTest, SanitizesAnyText) {
    struct Case {
        std::string text;
        std::string name;
    };
    // Trimming has to follow the cut: 63 letters, a space and ten more letters are cut to 64
    // characters, which leaves a space at the end, and the result is the 63 letters. Text with
    // nothing usable left becomes "Tunnel". The 80 characters of the fourth row are cut to 64, and
    // the stray byte in the last row is dropped.
    const Case cases[] = {
        {"  --.My: \"Home\" VPN  ", "My Home VPN"},
        {"/\\:$\"'` -. \t", "Tunnel"},
        {"", "Tunnel"},
        {repeat("abcd", 20), repeat("abcd", 16)},
        {repeat("a", 63) + " " + repeat("b", 10), repeat("a", 63)},
        {repeat(Family, 70), repeat(Family, 64)},
        {"Caf\xC3\xA9\xFF", "Caf\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(TunnelConfig::sanitizedName(c.text), c.name) << c.text;
    for (const auto& c : cases) EXPECT_TRUE(TunnelConfig::isValidName(TunnelConfig::sanitizedName(c.text)));
}

}  // namespace
}  // namespace tulvo
