#pragma once
// Between Qt's strings and the UTF-8 text the app's logic works with, for every library of the
// app. Every user-facing literal goes through QCoreApplication::translate in the one context
// "Tulvo" at the place it is used (so that the translation tools find it), with its translator
// comment (if any) on the line above in the //: form; utf8() turns the result into UTF-8.

#include <QCoreApplication>
#include <QString>
#include <string>
#include <string_view>

namespace tulvo::backend {

inline std::string utf8(const QString& text) {
    return text.toStdString();
}
inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace tulvo::backend
