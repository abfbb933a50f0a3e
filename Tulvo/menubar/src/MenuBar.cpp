#include "Tulvo/menubar/MenuBar.hpp"

namespace tulvo {

std::unique_ptr<MenuBarExtra> makeMenuBarExtra(AppModel& model, MenuBarExtra::WindowActions actions) {
    auto extra = std::make_unique<MenuBarExtra>(model, std::move(actions));
    extra->start();
    return extra;
}

QWidget* makeSettingsWindow(AppModel& model) {
    return new SettingsView(model);
}

}  // namespace tulvo
