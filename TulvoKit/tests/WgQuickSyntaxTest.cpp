/*
 * Checks the lexical layer of the reader on small literal inputs: cutting text into lines,
 * classing each line as section, setting, blank or malformed, and splitting a value into list
 * items. The first three tests go through the same call, which turns a whole text into line
 * objects carrying the raw text, a kind and a derived key. The last one works on a bare value
 * string. The tests share no state, so a new case only needs a new row in a table.
 */
#include <gtest/gtest.h>

#include "TulvoKit/WgQuickSyntax.hpp"

namespace tulvo {
namespace {

using Kind = WgQuickSyntax::Line::Kind;

struct ClassifyCase {
    const char* text;
    Kind kind;
    // No key and an empty key differ: blank and malformed lines give nullopt, while "[]" and "=
    // value" give "".
    std::optional<std::string> key;
};

TEST(WgQuickSyntaxTest, ClassifiesLines) {
    // The kind keeps the spelling of the text and only the key is lower-cased. A setting splits at
    // its first equals sign, so "PrivateKey=abc=" keeps the trailing "=" that Base64 padding
    // needs.
    const ClassifyCase cases[] = {
        {"[Interface]", Kind::section("Interface"), "interface"},
        {"  [ peer ]  # second site", Kind::section("peer"), "peer"},
        {"[INTERFACE]", Kind::section("INTERFACE"), "interface"},
        {"[]", Kind::section(""), ""},
        {"[Interface", Kind::malformed(), std::nullopt},
        {"[", Kind::malformed(), std::nullopt},
        {"[Peer] = 1", Kind::malformed(), std::nullopt},
        {"PrivateKey=abc=", Kind::setting("PrivateKey", "abc="), "privatekey"},
        {"Endpoint = 10.0.0.1:51820 # home", Kind::setting("Endpoint", "10.0.0.1:51820"), "endpoint"},
        {"\tMTU\t=\t1280\t", Kind::setting("MTU", "1280"), "mtu"},
        {"= value", Kind::setting("", "value"), ""},
        {"Key =", Kind::setting("Key", ""), "key"},
        {"just words", Kind::malformed(), std::nullopt},
        {"# only a comment", Kind::blank(), std::nullopt},
        {" \t \t", Kind::blank(), std::nullopt},
        {"", Kind::blank(), std::nullopt},
        // Only ASCII letters are lower-cased in keys.
        {"ÄDDRESS = 1", Kind::setting("ÄDDRESS", "1"), "Äddress"},
        // A form feed is not trimmed: it stays in the content and the line is no setting.
        {"\fjunk", Kind::malformed(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto lines = WgQuickSyntax::lines(c.text);
        ASSERT_EQ(lines.size(), 1u) << c.text;
        // Trimming and comment removal show in the kind and key alone; the text stays as it was
        // given.
        EXPECT_EQ(lines[0].text, c.text);
        EXPECT_EQ(lines[0].kind, c.kind) << c.text;
        EXPECT_EQ(lines[0].key(), c.key) << c.text;
    }
}

TEST(WgQuickSyntaxTest, CutsLinesAtEveryBreakKind) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // N breaks give N + 1 lines. "\r\n" is one break but "\n\r" is two, so "\n\r" gives three
    // empty lines.
    const Case cases[] = {
        {"a\r\nb\rc\n", {"a", "b", "c", ""}},
        {"\n\r", {"", "", ""}},
        {"\r\r", {"", "", ""}},
        {"", {""}},
        {"x", {"x"}},
        {"\xEF\xBB\xBF[Interface]\nA = 1", {"[Interface]", "A = 1"}},
        // A byte-order mark that does not open the text stays in its line.
        {"a\n\xEF\xBB\xBF"
         "b",
         {"a",
          "\xEF\xBB\xBF"
          "b"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        for (const auto& line : WgQuickSyntax::lines(c.text)) texts.push_back(line.text);
        EXPECT_EQ(texts, c.lines);
    }
    // A mark left in front of the bracket would keep the line from reading as a section.
    const auto withBom = WgQuickSyntax::lines("\xEF\xBB\xBF[Interface]");
    EXPECT_EQ(withBom[0].kind, Kind::section("Interface"));
}

TEST(WgQuickSyntaxTest, InvalidUtf8ReadsAsReplacementCharacters) {
    // The literal is split because a hex escape swallows following hex digits, and "b" is one.
    const auto lines = WgQuickSyntax::lines(
        "Name = a\xFF"
        "b\n\xC3");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, Kind::setting("Name",
                                           "a\xEF\xBF\xBD"
                                           "b"));
    // A lead byte cut off by the end of the text becomes one U+FFFD.
    EXPECT_EQ(lines[1].text, "\xEF\xBF\xBD");
}

TEST(WgQuickSyntaxTest, SplitsListItems) {
    struct Case {
        std::string value;
        std::vector<std::string> items;
    };
    // Commas, spaces and tabs all separate, and a run of them yields no empty item.
    const Case cases[] = {
        {"10.0.0.2/32, fd00::2/128", {"10.0.0.2/32", "fd00::2/128"}},
        {"a,,b", {"a", "b"}},
        {"a b\tc", {"a", "b", "c"}},
        {"", {}},
        {" ,\t, ", {}},
        // A comma with a combining mark is one character, not a separator.
        {"a,\xCC\x81"
         "b,c",
         {"a,\xCC\x81"
          "b",
          "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(WgQuickSyntax::listItems(c.value), c.items) << c.value;
}

}  // namespace
}  // namespace tulvo
