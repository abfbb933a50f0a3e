// The one application object of a test process, made on first use and never destroyed (Qt's exit
// routines would run after other statics of the process are gone).
#pragma once

class QCoreApplication;

namespace tulvo::testsupport::qt {

// How the application of a kind of test is made, and what its tests start from once it is.
struct ApplicationKind {
    // Makes the application; `argc` and `argv` outlive it.
    QCoreApplication* (*make)(int& argc, char** argv);
    // Runs once, right after the application is made (may be null).
    void (*setUp)();
};

// For an application kind that shows windows: the offscreen platform, unless QT_QPA_PLATFORM
// names another.
void useOffscreenPlatform();

// A QCoreApplication, for the tests of QtCore-only code.
const ApplicationKind& coreApplication();

// Makes the process's application on first use: the time zone is UTC and the default locale
// English (United States), so that texts and clock times read the same on every machine, and then
// what `kind` adds (widgets.hpp has the widget tests' kind). An application that exists already,
// one a test made itself, is left as it is.
void ensureApplication(const ApplicationKind& kind = coreApplication());

}  // namespace tulvo::testsupport::qt
