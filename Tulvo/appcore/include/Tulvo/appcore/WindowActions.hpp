#pragma once
// What opens the app's windows, as the app hands it to the tray icon and the tray installs it in
// the app model (AppModel::installWindowActions).

#include <functional>

namespace tulvo::appcore {

struct WindowActions {
    std::function<void()> openDashboard;
    std::function<void()> openSettings;
};

}  // namespace tulvo::appcore
