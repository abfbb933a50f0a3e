/*
 * Wraps ICU so that callers pass and receive plain UTF-8 strings; lower-casing goes through an ICU
 * string and back.
 */
#include "Tulvo/unicode/Unicode.hpp"

#include <unicode/locid.h>

namespace tulvo::unicode {

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString u = fromUTF8(text);
    u.toLower(icu::Locale::getRoot());
    return toUTF8(u);
}

std::string localeName(std::string_view name) {
    if (name.empty() || name == "C") return "en_US";
    return std::string(name);
}

}  // namespace tulvo::unicode
