#pragma once
// The ICU locale that the app formats, sorts and cases its texts in: that of QLocale(), which
// follows QLocale::setDefault and otherwise the system's settings at the time of the call, with
// the "C" locale standing for en_US.

#include <unicode/locid.h>

#include <string>

namespace tulvo::backend {

std::string currentLocaleName();
icu::Locale currentLocale();

}  // namespace tulvo::backend
