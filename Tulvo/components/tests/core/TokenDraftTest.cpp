#include "Tulvo/components/core/TokenDraft.hpp"

#include <gtest/gtest.h>

namespace tulvo::components::core {
namespace {

TEST(TokenDraftTest, CommitsEachNewPieceOnce) {
    const struct {
        const char* what;
        QStringList tokens;
        QString draft;
        QStringList expected;
    } cases[] = {
        {"a letter and a comma", {}, QStringLiteral("a,"), {QStringLiteral("a")}},
        {"pasted with mixed separators",
         {},
         QStringLiteral("a b,c"),
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}},
        {"a token already in the list", {QStringLiteral("x")}, QStringLiteral("x,"), {QStringLiteral("x")}},
        {"the same piece twice", {}, QStringLiteral("x,x"), {QStringLiteral("x")}},
        {"case matters",
         {QStringLiteral("Home")},
         QStringLiteral("home"),
         {QStringLiteral("Home"), QStringLiteral("home")}},
        {"only separators", {QStringLiteral("a")}, QStringLiteral(", \t,"), {QStringLiteral("a")}},
        {"every kind of line break",
         {},
         QStringLiteral("a\nb\rc\r\nd\u0085e\u2028f\u2029g\vh\fi"),
         {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
          QStringLiteral("e"), QStringLiteral("f"), QStringLiteral("g"), QStringLiteral("h"),
          QStringLiteral("i")}},
        {"no separator at all", {}, QStringLiteral("10.0.0.2/32"), {QStringLiteral("10.0.0.2/32")}},
        {"pieces are not trimmed of other spaces",
         {},
         QStringLiteral("a\u00a0"),
         {QStringLiteral("a\u00a0")}},
        {"letters beyond the basic plane",
         {},
         QStringLiteral("caf\u00e9 \U0001F600"),
         {QStringLiteral("caf\u00e9"), QStringLiteral("\U0001F600")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(commitDraft(c.tokens, c.draft, isDefaultTokenSeparator), c.expected) << c.what;
}

TEST(TokenDraftTest, ACallersSeparatorsReplaceTheDefaults) {
    const TokenSeparator semicolon = [](char32_t c) { return c == U';'; };
    EXPECT_EQ(commitDraft({}, QStringLiteral("my net;other net"), semicolon),
              (QStringList{QStringLiteral("my net"), QStringLiteral("other net")}));
    EXPECT_FALSE(containsSeparator(QStringLiteral("a,b c"), semicolon));
    EXPECT_TRUE(containsSeparator(QStringLiteral("a;"), semicolon));
}

TEST(TokenDraftTest, RemovesOnlyATokenThatIsStillThere) {
    const QStringList tokens{QStringLiteral("a"), QStringLiteral("b")};
    EXPECT_EQ(removeToken(tokens, 0), QStringList{QStringLiteral("b")});
    EXPECT_EQ(removeToken(tokens, 1), QStringList{QStringLiteral("a")});
    EXPECT_EQ(removeToken(tokens, 2), std::nullopt);
    EXPECT_EQ(removeToken(tokens, -1), std::nullopt);
}

TEST(TokenDraftTest, FocusMovesToTheChipThatTakesThePlaceElseToTheField) {
    EXPECT_EQ(focusAfterRemoval(2, 1), 1);             // the next chip moved into its place
    EXPECT_EQ(focusAfterRemoval(2, 2), std::nullopt);  // the last chip went: the text field
    EXPECT_EQ(focusAfterRemoval(0, 0), std::nullopt);
}

}  // namespace
}  // namespace tulvo::components::core
