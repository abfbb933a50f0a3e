#pragma once
// Shared set-up of the app core's tests: one QCoreApplication for the process, and the English
// (United States) locale so that texts are predictable.

namespace tulvo::testing {

// Creates the application object on first use.
void ensureApplication();

}  // namespace tulvo::testing
