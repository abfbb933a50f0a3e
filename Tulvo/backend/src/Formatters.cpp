/*
 * Writes amounts of data, transfer rates, ages and durations as text in the current locale, with
 * ICU for numbers and units and Qt for translated patterns. ByteCountFormatStyle::formatParts()
 * does the scaling for the written forms, and the unit it picks also steers the spoken ones. Rates
 * that arrive as doubles are clamped into a range that fits an integer and then take the same
 * byte-count path. Where the final ICU status is a failure, a plainer text is returned and nothing
 * is thrown.
 */
#include "Tulvo/backend/Formatters.hpp"

#include <unicode/calendar.h>
#include <unicode/measfmt.h>
#include <unicode/measunit.h>
#include <unicode/measure.h>
#include <unicode/numberformatter.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>

#include "Tulvo/backend/CurrentLocale.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/unicode/Unicode.hpp"

namespace tulvo::backend {

namespace {

namespace number = icu::number;

using unicode::toUTF8;

constexpr int unitCount = 7;  // bytes … exabytes
constexpr std::array<int, unitCount> fractionDigits{0, 0, 1, 2, 2, 2, 2};

// Number formatters of the byte-count style, one per fraction-digit count, kept per thread for the
// locale they were made for.
struct NumberFormatters {
    std::string localeName;
    std::array<std::unique_ptr<number::LocalizedNumberFormatter>, 3> byDigits;

    // digits is the index into byDigits and must be 0, 1 or 2. A changed locale name drops the
    // cached formatters, so a returned reference must not be kept across calls.
    const number::LocalizedNumberFormatter& forDigits(int digits) {
        const std::string name = currentLocaleName();
        const icu::Locale locale(name.c_str());
        if (name != localeName) {
            localeName = name;
            for (auto& f : byDigits) f.reset();
        }
        auto& slot = byDigits[static_cast<std::size_t>(digits)];
        if (!slot) {
            slot = std::make_unique<number::LocalizedNumberFormatter>(
                number::NumberFormatter::withLocale(locale)
                    .precision(number::Precision::minMaxFraction(0, digits))
                    .roundingMode(UNUM_ROUND_HALFEVEN));
        }
        return *slot;
    }
};

std::string formatNumber(double value, int digits) {
    thread_local NumberFormatters formatters;
    // ICU calls do nothing once status holds a failure, so one check after both is enough. The
    // fallback cuts the fraction off: 1.75 becomes “1”.
    UErrorCode status = U_ZERO_ERROR;
    auto formatted = formatters.forDigits(digits).formatDouble(value, status);
    icu::UnicodeString text = formatted.toString(status);
    if (U_FAILURE(status)) return std::to_string(static_cast<long long>(value));
    return toUTF8(text);
}

QString unitPattern(int unit, bool singular) {
    switch (unit) {
        case 0:
            //: An amount of data of exactly one byte. The placeholder is the number.
            return singular ? QCoreApplication::translate("Tulvo", "%1 byte")
                            //: An amount of data in bytes. The placeholder is the number.
                            : QCoreApplication::translate("Tulvo", "%1 bytes");
        case 1:
            //: An amount of data in kilobytes (1024 bytes). The placeholder is the number.
            return QCoreApplication::translate("Tulvo", "%1 KB");
        case 2:
            return QCoreApplication::translate("Tulvo", "%1 MB");
        case 3:
            return QCoreApplication::translate("Tulvo", "%1 GB");
        case 4:
            return QCoreApplication::translate("Tulvo", "%1 TB");
        case 5:
            return QCoreApplication::translate("Tulvo", "%1 PB");
        default:
            return QCoreApplication::translate("Tulvo", "%1 EB");
    }
}

// Saturates at the largest signed 64-bit value; a larger count would turn negative in the cast and
// be shown as zero bytes by formatParts().
std::int64_t lowered(std::uint64_t value) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > max ? max : value);
}

}  // namespace

// Divides by 1024 until the amount is below 1024 or the last unit is reached; negative values
// count as zero. 1572864 takes two steps to 1.5 and gives “1.5 MB” in English, while 1536 gives “2
// KB”, because kilobytes have no fraction digits and a half goes to the even neighbour. The unit
// is settled before rounding, so 1048575 stays in kilobytes, as “1,024 KB”.
ByteCountFormatStyle::Parts ByteCountFormatStyle::formatParts(std::int64_t value) const {
    if (value < 0) value = 0;
    int unit = 0;
    double scaled = static_cast<double>(value);
    while (unit + 1 < unitCount && scaled >= 1024.0) {
        scaled /= 1024.0;
        ++unit;
    }
    Parts parts;
    parts.unit = unit;
    parts.number = unit == 0 ? formatNumber(static_cast<double>(value), 0)
                             : formatNumber(scaled, fractionDigits[static_cast<std::size_t>(unit)]);
    parts.text = utf8(unitPattern(unit, unit == 0 && value == 1).arg(qs(parts.number)));
    return parts;
}

std::string ByteCountFormatStyle::format(std::int64_t value) const {
    return formatParts(value).text;
}

const ByteCountFormatStyle& sharedByteCountStyle() {
    static const ByteCountFormatStyle style;
    return style;
}

// The negated comparison is what catches NaN, for which value > 0 is false. The upper bound of
// 1e18 lies below the largest signed 64-bit integer, about 9.22e18, so later casts stay in range.
double clampedRate(double value) noexcept {
    if (!(value > 0) || std::isinf(value)) return 0;  // negative, zero, NaN, infinities
    return std::min(value, 1e18);
}

// The fraction is cut off, so a rate of 0.9 becomes 0.
std::uint64_t clampedByteCount(double value) {
    return static_cast<std::uint64_t>(clampedRate(value));
}

std::string formatRate(std::uint64_t bytesPerSecond) {
    const std::string amount = sharedByteCountStyle().format(lowered(bytesPerSecond));
    //: A transfer rate, in the menu bar menu and beside the graph in the main window. The placeholder is an
    //: amount of data such as “1.2 MB”; “/s” means per second.
    return utf8(QCoreApplication::translate("Tulvo", "%1/s").arg(qs(amount)));
}

// Goes by the unit formatParts() chose, but divides anew because the written number is already
// rounded text. 1572864 gives unit 2 and a quotient of 1.5, spoken in English as “1.5 megabytes”.
std::string spokenByteCount(std::uint64_t bytes) {
    const std::int64_t value = lowered(bytes);
    const auto parts = sharedByteCountStyle().formatParts(value);
    // Exabytes and larger are not spoken units: such amounts are spoken in bytes.
    const int unit = parts.unit <= 5 ? parts.unit : 0;
    const double quotient = static_cast<double>(value) / std::pow(1024.0, unit);
    // Indexed by unit, in the order of unitPattern(); the six entries are why unit is limited to 5
    // above.
    static const std::array<icu::MeasureUnit (*)(), 6> units{
        icu::MeasureUnit::getByte,     icu::MeasureUnit::getKilobyte, icu::MeasureUnit::getMegabyte,
        icu::MeasureUnit::getGigabyte, icu::MeasureUnit::getTerabyte, icu::MeasureUnit::getPetabyte};
    UErrorCode status = U_ZERO_ERROR;
    const auto formatter =
        number::NumberFormatter::withLocale(currentLocale())
            .unit(units[static_cast<std::size_t>(unit)]())
            .unitWidth(UNUM_UNIT_WIDTH_FULL_NAME)
            .precision(number::Precision::minMaxFraction(0, fractionDigits[static_cast<std::size_t>(unit)]))
            .roundingMode(UNUM_ROUND_HALFEVEN);
    // Bytes are whole: spoken exactly, also beyond the digits a double holds.
    auto formatted =
        unit == 0 ? formatter.formatInt(value, status) : formatter.formatDouble(quotient, status);
    icu::UnicodeString text = formatted.toString(status);
    if (U_FAILURE(status)) return parts.text;
    return toUTF8(text);
}

std::string spokenRate(double bytesPerSecond) {
    const std::string amount = spokenByteCount(clampedByteCount(bytesPerSecond));
    //: VoiceOver rate in the menu bar, dashboard and audio graph. The placeholder is a data amount in words,
    //: such as 986 kilobytes.
    return utf8(QCoreApplication::translate("Tulvo", "%1 per second").arg(qs(amount)));
}

// Finds the number inside the finished rate text, since a translation may put it somewhere other
// than first. The range counts UTF-8 bytes: “512 bytes/s” gives offset 0 and length 3. Both texts
// come from the same clamped value, so the search looks for the number as it was written; without
// a match numberRange stays unset.
RateTextParts rateTextParts(double bytesPerSecond) {
    const std::uint64_t clamped = clampedByteCount(bytesPerSecond);
    const auto parts = sharedByteCountStyle().formatParts(lowered(clamped));
    RateTextParts result{formatRate(clamped), std::nullopt};
    if (!parts.number.empty()) {
        const auto at = result.text.find(parts.number);
        if (at != std::string::npos) result.numberRange = TextRange{at, parts.number.size()};
    }
    return result;
}

std::string relativeTimeText(std::uint64_t secondsAgo) {
    // Beyond a few thousand years the calendar arithmetic means nothing; such ages stay there.
    constexpr std::uint64_t limit = 100'000'000'000ULL;
    if (secondsAgo > limit) secondsAgo = limit;
    const icu::Locale locale = currentLocale();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(locale, status));
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE,
                                             status);
    // Checked before the calendar is used, because a failed createInstance() may have returned
    // null.
    if (U_FAILURE(status)) return std::to_string(secondsAgo) + " s";
    const UDate now = icu::Calendar::getNow();
    calendar->setTime(now - static_cast<double>(secondsAgo) * 1000.0, status);
    // The largest unit in which the time since then is not zero, as calendar components.
    struct Step {
        UCalendarDateFields field;
        URelativeDateTimeUnit unit;
    };
    static constexpr std::array<Step, 7> steps{{{UCAL_YEAR, UDAT_REL_UNIT_YEAR},
                                                {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
                                                {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK},
                                                {UCAL_DATE, UDAT_REL_UNIT_DAY},
                                                {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},
                                                {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
                                                {UCAL_SECOND, UDAT_REL_UNIT_SECOND}}};
    double offset = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    // The first non-zero difference wins, from the largest unit down: 90 seconds ago gives 0 for
    // years to hours and stops at 1 minute, “1 minute ago” in English. fieldDifference() moves the
    // calendar forward by what it returns, which changes nothing for the units passed over, as
    // they returned 0. The offset is negative because the time lies in the past.
    for (const auto& step : steps) {
        const int32_t difference = calendar->fieldDifference(now, step.field, status);
        if (U_FAILURE(status)) break;
        if (difference != 0) {
            offset = -static_cast<double>(difference);
            unit = step.unit;
            break;
        }
    }
    status = U_ZERO_ERROR;
    icu::UnicodeString text;
    formatter.format(offset, unit, text, status);
    if (U_FAILURE(status)) return std::to_string(secondsAgo) + " s";
    return toUTF8(text);
}

std::string durationText(long long seconds, bool wide) {
    if (seconds < 0) seconds = 0;
    struct Amount {
        long long value;
        icu::MeasureUnit* (*make)(UErrorCode&);
    };
    std::vector<Amount> amounts;
    // From a minute up, seconds are left out: 119 gives 1 minute.
    if (seconds > 59) {
        amounts = {{seconds / 86400, icu::MeasureUnit::createDay},
                   {seconds % 86400 / 3600, icu::MeasureUnit::createHour},
                   {seconds % 3600 / 60, icu::MeasureUnit::createMinute}};
    } else {
        amounts = {{seconds, icu::MeasureUnit::createSecond}};
    }
    std::vector<Amount> shown;
    for (const auto& amount : amounts) {
        // At most two non-zero amounts are kept, from the largest down, and they need not be
        // neighbours: 90061 seconds is 1 day, 1 hour and 1 minute and shows the day and the hour,
        // while 86460 shows 1 day and 1 minute.
        if (amount.value != 0 && shown.size() < 2) shown.push_back(amount);
    }
    if (shown.empty()) shown.push_back(amounts.back());  // zero seconds

    UErrorCode status = U_ZERO_ERROR;
    icu::MeasureFormat format(currentLocale(), wide ? UMEASFMT_WIDTH_WIDE : UMEASFMT_WIDTH_SHORT, status);
    std::vector<icu::Measure> measures;
    measures.reserve(shown.size());
    for (const auto& amount : shown) {
        // amount.make() returns a new object that icu::Measure adopts, so nothing here deletes it.
        measures.emplace_back(icu::Formattable(static_cast<int64_t>(amount.value)), amount.make(status),
                              status);
    }
    icu::UnicodeString text;
    icu::FieldPosition position(icu::FieldPosition::DONT_CARE);
    format.formatMeasures(measures.data(), static_cast<int32_t>(measures.size()), text, position, status);
    if (U_FAILURE(status)) return std::to_string(seconds) + " s";
    return toUTF8(text);
}

}  // namespace tulvo::backend
