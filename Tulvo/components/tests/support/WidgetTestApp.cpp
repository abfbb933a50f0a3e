#include "WidgetTestApp.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFont>
#include <QLocale>
#include <QTest>
#include <QWidget>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "Tulvo/Palette.hpp"

namespace tulvo::testing {

void ensureWidgetApplication() {
    static int argc = 1;
    static char name[] = "tulvo-widget-tests";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Clock times read the same on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    // Never destroyed: Qt's exit routines would run after other statics of the process are gone.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    useTestLookAndFeel();
}

void useTestLookAndFeel() {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    AppearanceSource::instance().setCurrent(Appearance{});
}

const std::vector<NamedAppearance>& screenshotAppearances() {
    static const std::vector<NamedAppearance> appearances = {
        {"light", Appearance{}},
        {"dark", Appearance{ColorScheme::dark}},
        {"contrast", Appearance{ColorScheme::light, ColorSchemeContrast::increased}},
    };
    return appearances;
}

QString screenshotPath(const QString& name) {
    QDir dir(QStringLiteral(TULVO_SCREENSHOT_DIR));
    dir.mkpath(QStringLiteral("."));
    return dir.filePath(name);
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    const QString path = screenshotPath(name + QStringLiteral(".png"));
    // A widget the test gave a size keeps it; any other takes its preferred size.
    if (!widget->testAttribute(Qt::WA_Resized)) widget->adjustSize();
    if (!widget->isVisible()) widget->show();
    // Layout requests travel up one level per pass.
    for (int pass = 0; pass < 4; ++pass) QApplication::processEvents();
    widget->grab().save(path);
    return path;
}

void saveScreenshotsInAppearances(QWidget* widget, const QString& name) {
    for (const NamedAppearance& a : screenshotAppearances()) {
        setAppearance(widget, a.appearance);
        widget->setAutoFillBackground(true);
        saveScreenshot(widget, name + QLatin1Char('-') + QLatin1String(a.name));
    }
    setAppearance(widget, Appearance{});
}

bool waitFor(const std::function<bool()>& condition) {
    QDeadlineTimer deadline(20000);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(5);
    }
    return true;
}

}  // namespace tulvo::testing
