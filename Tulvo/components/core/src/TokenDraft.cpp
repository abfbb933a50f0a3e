/*
 * Splits typed text into tokens and edits the token list by value, so callers get a new list back.
 * commitDraft builds on draftPieces, and both take the separator test from the caller.
 */
#include "Tulvo/components/core/TokenDraft.hpp"

namespace tulvo::components::core {

bool isDefaultTokenSeparator(char32_t c) noexcept {
    switch (c) {
        case U',':
        case U' ':
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U'\u0085':
        case U'\u2028':
        case U'\u2029':
            return true;
        default:
            return false;
    }
}

bool containsSeparator(const QString& text, const TokenSeparator& isSeparator) {
    // Walks whole code points, not UTF-16 units, so a character outside the basic plane reaches
    // the test in one piece.
    for (const char32_t c : text.toUcs4())
        if (isSeparator(c)) return true;
    return false;
}

QStringList draftPieces(const QString& draft, const TokenSeparator& isSeparator) {
    QStringList pieces;
    std::u32string piece;
    const auto flush = [&] {
        if (!piece.empty())
            pieces.append(QString::fromUcs4(piece.data(), static_cast<qsizetype>(piece.size())));
        piece.clear();
    };
    for (const char32_t c : draft.toUcs4()) {
        if (isSeparator(c))
            flush();
        else
            piece.push_back(c);
    }
    // The last piece has no separator after it and would be lost without this.
    flush();
    return pieces;
}

QStringList commitDraft(QStringList tokens, const QString& draft, const TokenSeparator& isSeparator) {
    // Each piece is checked against the growing list, so repeats within the draft drop out too:
    // [a] with "b,a,b" gives [a, b].
    for (const QString& piece : draftPieces(draft, isSeparator))
        if (!tokens.contains(piece, Qt::CaseSensitive)) tokens.append(piece);
    return tokens;
}

std::optional<QStringList> removeToken(QStringList tokens, qsizetype index) {
    if (index < 0 || index >= tokens.size()) return std::nullopt;
    tokens.removeAt(index);
    return tokens;
}

std::optional<qsizetype> focusAfterRemoval(qsizetype remaining, qsizetype removed) noexcept {
    // With 3 chips left, removing index 1 focuses the new chip 1; removing index 3, the former
    // last, gives none.
    if (removed >= 0 && removed < remaining) return removed;
    return std::nullopt;
}

}  // namespace tulvo::components::core
