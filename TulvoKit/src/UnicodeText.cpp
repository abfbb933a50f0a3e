/*
 * Converts between UTF-8 and Unicode scalars, classifies characters and finds where user-perceived
 * characters begin and end. Decoding puts the caller's replacement in place of ill-formed bytes,
 * and encoding puts kReplacement in place of values that are not scalars. Character properties and
 * boundaries come from ICU, whose UTF-16 offsets are mapped back to scalar offsets before they are
 * returned. The ASCII helpers at the end use no ICU and ignore the locale.
 */
#include "UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "TulvoKit/encoding/Hex.hpp"

namespace tulvo::unicode {

std::u32string decodeUtf8(std::string_view text, char32_t replacement) {
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b0 = s[i];
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t need = 0;
        char32_t cp = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // C0 and C1 are left out, since they could only start overlong forms.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            // The narrowed second-byte ranges refuse overlong forms (E0, F0), surrogates (ED) and
            // values above U+10FFFF (F4).
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(replacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            const unsigned char lower = k == 0 ? lo : 0x80;
            const unsigned char upper = k == 0 ? hi : 0xBF;
            if (j >= n || s[j] < lower || s[j] > upper) {
                ok = false;
                break;
            }
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the
            // euro sign.
            cp = (cp << 6) | (s[j] & 0x3F);
        }
        if (ok) {
            out.push_back(cp);
            i = j;
        } else {
            // The maximal ill-formed prefix (the lead byte and the valid continuation bytes
            // seen so far) is replaced once.
            out.push_back(replacement);
            // The byte that broke the sequence is not consumed: E2 82 41 gives one replacement and
            // then 'A'.
            i = j == i + 1 ? i + 1 : j;
        }
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    if (!isScalar(c)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9: the top bits 3 and the low six bits 0x29.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encodeUtf8(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) appendUtf8(out, c);
    return out;
}

bool isScalar(char32_t c) {
    return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

bool isControlFormatOrSeparator(char32_t c) {
    // Values that are not scalars count as none of these categories, so a caller that uses one as
    // a marker has to test for it separately.
    if (!isScalar(c)) return false;
    // Space separators such as U+0020 and U+00A0 are not in the list below, so they return false.
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

bool isWhiteSpace(char32_t c) {
    return isScalar(c) && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

namespace {

// One character break iterator per thread: instances are not thread-safe, and creating one
// per call is costly.
icu::BreakIterator* characterBreaker() {
    // The initializer runs once per thread, and a failure is kept as null, which
    // graphemeBoundaries handles. The thread owns the iterator, so callers must not delete it.
    thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    return breaker.get();
}

}  // namespace

// Returns scalar offsets from 0 to the length, one more than there are characters; empty text
// gives just {0}.
std::vector<std::size_t> graphemeBoundaries(std::u32string_view scalars) {
    std::vector<std::size_t> bounds;
    if (scalars.empty()) {
        bounds.push_back(0);
        return bounds;
    }
    // UTF-16 copy with a map from UTF-16 offsets back to scalar offsets.
    icu::UnicodeString utf16;
    std::vector<std::size_t> toScalar;
    toScalar.reserve(scalars.size() * 2 + 1);
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        // Every input yields one or two UTF-16 units, and toScalar gets an entry for each. For
        // 'a', U+1F600, 'b' the map is 0, 1, 1, 2, and then 3 for the end.
        const char32_t c = isScalar(scalars[i]) ? scalars[i] : kReplacement;
        utf16.append(static_cast<UChar32>(c));
        while (toScalar.size() < static_cast<std::size_t>(utf16.length())) toScalar.push_back(i);
    }
    // The last boundary equals the UTF-16 length, so the map needs this extra entry.
    toScalar.push_back(scalars.size());
    icu::BreakIterator* it = characterBreaker();
    if (it == nullptr) {  // no break data: every scalar is its own character
        for (std::size_t i = 0; i <= scalars.size(); ++i) bounds.push_back(i);
        return bounds;
    }
    // The breaker is shared by the calls on this thread and still holds the previous text, so this
    // must come before first().
    it->setText(utf16);
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) {
        bounds.push_back(toScalar[static_cast<std::size_t>(p)]);
    }
    if (bounds.empty() || bounds.back() != scalars.size()) bounds.push_back(scalars.size());
    return bounds;
}

std::size_t graphemeCount(std::u32string_view scalars) {
    // The list is never empty, so the subtraction cannot wrap; empty text gives 0.
    return graphemeBoundaries(scalars).size() - 1;
}

bool isAsciiLetter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isAsciiDigit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool isAsciiAlnum(char32_t c) {
    return isAsciiLetter(c) || isAsciiDigit(c);
}

// Bytes of 0x80 and above stay as they are, so multi-byte UTF-8 characters survive unchanged.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Puts each digit in front of the earlier ones, without leading zeros: 0x2F gives "2F". The loop
// body runs at least once, so 0 gives "0".
std::string hexUpper(unsigned long value) {
    std::string out;
    do {
        out.insert(out.begin(), hexDigit(static_cast<unsigned>(value & 0xF), HexCase::upper));
        value >>= 4;
    } while (value != 0);
    return out;
}

}  // namespace tulvo::unicode
