#pragma once
// Texts that count something ("%n tunnels connected"). Qt picks the plural form from the
// language's catalogue; without one the source text comes back as it is, English plural and
// all, so one thing would read "1 tunnels". There the English singular is used instead.

#include <QCoreApplication>
#include <QString>

namespace tulvo::backend {

// `text` holds %n; `one` is the same text for exactly one thing, both in the context "Tulvo"
// (mark `one` with QT_TRANSLATE_NOOP at the caller so the translation tools find it).
inline QString countedText(const char* text, const char* one, int count) {
    const QString translated = QCoreApplication::translate("Tulvo", text, nullptr, count);
    if (count == 1 &&
        translated == QString::fromUtf8(text).replace(QStringLiteral("%n"), QStringLiteral("1")))
        return QCoreApplication::translate("Tulvo", one);
    return translated;
}

}  // namespace tulvo::backend
