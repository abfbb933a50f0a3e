#pragma once
// Texts of the app core: localisation (every user-facing literal goes through
// QCoreApplication::translate in the one context "Tulvo", with its translator comment on the line
// above in the //: form) and the Unicode comparisons that names need.

#include <QCoreApplication>
#include <QString>
#include <string>
#include <string_view>

#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::appcore {

// The localised "%1, %2": a tunnel's name and what happened to it, as one spoken line.
std::string nameAndMessage(std::string_view name, std::string_view message);

// Equal when case folding makes the two equal (no locale, no other folding).
bool equalIgnoringCase(std::string_view a, std::string_view b);
// Equal when case and diacritics are ignored: both decomposed, marks dropped, case folded.
bool equalIgnoringCaseAndDiacritics(std::string_view a, std::string_view b);

// Removes White_Space characters (line breaks included) from both ends.
std::string trimmingWhitespaceAndNewlines(std::string_view value);
// Removes spaces (general category Zs) and tabs from both ends; line breaks stay.
std::string trimmingWhitespace(std::string_view value);
// Removes ASCII spaces and tabs from both ends.
std::string trimmingSpacesAndTabs(std::string_view value);
// The first `count` characters as people see them (grapheme clusters).
std::string prefixCharacters(std::string_view value, std::size_t count);

}  // namespace tulvo::appcore
