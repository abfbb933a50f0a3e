#pragma once
// The settings window: two tabs, General and About. The General pane sets the login item and
// the taskbar entry, shows the update options while updates are the user's, and links the
// command-line client into /usr/local/bin (or shows the terminal command that does). The About
// pane shows the version, the acknowledgements and the WireGuard trademark notice. Their content
// comes from Tulvo/menubar/core/SettingsContent.hpp; every change goes to the app's settings or its updater.
//
// The parts carry object names, by which the tests find them: the window's "tabs" with the panes
// "general" and "about"; in General the switches "openAtLogin", "showInDock", "automaticChecks"
// and "automaticInstalls", the "loginError" text, the sections "updates" (with "checkForUpdates")
// and "tool" (with "toolLabel", "install", "toolExplanation", "toolCommand" and "copyCommand");
// in About the "version", each acknowledgement's "link" buttons (its source, then its licence)
// and the "trademark" notice.

#include <sys/types.h>

#include <QUrl>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/menubar/core/SettingsContent.hpp"

class QAbstractButton;
class QLabel;
class QTabWidget;
class QVBoxLayout;

namespace tulvo::appcore {
class AppModel;
}  // namespace tulvo::appcore

namespace tulvo::components {
class Switch;
}  // namespace tulvo::components

namespace tulvo::menubar {

class GeneralSettings : public QWidget {
    Q_OBJECT

  public:
    struct Options {
        // Where to look for the app's copy of the tool; default: toolPathCandidates().
        std::optional<std::vector<std::string>> toolCandidates;
        // Default: defaultToolLinkPath().
        std::string linkPath;
        // The owner a linked tool must have (root).
        uid_t trustedToolOwner = 0;
    };

    explicit GeneralSettings(appcore::AppModel& model, QWidget* parent = nullptr);
    GeneralSettings(appcore::AppModel& model, Options options, QWidget* parent = nullptr);

    // Whether the link points at the app's copy of the tool, read afresh.
    void refreshToolState();
    // Links the tool; on failure keeps the terminal command to show.
    void installTool();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void addGeneralSection(QVBoxLayout* form);
    void addUpdatesSection(QVBoxLayout* form);
    void addToolSection(QVBoxLayout* form);
    void connectControls();
    void followSettings();
    void refresh();
    void restyle();

    appcore::AppModel& model_;
    Options options_;
    core::GeneralSettingsContent content_;
    std::optional<std::string> toolPath_;
    bool toolInstalled_ = false;
    std::optional<std::string> pendingCommand_;
    bool pendingCommandOccupied_ = false;
    std::optional<std::string> announcedError_;

    components::Switch* openAtLogin_ = nullptr;
    QLabel* openAtLoginTitle_ = nullptr;
    QLabel* loginError_ = nullptr;
    components::Switch* showInDock_ = nullptr;
    QLabel* showInDockTitle_ = nullptr;
    QWidget* updates_ = nullptr;
    QLabel* updatesHeader_ = nullptr;
    components::Switch* automaticChecks_ = nullptr;
    QLabel* automaticChecksTitle_ = nullptr;
    components::Switch* automaticInstalls_ = nullptr;
    QLabel* automaticInstallsTitle_ = nullptr;
    QAbstractButton* check_ = nullptr;
    QWidget* tool_ = nullptr;
    QLabel* toolHeader_ = nullptr;
    QLabel* toolLabel_ = nullptr;
    QAbstractButton* install_ = nullptr;
    QLabel* toolExplanation_ = nullptr;
    QWidget* commandRow_ = nullptr;
    QLabel* toolCommandLabel_ = nullptr;
    QAbstractButton* copy_ = nullptr;
};

class AboutSettings : public QWidget {
    Q_OBJECT

  public:
    struct Options {
        // Opens a web address; default: the desktop's browser.
        std::function<void(const QUrl&)> openURL;
    };

    explicit AboutSettings(QWidget* parent = nullptr);
    explicit AboutSettings(Options options, QWidget* parent = nullptr);

  private:
    Options options_;
    core::AboutContent content_;
    QLabel* version_ = nullptr;
    QLabel* trademark_ = nullptr;
    std::vector<QLabel*> secondaryTexts_;
};

// The window's content: the two tabs, 520 pixels wide and as tall as the pane needs, up to 560.
class SettingsView : public QWidget {
    Q_OBJECT

  public:
    struct Options {
        GeneralSettings::Options general;
        AboutSettings::Options about;
    };

    explicit SettingsView(appcore::AppModel& model, QWidget* parent = nullptr);
    SettingsView(appcore::AppModel& model, Options options, QWidget* parent = nullptr);

    QSize sizeHint() const override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void fit();

    QTabWidget* tabs_ = nullptr;
    GeneralSettings* general_ = nullptr;
    AboutSettings* about_ = nullptr;
};

}  // namespace tulvo::menubar
