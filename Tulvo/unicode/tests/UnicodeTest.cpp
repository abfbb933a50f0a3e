// The way the app's UTF-8 text goes to ICU and back, and the locale ICU is asked for.

#include <gtest/gtest.h>

#include <unicode/locid.h>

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

// The full mapping, with its context rules, and no locale's own.
TEST(Unicode, LowercasesWithoutAnyLocalesRules) {
    const struct {
        const char* text;
        const char* lowered;
    } cases[] = {
        {"Office VPN", "office vpn"},
        {"ÄÖÜ", "äöü"},
        {"IDLE", "idle"},
        {"İstanbul", "i\u0307stanbul"},  // one capital becomes two code points
        {"ΟΔΟΣ", "οδος"},                // a final sigma
        {"a\xFFZ", "a\xEF\xBF\xBDz"},
    };
    // Even where the process runs in Turkish, whose own rules would lower I to a dotless ı.
    const icu::Locale before = icu::Locale::getDefault();
    for (const char* locale : {"en_US", "tr_TR"}) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        for (const auto& c : cases) EXPECT_EQ(lowercased(c.text), c.lowered) << locale << ": " << c.text;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(before, status);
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
