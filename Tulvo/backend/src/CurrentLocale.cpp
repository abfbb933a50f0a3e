/*
 * Takes the name of Qt's default locale, passes it through unicode::localeName() and builds ICU
 * locales from the result.
 */
#include "Tulvo/backend/CurrentLocale.hpp"

#include <QLocale>

#include "Tulvo/unicode/Unicode.hpp"

namespace tulvo::backend {

std::string currentLocaleName() {
    return unicode::localeName(QLocale().name().toStdString());
}

icu::Locale currentLocale() {
    return icu::Locale(currentLocaleName().c_str());
}

}  // namespace tulvo::backend
