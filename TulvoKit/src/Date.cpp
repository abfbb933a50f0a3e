/*
 * Prints a Date as UTC text in whole seconds and parses such text back, also accepting numeric
 * zone offsets. Parsing checks the layout, then the field ranges, and only then does arithmetic,
 * because the calendar helpers rely on a valid month and day.
 */
#include "TulvoKit/Date.hpp"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace tulvo {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    y -= m <= 2;
    // Taking off 399 makes negative years round down: January of year 0 has y = -1 and gets era
    // -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era is 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(int y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// Reads exactly `count` ASCII digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Written on success alone, so a failed read leaves the caller's value as it was.
    out = value;
    return true;
}

}  // namespace

std::string iso8601String(Date date) {
    // Rounds down rather than toward zero: half a second before 1970 prints as
    // 1969-12-31T23:59:59Z.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count();
    const auto t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return buffer;
}

std::optional<Date> parseISO8601(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS then Z, +HH:MM, -HH:MM, +HHMM or -HHMM.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Nineteen characters plus at least "Z"; this keeps the fixed indexes below in range and the
    // zone non-empty.
    if (text.size() < 20) return std::nullopt;
    if (!digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
        !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    // The month test must come first, since daysInMonth uses the month as an array index.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::int64_t offsetSeconds = 0;
    const auto zone = text.substr(19);
    if (zone != "Z") {
        int offsetHours = 0, offsetMinutes = 0;
        const bool colon = zone.size() == 6 && zone[3] == ':';
        if ((zone.size() != 5 && !colon) || (zone[0] != '+' && zone[0] != '-') ||
            !digits(zone, 1, 2, offsetHours) || !digits(zone, colon ? 4 : 3, 2, offsetMinutes) ||
            offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // The sign is applied here and the offset subtracted below: 12:00:00+02:00 becomes
        // 10:00:00 UTC.
        offsetSeconds = (offsetHours * 3600 + offsetMinutes * 60) * (zone[0] == '-' ? -1 : 1);
    }
    const std::int64_t epochSeconds =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
        minute * 60 + second - offsetSeconds;
    // The clock counts nanoseconds in 64 bits: about the years 1678 to 2262.
    using Limits = std::chrono::duration_values<Date::rep>;
    constexpr std::int64_t perSecond =
        std::chrono::duration_cast<Date::duration>(std::chrono::seconds(1)).count();
    // Compared in seconds before the conversion, because the multiplication itself could overflow.
    if (epochSeconds > Limits::max() / perSecond || epochSeconds < Limits::min() / perSecond)
        return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(epochSeconds)));
}

}  // namespace tulvo
