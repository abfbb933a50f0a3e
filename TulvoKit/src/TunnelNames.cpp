// Tunnel name rules: which names are accepted, why one is refused, and how any text becomes an
// accepted name.
#include "TunnelNames.hpp"

#include "UnicodeText.hpp"

namespace tulvo::names {
namespace {

bool isForbidden(char32_t c) {
    if (c == unicode::kInvalidSequence) return true;
    if (c == U'\t') return true;
    // The zero-width non-joiner and joiner are format characters, so they have to be let through
    // before the general test below would refuse them; emoji sequences and some scripts need them.
    if (c == U'\u200C' || c == U'\u200D') return false;
    if (unicode::isControlFormatOrSeparator(c)) return true;
    switch (c) {
        case U'/':
        case U'\\':
        case U':':
        case U'$':
        case U'"':
        case U'\'':
        case U'`':
            return true;
        default:
            return false;
    }
}

// A byte sequence that is not UTF-8 reads as a forbidden character; it is reported as U+FFFD.
std::u32string decodeName(std::string_view name) {
    return unicode::decodeUtf8(name, unicode::kInvalidSequence);
}

// The order of the tests decides which problem is reported: " a/b" gives the slash, not the
// leading space. The empty test comes first because front() and back() need at least one
// character.
std::optional<TunnelNameProblem> problemOf(const std::u32string& scalars) {
    if (scalars.empty()) return TunnelNameProblem::empty();
    for (char32_t c : scalars) {
        if (isForbidden(c)) {
            return TunnelNameProblem::forbiddenCharacter(
                c == unicode::kInvalidSequence ? unicode::kReplacement : c);
        }
    }
    if (unicode::isWhiteSpace(scalars.front()) || unicode::isWhiteSpace(scalars.back())) {
        return TunnelNameProblem::surroundingWhitespace();
    }
    if (scalars.front() == U'-' || scalars.front() == U'.')
        return TunnelNameProblem::forbiddenFirstCharacter();
    // Length is counted in user-perceived characters, so a letter followed by a combining accent
    // counts as one.
    if (unicode::graphemeCount(scalars) > static_cast<std::size_t>(kMaximumNameLength)) {
        return TunnelNameProblem::tooLong();
    }
    return std::nullopt;
}

}  // namespace

std::optional<TunnelNameProblem> nameProblem(std::string_view name) {
    return problemOf(decodeName(name));
}

// Drops forbidden characters, strips the start, cuts to the maximum length and then trims the end,
// so " -my/vpn " becomes "myvpn".
std::string sanitizedName(std::string_view text) {
    std::u32string kept;
    for (char32_t c : decodeName(text)) {
        if (!isForbidden(c)) kept.push_back(c);
    }
    std::size_t front = 0;
    // One loop takes blanks, '-' and '.' in any mix, because removing one can bring another to the
    // front.
    while (front < kept.size() &&
           (unicode::isWhiteSpace(kept[front]) || kept[front] == U'-' || kept[front] == U'.')) {
        ++front;
    }
    kept.erase(0, front);
    const auto bounds = unicode::graphemeBoundaries(kept);
    // bounds has one entry more than there are characters, and entry n is the offset where the
    // first n characters end, so the cut never splits a character. The end is trimmed afterwards
    // because the cut can leave a space last.
    if (bounds.size() - 1 > static_cast<std::size_t>(kMaximumNameLength)) {
        kept.resize(bounds[static_cast<std::size_t>(kMaximumNameLength)]);
    }
    while (!kept.empty() && unicode::isWhiteSpace(kept.back())) kept.pop_back();
    // Text such as "///" leaves nothing, which problemOf refuses, so a fixed name is returned.
    if (problemOf(kept)) return "Tunnel";
    return unicode::encodeUtf8(kept);
}

}  // namespace tulvo::names

namespace tulvo {

std::string TunnelNameProblem::message() const {
    switch (kind) {
        case Kind::empty:
            return "The tunnel needs a name.";
        case Kind::tooLong:
            return "The tunnel name is longer than " + std::to_string(names::kMaximumNameLength) +
                   " characters.";
        case Kind::surroundingWhitespace:
            return "The tunnel name must not start or end with a space.";
        case Kind::forbiddenFirstCharacter:
            return "The tunnel name must not start with '-' or '.'.";
        case Kind::forbiddenCharacter:
            break;
    }
    const char32_t c = codePoint;
    // Tabs, control and format characters are described by their code alone; a slash gives '/'
    // (U+2F).
    const bool showable = unicode::isScalar(c) && c != U'\t' && !unicode::isControlFormatOrSeparator(c);
    std::string text = "The tunnel name contains a character that is not allowed:";
    if (showable) {
        text += " '";
        unicode::appendUtf8(text, c);
        text += "'";
    }
    text += " (U+" + unicode::hexUpper(codePoint) +
            "). Names cannot contain / \\ : $ quotes, backticks or control characters.";
    return text;
}

}  // namespace tulvo
