#pragma once
// The graph's own texts: axis times, clock times, and the spoken values of the graph. They follow
// the current locale (QLocale(), read at each call) and the local time zone.

#include <string>
#include <vector>

#include "Tulvo/backend/Tunnel.hpp"

namespace tulvo::graph::core {

// A clock time with hours, minutes and seconds in the locale's style, such as "3:04:05 PM".
std::string timeOfDayText(Date date);

// The text of a time label s seconds before the right edge: a negative number of seconds below
// 120 seconds ("−15 sec"), else of minutes ("−2.5 min"), with at most two fraction digits.
std::string axisDurationLabel(double seconds);

// A time axis value in words, rounded to whole seconds: "-15 seconds".
std::string spokenSeconds(double seconds);

// The spoken value of the graph: the newest rates and the peak download, or "No data yet".
std::string graphValueText(const std::vector<backend::RateSample>& samples, double peak);

// The spoken value while a sample is inspected: its time, then both rates.
std::string inspectedSampleText(const backend::RateSample& sample);

}  // namespace tulvo::graph::core
