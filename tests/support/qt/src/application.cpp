/*
 * Makes the process-wide Qt application once: the time zone is fixed before the kind's factory
 * runs, and the default locale and the kind's own set-up follow it.
 */
#include "tests/support/qt/application.hpp"

#include <QCoreApplication>
#include <QLocale>
#include <cstdlib>
#include <ctime>

namespace tulvo::testsupport::qt {

void useOffscreenPlatform() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
}

const ApplicationKind& coreApplication() {
    static const ApplicationKind kind{
        [](int& argc, char** argv) { return new QCoreApplication(argc, argv); },
        nullptr,
    };
    return kind;
}

void ensureApplication(const ApplicationKind& kind) {
    // Static, because Qt refers to argc and argv for as long as the application lives.
    static int argc = 1;
    static char name[] = "tulvo-tests";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance()) return;
    setenv("TZ", "UTC", 1);
    tzset();
    kind.make(argc, argv);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    if (kind.setUp) kind.setUp();
}

}  // namespace tulvo::testsupport::qt
