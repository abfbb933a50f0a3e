/*
 * Builds the text of a wg-quick error and reduces user input to a form that can stand in a message
 * without giving away key material. shownValue masks long token-like runs inside a value, while
 * shownKeyName shows a key name whole or not at all.
 */
#include "TulvoKit/WgQuickError.hpp"

#include "UnicodeText.hpp"

namespace tulvo {

std::string WgQuickError::errorDescription() const {
    if (!line) return message;
    return "Line " + std::to_string(*line) + ": " + message;
}

const char* WgQuickError::what() const noexcept {
    try {
        // Kept in a member so that the returned pointer outlives this call; a later call replaces
        // the text.
        whatText_ = errorDescription();
        return whatText_.c_str();
    } catch (...) {
        return "wg-quick error";
    }
}

namespace {

constexpr std::size_t kHiddenRun = 16;
constexpr std::size_t kShownLimit = 80;
constexpr std::u32string_view kHidden = U"(hidden)";

bool isTokenScalar(char32_t c) {
    return unicode::isAsciiAlnum(c) || c == U'+' || c == U'/' || c == U'=' || c == U'_' || c == U'-';
}

}  // namespace

std::string shownValue(std::string_view text) {
    const std::u32string scalars = unicode::decodeUtf8(text);
    std::u32string result;
    std::u32string run;
    auto endRun = [&] {
        if (run.size() >= kHiddenRun) {
            result.append(kHidden);
        } else {
            result.append(run);
        }
        run.clear();
    };
    for (char32_t c : scalars) {
        // Dropped without ending the run, so an invisible character inside a key cannot split it
        // into two short, visible halves.
        if (c == U'\t' || unicode::isControlFormatOrSeparator(c)) continue;
        if (isTokenScalar(c)) {
            run.push_back(c);
        } else {
            endRun();
            result.push_back(c);
        }
    }
    endRun();
    if (result.size() > kShownLimit) {
        result.resize(kShownLimit);
        result.push_back(U'\u2026');
    }
    return unicode::encodeUtf8(result);
}

std::string shownKeyName(std::string_view name, bool valueIsEmpty) {
    const std::string hidden = "(hidden)";
    if (valueIsEmpty || name.empty()) return hidden;
    const std::u32string scalars = unicode::decodeUtf8(name);
    bool allAlnum = true, allLetters = true;
    for (char32_t c : scalars) {
        allAlnum = allAlnum && unicode::isAsciiAlnum(c);
        allLetters = allLetters && unicode::isAsciiLetter(c);
    }
    // A 44-character key exceeds both limits; letters alone may run longer because setting names
    // do.
    if ((allAlnum && scalars.size() <= 15) || (allLetters && scalars.size() <= 32)) return std::string(name);
    return hidden;
}

}  // namespace tulvo
