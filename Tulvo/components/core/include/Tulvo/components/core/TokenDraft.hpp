#pragma once
// The rules of the token field: which typed characters end a token, how what was typed becomes
// tokens, how a token is removed and where the keyboard focus goes after a chip is removed.
// QtCore only; TokenField (Tulvo/components/TokenField.hpp) applies them.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace tulvo::components::core {

// Whether a character ends a token.
using TokenSeparator = std::function<bool(char32_t)>;

// Comma, space, tab and the line breaks: line feed, vertical tab, form feed, carriage return,
// next line, line and paragraph separator.
bool isDefaultTokenSeparator(char32_t c) noexcept;

bool containsSeparator(const QString& text, const TokenSeparator& isSeparator);

// The draft cut at every separator, empty pieces left out; the pieces are not trimmed.
QStringList draftPieces(const QString& draft, const TokenSeparator& isSeparator);

// The tokens after committing a draft: each piece not yet among them (exact comparison) is
// appended, in order. Validity plays no part: an invalid token is kept and only marked.
QStringList commitDraft(QStringList tokens, const QString& draft, const TokenSeparator& isSeparator);

// The tokens without the one at `index`; none when there is no token there (any more).
std::optional<QStringList> removeToken(QStringList tokens, qsizetype index);

// After the remove button of the chip at `removed` went, with `remaining` chips left: the index
// of the chip whose remove button takes the focus (the one that moved into its place), or none
// for the text field.
std::optional<qsizetype> focusAfterRemoval(qsizetype remaining, qsizetype removed) noexcept;

}  // namespace tulvo::components::core
