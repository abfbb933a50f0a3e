/*
 * Gives the tests one shared QCoreApplication, made on the first call if none exists yet, with US
 * English as the default locale.
 */
#include <QCoreApplication>
#include <QLocale>

#include "TestSupport.hpp"

namespace tulvo::testing {

void ensureCoreApplication() {
    // Static, because the application keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "tulvo-window-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        static QCoreApplication app(argc, argv);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
}

}  // namespace tulvo::testing
