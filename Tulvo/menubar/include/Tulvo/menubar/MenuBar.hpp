#pragma once
// What the app entry makes of this library: the tray icon with its panel, and the settings
// window. Both work over the app model alone; every window they open goes through the model's
// window actions.

#include <memory>

#include "Tulvo/menubar/MenuBarExtra.hpp"
#include "Tulvo/menubar/SettingsWindow.hpp"

class QWidget;

namespace tulvo::appcore {
class AppModel;
}  // namespace tulvo::appcore

namespace tulvo::menubar {

// The tray icon and its panel, started: the window actions are the model's from now on, and the
// icon is in the tray, or, on a desktop without one, the user has been told so and the dashboard
// opens instead. The panel's file chooser, the quit command and the notice take their defaults.
std::unique_ptr<MenuBarExtra> makeMenuBarExtra(appcore::AppModel& model, MenuBarExtra::WindowActions actions);

// A settings window of its own (its General and About tabs), not yet shown; it belongs to the
// caller.
QWidget* makeSettingsWindow(appcore::AppModel& model);

}  // namespace tulvo::menubar
