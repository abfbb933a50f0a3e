#include "tests/support/qt/wait.hpp"

#include <QCoreApplication>
#include <QTest>

#include "tests/support/poll.hpp"

namespace tulvo::testsupport::qt {

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
               SteppedClock* clock) {
    return pollUntil(
        deadline,
        [&] {
            QCoreApplication::processEvents();
            if (condition()) return true;
            // Work that sleeps on the clock wakes when its time comes; work on other threads or
            // on real timers, in a moment.
            if (clock == nullptr || !clock->advanceToNext()) QTest::qWait(1);
            return condition();
        },
        std::chrono::milliseconds(0));
}

}  // namespace tulvo::testsupport::qt
