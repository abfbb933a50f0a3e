#pragma once
// The app itself: its delegate, which hands the launch, opened files and reopening to the app
// model, and its scenes: the tray icon with its panel, the one dashboard window and the settings
// window. The app never quits because its last window closed (the tray icon stays), and quitting
// leaves running tunnels up. The dashboard opens only when asked for: on the first run without
// tunnels, when the app is started again while it runs, from the tray panel, for a new or edited
// tunnel and for opened files.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <vector>

#include "Tulvo/app/DashboardView.hpp"
#include "Tulvo/app/core/InstanceHandover.hpp"
#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/appcore/WindowActions.hpp"
#include "Tulvo/menubar/MenuBarExtra.hpp"

class QLabel;
class QLineEdit;
class QWidget;

namespace tulvo::app {

// How an administrator allows the network extension: a sentence ("text") and the command
// ("command"), which can be selected and copied.
class ApprovalInstructions : public QDialog {
    Q_OBJECT

  public:
    explicit ApprovalInstructions(QWidget* parent = nullptr);

    // Shows the one window of these instructions, or brings it forward.
    static ApprovalInstructions* present();
    // The window while it is open.
    static ApprovalInstructions* current();

  private:
    QLabel* text_ = nullptr;
    QLineEdit* command_ = nullptr;
};

// What the app's windows give the process's model in place of the services' own defaults: the
// extension's "Show How to Allow" opens ApprovalInstructions instead of only logging the command.
appcore::AppModel::Environment appModelEnvironment();

// What the desktop tells the app, passed on to the app model.
class AppDelegate {
  public:
    explicit AppDelegate(appcore::AppModel& model) : model_(model) {}

    // Launching has finished: the model starts (taskbar policy, observers, control server, the
    // first load, the first run's dashboard).
    void applicationDidFinishLaunching();
    // Files (or other URLs) the app was asked to open.
    void applicationOpenURLs(const std::vector<QUrl>& urls);
    // Closing the last window never quits the app.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }
    // The app was started again while it runs: without a visible window the dashboard opens (or
    // will, as soon as it can). Always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

  private:
    appcore::AppModel& model_;
};

class TulvoApp : public QObject {
    Q_OBJECT

  public:
    using WindowActions = tulvo::appcore::WindowActions;

    struct Options {
        DashboardView::Options dashboard;
        // The tray icon and its panel. It installs the window actions in the model (as
        // AppModel::installWindowActions); without one the app installs them itself.
        std::function<std::unique_ptr<QObject>(appcore::AppModel&, WindowActions)> makeMenuBarExtra;
        // The settings window; none: there is none.
        std::function<QWidget*(appcore::AppModel&)> makeSettingsWindow;
        // Whether a window of the app is visible; default: the application host's answer.
        std::function<bool()> hasVisibleWindows;
    };

    explicit TulvoApp(std::shared_ptr<appcore::AppModel> model, Options options = {},
                      QObject* parent = nullptr);
    ~TulvoApp() override;

    // The scenes, then the delegate's end of launching, then the files the app was started with.
    void launch(const std::vector<QUrl>& urls = {});
    // A later start's request: its files, or without any a reopen.
    void handle(const core::Request& request);

    // Opens the dashboard, or brings the open one forward.
    void openDashboard();
    void openSettings();

    appcore::AppModel& model() const noexcept { return *model_; }
    AppDelegate& delegate() noexcept { return delegate_; }
    DashboardView* dashboard() const { return dashboard_; }
    QWidget* settingsWindow() const { return settings_; }
    QObject* menuBarExtra() const noexcept { return menuBarExtra_.get(); }

  private:
    std::shared_ptr<appcore::AppModel> model_;
    Options options_;
    AppDelegate delegate_;
    std::unique_ptr<QObject> menuBarExtra_;
    QPointer<DashboardView> dashboard_;
    QPointer<QWidget> settings_;
};

// The app's own scenes: the tray icon with its panel (MenuBarExtra, started at launch) and the
// settings window (SettingsView).
TulvoApp::Options appScenes(menubar::MenuBarExtra::Options tray = {});

}  // namespace tulvo::app
