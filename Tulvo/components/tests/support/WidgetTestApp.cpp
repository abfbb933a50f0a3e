#include "WidgetTestApp.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QLocale>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include "Tulvo/components/Palette.hpp"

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

QString spokenName(QWidget* widget) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
    return a != nullptr ? a->text(QAccessible::Name) : QString();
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

double contrastRatio(const QColor& a, const QColor& b) {
    const auto rgb = [](const QColor& c) { return Rgb{c.redF(), c.greenF(), c.blueF(), 1}; };
    return tulvo::contrastRatio(rgb(a), rgb(b));
}

SymbolPixels symbolPixels(const QImage& image, const QRect& area) {
    const QRect inside = area.intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
    SymbolPixels out;
    if (counts.empty()) return out;
    const auto common = std::max_element(counts.begin(), counts.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
    out.background = QColor::fromRgb(common->first);
    out.strongest = out.background;
    for (const auto& [pixel, count] : counts) {
        const double contrast = contrastRatio(QColor::fromRgb(pixel), out.background);
        if (contrast > out.contrast) {
            out.contrast = contrast;
            out.strongest = QColor::fromRgb(pixel);
        }
    }
    return out;
}

SymbolPixels symbolPixels(const QAbstractButton* button) {
    QWidget* window = button->window();
    const QImage image = window->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const QSize icon = button->iconSize();
    const QPoint centre = button->mapTo(window, button->rect().center());
    const QRect logical(centre.x() - icon.width() / 2, centre.y() - icon.height() / 2, icon.width(),
                        icon.height());
    const QRect area(QPoint(qRound(logical.left() * ratio), qRound(logical.top() * ratio)),
                     QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
    return symbolPixels(image, area);
}

}  // namespace tulvo::testing
