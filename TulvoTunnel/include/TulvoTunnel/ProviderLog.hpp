#pragma once

#include <string_view>

#include "platform/log/Logger.hpp"

namespace tulvo::providerlog {

// The provider's log categories; every logger has the app bundle identifier as subsystem.
enum class Category { provider, session, recovery, resolver, engine, events };

const platform::Logger& logger(Category category);

inline const platform::Logger& provider() {
    return logger(Category::provider);
}
inline const platform::Logger& session() {
    return logger(Category::session);
}
inline const platform::Logger& recovery() {
    return logger(Category::recovery);
}
inline const platform::Logger& resolver() {
    return logger(Category::resolver);
}
inline const platform::Logger& engine() {
    return logger(Category::engine);
}
inline const platform::Logger& events() {
    return logger(Category::events);
}

}  // namespace tulvo::providerlog

namespace tulvo {

// Logs a text that may quote a configuration: redacted, at error level.
void logRedactedError(std::string_view text, const platform::Logger& logger);

}  // namespace tulvo
