/*
 * Builds fixed inputs for the graph tests: dates counted in seconds from one set instant, samples
 * spaced a second apart, and settings kept in a file.
 */
#include "Tulvo/graph/testing/GraphTestSupport.hpp"

namespace tulvo::graph::testing {

Date at(double seconds) {
    // 2026-03-01T14:00:00Z
    const Date base{std::chrono::seconds(1'772'373'600)};
    return base + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

std::vector<backend::RateSample> everySecond(std::initializer_list<Rates> rates, double start) {
    std::vector<backend::RateSample> out;
    double t = start;
    for (const auto& r : rates) out.push_back({at(t++), r.rx, r.tx});
    return out;
}

std::vector<backend::RateSample> steadySamples(std::size_t count, double rx, double tx, double start) {
    std::vector<backend::RateSample> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({at(start + static_cast<double>(i)), rx, tx});
    return out;
}

// The directory has to be initialised before the settings, because the path of the INI file is
// taken from it.
TemporarySettings::TemporarySettings()
    : settings(std::make_shared<QSettings>(dir_.filePath(QStringLiteral("defaults.conf")),
                                           QSettings::IniFormat)) {}

}  // namespace tulvo::graph::testing
