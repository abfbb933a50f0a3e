// Logging of tulvo-netd through the platform logger (journald, or standard error without one),
// subsystem "tulvo-netd", one category per area.
#pragma once

#include <string>
#include <string_view>

namespace tulvo::netd::log {

void info(std::string_view category, const std::string& text);
void warning(std::string_view category, const std::string& text);
void error(std::string_view category, const std::string& text);

}  // namespace tulvo::netd::log
