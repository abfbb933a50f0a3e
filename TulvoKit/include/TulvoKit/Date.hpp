#pragma once
// Points in time, and their ISO 8601 text as messages carry it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tulvo {

using Date = std::chrono::system_clock::time_point;

// The internet date and time in UTC to the whole second, e.g. 2026-03-01T08:05:09Z. Any fraction of a
// second is dropped (the time is rounded down).
std::string iso8601String(Date date);

// Reads an internet date and time with whole seconds and the zone written "Z" or as an offset
// ("+01:00", "-0530"). Anything else, and a date the clock cannot represent, gives nothing.
std::optional<Date> parseISO8601(std::string_view text);

}  // namespace tulvo
