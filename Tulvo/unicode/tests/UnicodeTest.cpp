// The way the app's UTF-8 text goes to ICU and back, and the locale ICU is asked for.

#include <gtest/gtest.h>

#include <string>

#include "Tulvo/unicode/Unicode.hpp"

namespace tulvo::unicode {
namespace {

TEST(Unicode, KeepsValidTextAndReplacesEachInvalidSequence) {
    const struct {
        std::string text;
        std::string back;
        int32_t codePoints;
    } cases[] = {
        {"", "", 0},
        {"office", "office", 6},
        {"Büro ☃", "Büro ☃", 6},
        {"\xF0\x9F\x90\x8D snake", "\xF0\x9F\x90\x8D snake", 7},      // outside the first plane
        {std::string("a\0b", 3), std::string("a\0b", 3), 3},          // an embedded NUL is text too
        {"a\xFFz", "a\xEF\xBF\xBDz", 3},                              // a stray byte
        {"a\xC3", "a\xEF\xBF\xBD", 2},                                // a cut-off sequence at the end
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 3},  // an encoded surrogate
    };
    for (const auto& c : cases) {
        const icu::UnicodeString u = fromUTF8(c.text);
        EXPECT_EQ(u.countChar32(), c.codePoints) << c.text;
        EXPECT_EQ(toUTF8(u), c.back) << c.text;
    }
}

TEST(Unicode, NamesTheLocaleThatTextsAreFormattedIn) {
    const struct {
        const char* qtName;
        const char* icuName;
    } cases[] = {
        {"C", "en_US"}, {"", "en_US"}, {"en_US", "en_US"}, {"de_DE", "de_DE"}, {"c", "c"}, {"C_US", "C_US"},
    };
    for (const auto& c : cases) EXPECT_EQ(localeName(c.qtName), c.icuName) << '"' << c.qtName << '"';
}

}  // namespace
}  // namespace tulvo::unicode
