#include "TestSupport.hpp"
#include "WidgetTestApp.hpp"

namespace tulvo::testing {

// The widget tests' application object is the QApplication every widget test shares.
void ensureCoreApplication() {
    ensureWidgetApplication();
}

}  // namespace tulvo::testing
