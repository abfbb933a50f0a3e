/*
 * Creates the one Qt application object the tests share and runs its event loop in short slices
 * while a test waits for a condition.
 */
#include "TestApp.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocale>

#include "tests/support/poll.hpp"

namespace tulvo::testing {

void ensureApplication() {
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "tulvo-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) {
        static QCoreApplication app(argc, argv);
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
}

bool processEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    return testsupport::pollUntil(
        timeout,
        [&] {
            // Checked before handling events, so a condition that already holds costs no wait, and
            // again after them.
            if (condition()) return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            return condition();
        },
        std::chrono::milliseconds(2));
}

}  // namespace tulvo::testing
