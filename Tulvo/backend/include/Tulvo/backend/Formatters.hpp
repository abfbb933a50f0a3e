#pragma once
// The one set of helpers for every text that shows an amount of data, a transfer rate, a
// relative time or a duration, so that every view agrees on units and rounding.
//
// Stateless apart from the shared byte-count style; safe to call from any thread. Texts follow
// the current locale (QLocale(), read at each call) and are UTF-8. Visible texts use
// abbreviated units, spoken texts whole words.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tulvo::backend {

// How byte amounts are shown: binary units (steps of 1024), every unit from bytes to exabytes
// allowed, zero written as a number with its unit, the exact byte count not appended, the
// fraction digits adapted to the unit (none for bytes and kilobytes, one for megabytes, two
// above), and the current locale at each use.
class ByteCountFormatStyle {
  public:
    // The text split into its parts: `number` is the value as written, `unit` the unit's index
    // (0 bytes, 1 kilobytes … 6 exabytes).
    struct Parts {
        std::string number;
        std::string unitText;
        int unit = 0;
        std::string text;  // the whole amount, such as "1.2 MB"
    };

    // `value` below 0 counts as 0.
    std::string format(std::int64_t value) const;
    Parts formatParts(std::int64_t value) const;

    bool usesBinaryUnits() const noexcept { return true; }
    bool spellsOutZero() const noexcept { return false; }
    bool includesActualByteCount() const noexcept { return false; }
};

// The app's one byte-count style, created on first use and never changed.
const ByteCountFormatStyle& sharedByteCountStyle();

// A measured rate or amount as the app shows it: negative values, zero, NaN and both infinities
// give 0; any other value is lowered to at most 1e18.
double clampedRate(double value) noexcept;
// clampedRate, truncated toward zero.
std::uint64_t clampedByteCount(double value);

// The visible rate text: the amount of `bytesPerSecond` followed by "/s", such as "1.2 MB/s".
std::string formatRate(std::uint64_t bytesPerSecond);

// An amount in words for screen readers, such as "986 kilobytes".
std::string spokenByteCount(std::uint64_t bytes);

// A rate in words for screen readers, such as "986 kilobytes per second".
std::string spokenRate(double bytesPerSecond);

// A range of bytes within a UTF-8 text.
struct TextRange {
    std::size_t location = 0;
    std::size_t length = 0;
    friend bool operator==(const TextRange&, const TextRange&) = default;
};

// The rate text of `formatRate(clampedByteCount(rate))` and where its number part lies in it.
struct RateTextParts {
    std::string text;
    std::optional<TextRange> numberRange;
};
RateTextParts rateTextParts(double bytesPerSecond);

// The moment `secondsAgo` seconds before now, relative to now, with the locale's words for the
// present moment and for yesterday where they apply: "now", "5 minutes ago", "yesterday".
std::string relativeTimeText(std::uint64_t secondsAgo);

// A duration of whole seconds (negative counts as 0): days, hours and minutes from 60 seconds
// on, seconds below; at most two units, zero units left out, the rest dropped. Abbreviated
// unit names ("1 hr, 5 min") unless `wide` ("1 hour, 5 minutes").
std::string durationText(long long seconds, bool wide);

}  // namespace tulvo::backend
