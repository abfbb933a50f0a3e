#pragma once
// Shared set-up of the graph's tests: the application of tests/support/qt (the English (United
// States) locale and UTC, so that texts and clock times are predictable), the space ICU writes in
// clock times, dates on a fixed time line, and a temporary settings store.

#include <QSettings>
#include <QTemporaryDir>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Tulvo/backend/Tunnel.hpp"
#include "tests/support/qt/application.hpp"

namespace tulvo::graph::testing {

using testsupport::qt::ensureApplication;

// ICU writes a narrow no-break space before the day period of a clock time ("2:00:05 PM").
inline const std::string nnbsp = "\u202F";

// 2026-03-01T14:00:00Z plus `seconds`.
Date at(double seconds);

// Samples one second apart from `at(start)`, with the given download and upload rates.
struct Rates {
    double rx = 0;
    double tx = 0;
};
std::vector<backend::RateSample> everySecond(std::initializer_list<Rates> rates, double start = 0);
std::vector<backend::RateSample> steadySamples(std::size_t count, double rx, double tx, double start = 0);

// A settings store in a temporary folder, removed with the object.
class TemporarySettings {
  public:
    TemporarySettings();

  private:
    QTemporaryDir dir_;

  public:
    std::shared_ptr<QSettings> settings;
};

}  // namespace tulvo::graph::testing
