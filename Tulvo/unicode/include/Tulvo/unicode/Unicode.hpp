#pragma once
// Between the app's UTF-8 text and ICU's strings, and the name of the ICU locale that texts are
// formatted, sorted and cased in. No Qt; any thread.

#include <unicode/unistr.h>

#include <string>
#include <string_view>

namespace tulvo::unicode {

// `text` as an ICU string; each invalid UTF-8 sequence becomes U+FFFD.
icu::UnicodeString fromUTF8(std::string_view text);
std::string toUTF8(const icu::UnicodeString& text);

// `text` in lower case by the full Unicode mapping, without any locale's rules (the same on every
// system).
std::string lowercased(std::string_view text);

// The ICU locale name for a locale named as Qt names it ("de_DE"). The "C" locale, and no name at
// all, stand for en_US: ICU knows no "C" and would fall back to whatever the process's environment
// says.
std::string localeName(std::string_view name);

}  // namespace tulvo::unicode
