#pragma once
// The app's tray icon and its panel.
//
// MenuBarLabel keeps a tray icon's symbol and tooltip (its spoken label) on the overall health of
// all tunnels. MenuBarPanel is the frameless popup that holds the panel's content (MenuBarView):
// it opens at the icon, on the screen that holds the icon and inside that screen's work area, and
// closes on Escape and on a click outside. MenuBarExtra puts them together: at start it hands the
// window-opening actions to the app model and shows the icon, or, on a desktop without a system
// tray, says so once and opens the dashboard instead; a click on the icon opens or closes the
// panel. The icon is the extra's child and the label the icon's; the panel is a window of its
// own, which the extra deletes with itself.

#include <QPointer>
#include <QSystemTrayIcon>
#include <QWidget>
#include <functional>
#include <memory>

#include "Tulvo/appcore/WindowActions.hpp"
#include "Tulvo/menubar/MenuBarView.hpp"
#include "Tulvo/menubar/core/MenuBarContent.hpp"

namespace tulvo::appcore {
class AppModel;
class TunnelStore;
}  // namespace tulvo::appcore

namespace tulvo::menubar {

class MenuBarLabel : public QObject {
    Q_OBJECT

  public:
    // Follows the store while both live; belongs to `icon`. `hostDrawsThemeSymbols`: the tray
    // shows icons by their names (TrayIconDrawing).
    MenuBarLabel(appcore::TunnelStore& store, QSystemTrayIcon* icon, bool hostDrawsThemeSymbols = false);

    const core::MenuBarIcon& current() const noexcept { return current_; }

  private:
    void refresh();

    QPointer<appcore::TunnelStore> store_;
    QSystemTrayIcon* icon_;
    bool hostDrawsThemeSymbols_;
    core::MenuBarIcon current_;
    core::TrayIconDrawing drawing_ = core::TrayIconDrawing::outlined;
};

// Whether a status notifier host runs on the session bus: the tray that shows icons by their
// names, which the toolkit then uses for the icon.
bool statusNotifierHostRegistered();

class MenuBarPanel : public QWidget {
    Q_OBJECT

  public:
    explicit MenuBarPanel(appcore::AppModel& model, MenuBarView::Options options = {});

    // Opens the panel at a tray icon (its global geometry; an empty one: at the pointer).
    void openAt(const QRect& icon);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

class MenuBarExtra : public QObject {
    Q_OBJECT

  public:
    using WindowActions = tulvo::appcore::WindowActions;
    struct Options {
        MenuBarView::Options panel;
        // Whether the desktop has a system tray; default: QSystemTrayIcon::isSystemTrayAvailable.
        std::function<bool()> trayAvailable;
        // Tells the user something once; default: an information box.
        std::function<void(const QString&)> tellUser;
        // Whether the tray shows icons by their names; default: statusNotifierHostRegistered.
        std::function<bool()> hostDrawsThemeSymbols;
    };

    MenuBarExtra(appcore::AppModel& model, WindowActions actions, QObject* parent = nullptr);
    MenuBarExtra(appcore::AppModel& model, WindowActions actions, Options options, QObject* parent = nullptr);
    ~MenuBarExtra() override;

    // Installs the window actions, then shows the icon, or without a tray says so (the first
    // time) and opens the dashboard. Whether the icon is shown.
    bool start();

    // What a click on the icon does: opens the panel at the icon, or closes it.
    void togglePanel();

  private:
    appcore::AppModel& model_;
    WindowActions actions_;
    Options options_;
    QSystemTrayIcon* icon_ = nullptr;
    MenuBarPanel* panel_ = nullptr;
    bool toldNoTray_ = false;
};

}  // namespace tulvo::menubar
