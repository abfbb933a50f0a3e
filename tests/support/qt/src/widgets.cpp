/*
 * Sets up the application for widget tests and turns widgets into image files. Each screenshot
 * shows the widget, lets its layouts settle and grabs its pixels; the variant for several
 * appearances repeats that once per entry of one shared list. The look is set only after the
 * application exists.
 */
#include "tests/support/qt/widgets.hpp"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLocale>
#include <QWidget>

#include "Tulvo/components/Palette.hpp"

namespace tulvo::testsupport::qt {

const ApplicationKind& widgetApplication() {
    static const ApplicationKind kind{
        [](int& argc, char** argv) -> QCoreApplication* {
            // Must come first: Qt chooses its platform plugin while the QApplication is being
            // constructed.
            useOffscreenPlatform();
            return new QApplication(argc, argv);
        },
        useTestLookAndFeel,
    };
    return kind;
}

void useTestLookAndFeel() {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    components::AppearanceSource::instance().setCurrent(components::core::Appearance{});
}

const std::vector<NamedAppearance>& screenshotAppearances() {
    static const std::vector<NamedAppearance> appearances = {
        {"light", components::core::Appearance{}},
        {"dark", components::core::Appearance{components::core::ColorScheme::dark}},
        {"contrast", components::core::Appearance{components::core::ColorScheme::light,
                                                  components::core::ColorSchemeContrast::increased}},
    };
    return appearances;
}

QString screenshotPath(const QString& name) {
    QDir dir(QStringLiteral(TULVO_SCREENSHOT_DIR));
    // Creates the folder itself, with any missing parents, since saving an image does not.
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
        components::setAppearance(widget, a.appearance);
        // Makes the widget paint its palette's background, so the image shows the appearance's own
        // colour behind the content.
        widget->setAutoFillBackground(true);
        saveScreenshot(widget, name + QLatin1Char('-') + QLatin1String(a.name));
    }
    // Puts the widget back to the default appearance, so what the test does next does not run in
    // the last one of the list.
    components::setAppearance(widget, components::core::Appearance{});
}

}  // namespace tulvo::testsupport::qt
