#include "WidgetTestApp.hpp"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLocale>
#include <QWidget>

#include "TestSupport.hpp"
#include "Tulvo/Palette.hpp"

namespace tulvo::testing {

void ensureWidgetApplication() {
    static int argc = 1;
    static char name[] = "tulvo-window-tests";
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

void ensureCoreApplication() {
    ensureWidgetApplication();
}

QString saveScreenshot(QWidget* widget, const QString& name) {
    QDir().mkpath(QStringLiteral(TULVO_SCREENSHOT_DIR));
    if (!widget->isVisible()) widget->show();
    // Layout requests travel up one level per pass.
    for (int pass = 0; pass < 4; ++pass) QApplication::processEvents();
    const QString path = QStringLiteral(TULVO_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
    widget->grab().save(path);
    return path;
}

}  // namespace tulvo::testing
