#include "Tulvo/graph/core/GraphTexts.hpp"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/numberformatter.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

#include "GraphLocale.hpp"
#include "Tulvo/backend/CurrentLocale.hpp"
#include "Tulvo/backend/Formatters.hpp"
#include "Tulvo/unicode/Unicode.hpp"

namespace tulvo::graph::core {

namespace {

namespace number = icu::number;

using unicode::toUTF8;

std::string formatMeasure(double value, const icu::MeasureUnit& unit, UNumberUnitWidth width,
                          number::Precision precision) {
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = number::NumberFormatter::withLocale(backend::currentLocale())
                         .unit(unit)
                         .unitWidth(width)
                         .precision(precision)
                         .roundingMode(UNUM_ROUND_HALFEVEN);
    auto formatted = formatter.formatDouble(value, status);
    icu::UnicodeString text = formatted.toString(status);
    if (U_FAILURE(status)) return std::to_string(value);
    return toUTF8(text);
}

}  // namespace

std::string timeOfDayText(Date date) {
    // One format per thread, made again when the locale changes: making one is far dearer than
    // using it, and the tooltip asks at every pointer move.
    struct Cached {
        std::string localeName;
        std::unique_ptr<icu::SimpleDateFormat> format;
    };
    thread_local Cached cached;
    const icu::Locale locale = backend::currentLocale();
    if (!cached.format || cached.localeName != locale.getName()) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status)) return iso8601String(date);
        // The locale's hour cycle with minutes and seconds, and its day-period marker where it
        // uses one.
        const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"jms"), status);
        auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        if (U_FAILURE(status)) return iso8601String(date);
        cached = {locale.getName(), std::move(format)};
    }
    const double millis = std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    cached.format->format(static_cast<UDate>(millis), text);
    return toUTF8(text);
}

std::string axisDurationLabel(double seconds) {
    const auto precision = number::Precision::minMaxFraction(0, 2);
    if (seconds < 120)
        return formatMeasure(-seconds, icu::MeasureUnit::getSecond(), UNUM_UNIT_WIDTH_SHORT, precision);
    return formatMeasure(-seconds / 60, icu::MeasureUnit::getMinute(), UNUM_UNIT_WIDTH_SHORT, precision);
}

std::string spokenSeconds(double seconds) {
    // Halves round away from zero.
    const double whole = std::round(seconds);
    return formatMeasure(whole == 0 ? 0.0 : whole, icu::MeasureUnit::getSecond(), UNUM_UNIT_WIDTH_FULL_NAME,
                         number::Precision::integer());
}

std::string graphValueText(const std::vector<backend::RateSample>& samples, double peak) {
    if (samples.empty()) {
        //: Spoken value of the throughput graph before any rate was measured.
        return detail::tr("No data yet");
    }
    const backend::RateSample& last = samples.back();
    //: Spoken value of the throughput graph. The placeholders are the newest download rate, the
    //: newest upload rate and the highest download rate shown, each in words.
    return detail::qtr("Download %1, upload %2. Peak download %3.")
        .arg(backend::qs(backend::spokenRate(last.rx)), backend::qs(backend::spokenRate(last.tx)),
             backend::qs(backend::spokenRate(peak)))
        .toStdString();
}

std::string inspectedSampleText(const backend::RateSample& sample) {
    //: Spoken value of the throughput graph while one sample is selected, after the sample's
    //: time. The placeholders are its download and upload rates in words.
    const QString rates =
        detail::qtr("Download %1, upload %2")
            .arg(backend::qs(backend::spokenRate(sample.rx)), backend::qs(backend::spokenRate(sample.tx)));
    return timeOfDayText(sample.date) + ": " + rates.toStdString();
}

}  // namespace tulvo::graph::core
