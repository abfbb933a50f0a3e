#pragma once
// Localised texts of the tray panel and the settings window. Every user-facing literal goes
// through QCoreApplication::translate in the one context "Tulvo", with its translator comment (if
// any) on the line above in the //: form; the result is UTF-8.

#include <QCoreApplication>
#include <QString>
#include <string>
#include <string_view>

namespace tulvo::menubar {

inline std::string utf8(const QString& text) {
    return text.toStdString();
}
inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace tulvo::menubar
