#include "WidgetTestApp.hpp"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFont>
#include <QLocale>
#include <QTest>
#include <QWidget>
#include <vector>

#include "Tulvo/Palette.hpp"

namespace tulvo::testing {

void ensureWidgetApplication() {
    static int argc = 1;
    static char name[] = "tulvo-widget-tests";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: Qt's exit routines would run after other statics of the process are gone.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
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

QString saveScreenshot(QWidget* widget, const QString& name) {
    QDir().mkpath(QStringLiteral(TULVO_SCREENSHOT_DIR));
    // A widget the test gave a size keeps it; any other takes its preferred size.
    if (!widget->testAttribute(Qt::WA_Resized)) widget->adjustSize();
    if (!widget->isVisible()) widget->show();
    QApplication::processEvents();
    const QString path = QStringLiteral(TULVO_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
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
    QDeadlineTimer deadline(10000);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(5);
    }
    return true;
}

}  // namespace tulvo::testing
