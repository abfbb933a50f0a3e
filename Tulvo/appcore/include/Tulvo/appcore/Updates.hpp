#pragma once
// The app's one owner of software updates. It wraps the app's updater (Tulvo/appcore/updater/Updater.hpp),
// decides from managed policy whether updates are off, under the user's control or forced on by
// the administrator, keeps the user's own update settings while the administrator forces them,
// and takes over installing a downloaded update: it waits while a tunnel is up or an app window
// is in use, for at most 7 days after the update was first handed over.
//
// Main thread only. Observable: mode and the Bool mirrors signal only on change; pendingInstall
// signals on every write.

#include <QObject>
#include <QSettings>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/appcore/ApplicationHost.hpp"
#include "Tulvo/appcore/Clock.hpp"
#include "Tulvo/appcore/updater/Updater.hpp"
#include "TulvoKit/Date.hpp"

namespace tulvo::appcore {

enum class UpdateMode { off, user, managed };

class Updates : public QObject, public updater::UpdaterDelegate, public updater::UserDriverDelegate {
    Q_OBJECT

  public:
    struct PendingInstall {
        std::string version;
        Date since;  // when the updater first handed it over
        std::function<void()> install;
    };

    struct Environment {
        std::shared_ptr<Clock> clock;         // default: systemClock()
        std::shared_ptr<QSettings> defaults;  // default: standardUserDefaults()
        // Makes the updater's controller, not started; default: the app's updater over its
        // settings, Qt Network downloads, the XDG cache and the installed prefix.
        std::function<std::unique_ptr<updater::StandardUpdaterController>(updater::UpdaterDelegate&,
                                                                          updater::UserDriverDelegate&)>
            makeController;
        // Default: sharedApplicationHost() at each use.
        std::function<std::shared_ptr<ApplicationHost>()> host;
        // The app's install prefix; default: the folder above the running program's folder.
        std::function<std::string()> installPrefix;
    };

    // The deferral: re-evaluated every 60 seconds, installed anyway 7 days after the first
    // hand-over.
    static constexpr std::chrono::seconds reevaluationInterval{60};
    static constexpr std::chrono::seconds longestDeferral{604800};
    static constexpr const char* savedSettingsKey = "UpdateSettingsBeforeManagement";

    Updates();
    explicit Updates(Environment environment);
    ~Updates() override;

    // The controller while updates are allowed: the settings window sets its updater's automatic
    // settings, the menus start its user-initiated check.
    updater::StandardUpdaterController* controller() const noexcept { return controller_.get(); }

    UpdateMode mode() const noexcept { return mode_; }
    bool awaitsAdministrator() const noexcept { return awaitsAdministrator_; }
    bool canCheck() const noexcept { return canCheck_; }
    bool automaticallyChecks() const noexcept { return automaticallyChecks_; }
    bool automaticallyInstalls() const noexcept { return automaticallyInstalls_; }
    bool reminding() const noexcept { return reminding_; }
    const std::optional<PendingInstall>& pendingInstall() const noexcept { return pendingInstall_; }
    bool hasInstallTimer() const noexcept { return installTimer_.has_value(); }

    // Installed by the app model.
    std::function<bool()> tunnelActive = [] { return false; };
    std::function<bool()> allowedNow = [] { return false; };

    // Off when updates are not allowed, else managed or user; see the class comment.
    void applyPolicy(bool allowUpdates, bool managed);
    // Installs the pending update now, when updates are allowed at this moment.
    void installPendingUpdate();
    // The deferral rule, for a pending update.
    void scheduleInstall();

    // UpdaterDelegate.
    std::optional<updater::UpdateError> mayProceed(const updater::UpdateItem& item) override;
    void updateCycleFinished(const std::optional<updater::UpdateError>& error) override;
    bool willInstallOnQuit(const updater::UpdateItem& item, std::function<void()> install) override;
    // UserDriverDelegate.
    bool supportsGentleScheduledUpdateReminders() override { return true; }
    bool shouldShowScheduledUpdate(const updater::UpdateItem& item) override;
    void willShowUpdate(bool driverShows, const updater::UpdateItem& item,
                        const updater::UserUpdateState& state) override;
    void didReceiveUserAttention(const updater::UpdateItem& item) override;
    void willFinishUpdateSession() override;

    // The offer to install a downloaded update on quit, taken over.
    bool deferInstall(const std::string& version, std::function<void()> install);
    // Whether this user may replace the installed app: the install prefix is theirs and it and
    // the folder above it are writable.
    bool canReplaceApp() const;
    bool appWindowVisible() const;
    void endReminder();

    // The default install prefix: two levels above the running program (<prefix>/bin/Tulvo).
    static std::string runningInstallPrefix();

  Q_SIGNALS:
    void modeChanged();
    void awaitsAdministratorChanged();
    void canCheckChanged();
    void automaticallyChecksChanged();
    void automaticallyInstallsChanged();
    void remindingChanged();
    void pendingInstallChanged();

  private:
    void makeController();
    void setMode(UpdateMode mode);
    void setAwaitsAdministrator(bool value);
    void setCanCheck(bool value);
    void setAutomaticallyChecks(bool value);
    void setAutomaticallyInstalls(bool value);
    void setReminding(bool value);
    void setPendingInstall(std::optional<PendingInstall> pending);
    void stopInstallTimer();
    QCoro::Task<void> runInstallTimer(CancelToken token);
    std::optional<std::pair<bool, bool>> savedSettings() const;

    Environment environment_;
    std::unique_ptr<updater::StandardUpdaterController> controller_;
    std::vector<updater::Updater::Observation> observations_;
    UpdateMode mode_ = UpdateMode::off;
    bool awaitsAdministrator_ = false;
    bool canCheck_ = false;
    bool automaticallyChecks_ = false;
    bool automaticallyInstalls_ = false;
    bool reminding_ = false;
    std::optional<PendingInstall> pendingInstall_;
    std::optional<CancelToken> installTimer_;
};

}  // namespace tulvo::appcore
