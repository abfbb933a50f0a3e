#include "TestApp.hpp"

#include <QCoreApplication>
#include <QLocale>

namespace tulvo::testing {

void ensureApplication() {
    static int argc = 1;
    static char name[] = "tulvo-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        static QCoreApplication app(argc, argv);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
}

}  // namespace tulvo::testing
