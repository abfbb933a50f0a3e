// Logging of tulvo-netd: one line per message on standard error with a syslog level prefix, which
// journald reads as the priority when the service runs under systemd.
#pragma once

#include <string>
#include <string_view>

namespace tulvo::netd::log {

void info(std::string_view category, const std::string& text);
void warning(std::string_view category, const std::string& text);
void error(std::string_view category, const std::string& text);

}  // namespace tulvo::netd::log
