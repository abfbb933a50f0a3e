#pragma once
// Localised texts of the app's windows. Every user-facing literal goes through
// QCoreApplication::translate in the one context "Tulvo" at the place it is used (so that the
// translation tools find it), with its translator comment (if any) on the line above in the //:
// form; utf8() turns the result into the UTF-8 text the core works with.

#include <QCoreApplication>
#include <QString>
#include <string>
#include <string_view>

namespace tulvo::windows_detail {

inline std::string utf8(const QString& text) {
    return text.toStdString();
}

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace tulvo::windows_detail
