/*
 * Orders two UTF-8 strings by the rules of the current locale, ignoring case and reading runs of
 * digits as numbers, so "file2" sorts before "file10". Each thread keeps one ICU collator and
 * rebuilds it when the locale name changes.
 */
#include "Tulvo/backend/StringCompare.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <memory>

#include "Tulvo/backend/CurrentLocale.hpp"

namespace tulvo::backend {

int localizedStandardCompare(const std::string& a, const std::string& b) {
    thread_local std::string localeName;
    thread_local std::unique_ptr<icu::Collator> collator;
    const std::string name = currentLocaleName();
    if (!collator || name != localeName) {
        UErrorCode status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale(name.c_str()), status));
        if (U_FAILURE(status) || !collator) {
            // Left empty with localeName unchanged, so the next call tries to build it again; this
            // one falls back to byte order.
            collator.reset();
            return a.compare(b);
        }
        collator->setStrength(icu::Collator::SECONDARY);  // letters and accents, not case
        collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        localeName = name;
    }
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                              icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    if (U_FAILURE(status)) return a.compare(b);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

}  // namespace tulvo::backend
