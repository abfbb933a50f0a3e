#pragma once
// The graph's localised texts go through QCoreApplication::translate in the app's one context
// "Tulvo", with their translator comments on the line above in the //: form; results are UTF-8.

#include <QCoreApplication>
#include <QString>
#include <chrono>
#include <string>
#include <string_view>

#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/Date.hpp"

namespace tulvo::graph::core::detail {

inline std::string tr(const char* source) {
    return QCoreApplication::translate("Tulvo", source).toStdString();
}
inline QString qtr(const char* source) {
    return QCoreApplication::translate("Tulvo", source);
}

// Seconds from 1 January 2001, 00:00 UTC to `date`.
inline double secondsSince2001(Date date) {
    constexpr double unixTimeOf2001 = 978'307'200;
    return std::chrono::duration<double>(date.time_since_epoch()).count() - unixTimeOf2001;
}

}  // namespace tulvo::graph::core::detail
