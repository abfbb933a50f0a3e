/*
 * Compares, trims and shortens text by Unicode characters, not by bytes. Most functions decode
 * UTF-8 into an ICU string, work on whole code points or on characters as a reader sees them, and
 * encode the result again; the trimming of spaces and tabs works on the bytes directly.
 */
#include "Text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "Tulvo/unicode/Unicode.hpp"

namespace tulvo::appcore {

namespace {

using unicode::fromUTF8;
using unicode::toUTF8;

// Decomposing first splits “é” into “e” and a combining accent, and the accent is then dropped. A
// letter without a decomposition, such as “ø”, stays.
icu::UnicodeString withoutMarks(const icu::UnicodeString& value) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(value, status) : value;
    if (U_FAILURE(status)) decomposed = value;
    icu::UnicodeString out;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK && u_charType(c) != U_ENCLOSING_MARK &&
            u_charType(c) != U_COMBINING_SPACING_MARK)
            out.append(c);
        // A code point above U+FFFF takes two units, so the index moves by its length.
        i += U16_LENGTH(c);
    }
    return out;
}

template <class Keep>
std::string trimming(std::string_view value, Keep isTrimmed) {
    const icu::UnicodeString u = fromUTF8(value);
    int32_t start = 0;
    int32_t end = u.length();
    while (start < end && isTrimmed(u.char32At(start))) start += U16_LENGTH(u.char32At(start));
    while (end > start) {
        // Steps back a whole code point, so a surrogate pair is never cut in half.
        const int32_t last = u.moveIndex32(end, -1);
        if (!isTrimmed(u.char32At(last))) break;
        end = last;
    }
    return toUTF8(u.tempSubStringBetween(start, end));
}

}  // namespace

std::string nameAndMessage(std::string_view name, std::string_view message) {
    //: Spoken announcement about one tunnel: its name, then what happened to it or its status.
    return backend::utf8(
        QCoreApplication::translate("Tulvo", "%1, %2").arg(backend::qs(name), backend::qs(message)));
}

// Full case folding makes “Straße” equal “STRASSE”. Accents still count.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    return fromUTF8(a).caseCompare(fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

bool equalIgnoringCaseAndDiacritics(std::string_view a, std::string_view b) {
    return withoutMarks(fromUTF8(a)).caseCompare(withoutMarks(fromUTF8(b)), U_FOLD_CASE_DEFAULT) == 0;
}

std::string trimmingWhitespaceAndNewlines(std::string_view value) {
    return trimming(value, [](UChar32 c) { return u_isUWhiteSpace(c) != 0; });
}

// Line breaks stay, unlike in the function above; a no-break space goes.
std::string trimmingWhitespace(std::string_view value) {
    return trimming(value, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

// Bytes suffice here: in UTF-8 a space or tab byte never occurs inside a longer character.
std::string trimmingSpacesAndTabs(std::string_view value) {
    std::size_t start = 0;
    std::size_t end = value.size();
    while (start < end && (value[start] == ' ' || value[start] == '\t')) ++start;
    while (end > start && (value[end - 1] == ' ' || value[end - 1] == '\t')) --end;
    return std::string(value.substr(start, end - start));
}

// “e” with a combining accent counts as one character, so a count of 1 keeps both code points. A
// count of 0 gives an empty string.
std::string prefixCharacters(std::string_view value, std::size_t count) {
    const icu::UnicodeString u = fromUTF8(value);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) return std::string(value);
    breaks->setText(u);
    int32_t end = breaks->first();
    for (std::size_t taken = 0; taken < count; ++taken) {
        const int32_t next = breaks->next();
        // Fewer characters than asked for: the text is returned whole.
        if (next == icu::BreakIterator::DONE) return std::string(value);
        end = next;
    }
    return toUTF8(u.tempSubStringBetween(0, end));
}

}  // namespace tulvo::appcore
