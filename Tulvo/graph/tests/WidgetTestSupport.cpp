#include "WidgetTestSupport.hpp"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLocale>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "Tulvo/Palette.hpp"

namespace tulvo::graph::testing {

void ensureWidgetApplication() {
    static int argc = 1;
    static char name[] = "tulvo-graph-widget-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        setenv("TZ", "UTC", 1);
        tzset();
        // Never destroyed: Qt's exit routines would run after other statics of the process are gone.
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
        AppearanceSource::instance().setCurrent(Appearance{});
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

QString screenshotPath(const QString& name) {
    QDir dir(QStringLiteral(TULVO_SCREENSHOT_DIR));
    dir.mkpath(QStringLiteral("."));
    return dir.filePath(name);
}

double colourDistance(const QColor& a, const QColor& b) {
    return std::max(
        {std::abs(a.redF() - b.redF()), std::abs(a.greenF() - b.greenF()), std::abs(a.blueF() - b.blueF())});
}

}  // namespace tulvo::graph::testing
