/*
 * Keeps one static logger for each log category and passes error text through the redactor before
 * it is logged.
 */
#include "TulvoTunnel/ProviderLog.hpp"

#include "TulvoTunnel/Kit.hpp"

namespace tulvo::providerlog {

const platform::Logger& logger(Category category) {
    static const platform::Logger loggers[] = {
        {std::string(TulvoIdentifiers::appBundleID), "provider"},
        {std::string(TulvoIdentifiers::appBundleID), "session"},
        {std::string(TulvoIdentifiers::appBundleID), "recovery"},
        {std::string(TulvoIdentifiers::appBundleID), "resolver"},
        {std::string(TulvoIdentifiers::appBundleID), "engine"},
        {std::string(TulvoIdentifiers::appBundleID), "events"},
    };
    // The enum value is the array index, so the order of the entries above must match Category.
    return loggers[static_cast<int>(category)];
}

}  // namespace tulvo::providerlog

namespace tulvo {

void logRedactedError(std::string_view text, const platform::Logger& logger) {
    // Redaction has to come first because the format marks the text as public.
    const std::string redacted = Redactor::redact(std::string(text));
    logger.error("%{public}s", redacted);
}

}  // namespace tulvo
