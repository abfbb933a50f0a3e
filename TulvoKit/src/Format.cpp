/*
 * Turns a byte count and an age in seconds into short English text with a single unit.
 */
#include "TulvoKit/Format.hpp"

#include <array>
#include <cmath>
#include <string_view>

namespace tulvo::Format {

std::string bytes(std::uint64_t count) {
    if (count <= 1023) return std::to_string(count) + " B";
    static constexpr std::array<std::string_view, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
    // The first division already gives KB, which is why the units start there and index 0 is
    // right.
    double value = static_cast<double>(count) / 1024.0;
    std::size_t unit = 0;
    // 1023.95 rather than 1024, so that the rounded value never reads 1024.0.
    while (value >= 1023.95 && unit + 1 < units.size()) {
        value /= 1024.0;
        ++unit;
    }
    // Working in tenths gives one decimal: 1536 bytes are 1.5, so 15 tenths, printed as "1.5 KB".
    const auto tenths = static_cast<std::uint64_t>(std::round(value * 10.0));
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + std::string(units[unit]);
}

// Division drops the remainder, so 119 seconds read "1 minute ago".
std::string age(std::uint64_t seconds) {
    if (seconds == 0) return "just now";
    const auto phrase = [](std::uint64_t n, const char* unit) {
        return std::to_string(n) + " " + unit + (n == 1 ? "" : "s") + " ago";
    };
    if (seconds < 60) return phrase(seconds, "second");
    if (seconds < 3600) return phrase(seconds / 60, "minute");
    if (seconds < 86400) return phrase(seconds / 3600, "hour");
    return phrase(seconds / 86400, "day");
}

}  // namespace tulvo::Format
