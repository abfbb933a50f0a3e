/*
 * Builds the library's two entry objects; the extra is started before it is returned, whether or
 * not its icon could be shown.
 */
#include "Tulvo/menubar/MenuBar.hpp"

namespace tulvo::menubar {

std::unique_ptr<MenuBarExtra> makeMenuBarExtra(appcore::AppModel& model,
                                               MenuBarExtra::WindowActions actions) {
    auto extra = std::make_unique<MenuBarExtra>(model, std::move(actions));
    extra->start();
    return extra;
}

QWidget* makeSettingsWindow(appcore::AppModel& model) {
    return new SettingsView(model);
}

}  // namespace tulvo::menubar
