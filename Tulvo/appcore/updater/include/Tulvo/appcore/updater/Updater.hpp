#pragma once
// The app's software updater: it reads the update feed and checks its signed manifest against the
// trusted key, asks its delegates before it goes on, downloads the archive into the cache, checks
// it against the manifest and installs it into the app's install prefix. Plain C++ (no Qt); everything on the
// main thread. Its windows, its downloads and its timers are supplied by the app (UserDriver, Fetcher,
// Scheduler).
//
// A check either comes from the schedule or a background request (the app decides what to show),
// or from the user (the user driver shows what it finds). An update found in the background is
// downloaded at once when automatic downloads are on and then offered to the delegate for
// installing; otherwise the interface delegate says whether the user driver shows it now or the
// app reminds the user of it quietly.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/appcore/updater/UpdatePackage.hpp"

namespace tulvo::appcore::updater {

// How a cycle or a delegate's answer failed, in the manner of a platform error.
struct UpdateError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    static constexpr const char* updaterDomain = "org.tulvo.Tulvo.updater";
    // The updater's own codes.
    static constexpr std::int64_t noUpdateCode = 1001;  // the feed holds nothing newer
    static constexpr std::int64_t feedUnavailableCode = 1002;
    static constexpr std::int64_t feedInvalidCode = 1003;
    static constexpr std::int64_t downloadFailedCode = 1004;
    static constexpr std::int64_t signatureInvalidCode = 1005;
    static constexpr std::int64_t archiveInvalidCode = 1006;
    static constexpr std::int64_t installFailedCode = 1007;
    static constexpr std::int64_t notConfiguredCode = 1008;
    static constexpr std::int64_t buildRefusedCode = 1009;    // refused before; not tried again
    static constexpr std::int64_t relaunchFailedCode = 1010;  // installed, but not started again

    // The delegate's refusals, with the codes of the platform's file errors.
    static constexpr const char* fileErrorDomain = "org.tulvo.Tulvo.file";
    static constexpr std::int64_t userCancelledCode = 3072;
    static constexpr std::int64_t noWritePermissionCode = 513;
    static UpdateError userCancelled();
    static UpdateError noWritePermission();

    friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

// What the user driver was told about the update it shows.
struct UserUpdateState {
    enum class Stage { notDownloaded, downloaded };
    Stage stage = Stage::notDownloaded;
    bool userInitiated = false;
    friend bool operator==(const UserUpdateState&, const UserUpdateState&) = default;
};

enum class UpdateChoice { install, dismiss };

// The updater's questions to the app.
class UpdaterDelegate {
  public:
    virtual ~UpdaterDelegate() = default;
    // Whether the found update may be taken further; an error refuses it and ends the cycle.
    virtual std::optional<UpdateError> mayProceed(const UpdateItem& item) = 0;
    // The cycle ended; `error` says why when it ended early.
    virtual void updateCycleFinished(const std::optional<UpdateError>& error) = 0;
    // A downloaded update would be installed when the app quits; `install` installs it now and
    // relaunches the app. True: the app takes charge of installing.
    virtual bool willInstallOnQuit(const UpdateItem& item, std::function<void()> install) = 0;
};

// The updater's questions about showing an update.
class UserDriverDelegate {
  public:
    virtual ~UserDriverDelegate() = default;
    // Whether the app can remind the user of a found update itself.
    virtual bool supportsGentleScheduledUpdateReminders() = 0;
    // Whether the user driver shows an update that a scheduled check found.
    virtual bool shouldShowScheduledUpdate(const UpdateItem& item) = 0;
    // The user driver will (true) or will not show the update.
    virtual void willShowUpdate(bool driverShows, const UpdateItem& item, const UserUpdateState& state) = 0;
    // The user turned to an update the app reminded them of.
    virtual void didReceiveUserAttention(const UpdateItem& item) = 0;
    // The session of the shown update ends.
    virtual void willFinishUpdateSession() = 0;
};

// The updater's windows.
class UserDriver {
  public:
    virtual ~UserDriver() = default;
    // Offers the update; `reply` is called once with the user's choice.
    virtual void showUpdateFound(const UpdateItem& item, const UserUpdateState& state,
                                 std::function<void(UpdateChoice)> reply) = 0;
    // A check the user asked for found nothing newer.
    virtual void showUpdateNotFound() = 0;
    // A check or an install the user asked for failed.
    virtual void showUpdaterError(const std::string& message) = 0;
    // The shown update is being downloaded and installed.
    virtual void showInstalling() = 0;
    // Nothing is shown any more.
    virtual void dismiss() = 0;
};

// Where the updater keeps its settings.
class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    virtual std::optional<std::string> string(const std::string& key) const = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual std::optional<bool> boolean(const std::string& key) const = 0;
    virtual void setBoolean(const std::string& key, bool value) = 0;
};

// Downloads one URL.
class Fetcher {
  public:
    struct Result {
        std::optional<std::vector<std::uint8_t>> data;  // none on failure
        std::string error;                              // why it failed
    };
    virtual ~Fetcher() = default;
    // Gets the whole resource, failing when it is larger than `maxBytes`; calls `done` once, on
    // the main thread, never from inside this call.
    virtual void fetch(const std::string& url, std::uint64_t maxBytes, std::function<void(Result)> done) = 0;
};

// The updater's time.
class Scheduler {
  public:
    virtual ~Scheduler() = default;
    // Seconds since the epoch.
    virtual std::int64_t now() const = 0;
    // Runs `action` once after `delay` on the main thread unless the returned token is dropped
    // first.
    virtual std::shared_ptr<void> after(std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

// Setting keys.
namespace SettingKey {
inline constexpr const char* feedURL = "UpdateFeedURL";
inline constexpr const char* publicKey = "UpdatePublicKey";
inline constexpr const char* checksAutomatically = "UpdateChecksAutomatically";
inline constexpr const char* downloadsAutomatically = "UpdateDownloadsAutomatically";
inline constexpr const char* lastCheckTime = "UpdateLastCheckTime";
// The builds whose signed manifest checked but whose archive did not match it or did not read
// as an archive, comma-separated: offered again, they are refused at once.
inline constexpr const char* refusedBuilds = "UpdateRefusedBuilds";
}  // namespace SettingKey

struct UpdaterEnvironment {
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<Fetcher> fetcher;
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<UserDriver> userDriver;
    // Used while the settings hold no feed address or key. A feed address must be https:// (or
    // file://, for tests).
    std::string defaultFeedURL;
    std::string defaultPublicKey;
    std::string currentVersion;
    std::uint64_t currentBuild = 0;
    // The app's install prefix (the folder holding bin/Tulvo).
    std::string installPrefix;
    // Where downloaded archives wait for their install.
    std::string cacheDirectory;
    // Starts the installed app again in place of this process, returning only when that fails,
    // with why; none leaves the process running.
    std::function<std::optional<std::string>(const std::string& prefix)> relaunch;
    // Seconds between scheduled checks.
    std::chrono::seconds checkInterval = std::chrono::hours(24);
};

class Updater : public std::enable_shared_from_this<Updater> {
  public:
    enum class Property { canCheckForUpdates, automaticallyChecksForUpdates, automaticallyDownloadsUpdates };
    // Ends an observation when dropped.
    using Observation = std::shared_ptr<void>;

    // Not started: no schedule, no check.
    static std::shared_ptr<Updater> create(UpdaterEnvironment environment, UpdaterDelegate* delegate,
                                           UserDriverDelegate* userDriverDelegate);
    ~Updater();

    // Starts the schedule of automatic checks. Once.
    void start();
    bool isStarted() const noexcept { return started_; }

    // A check can begin now: started, set up (an https or file feed address and a valid key) and
    // no session under way.
    bool canCheckForUpdates() const;
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool value);
    bool automaticallyDownloadsUpdates() const;
    void setAutomaticallyDownloadsUpdates(bool value);

    // Runs `handler` now and after every change of the property, until the token is dropped.
    Observation observe(Property property, std::function<void()> handler);

    // A check whose findings the app handles (no window unless the delegate lets the driver show
    // it).
    void checkForUpdatesInBackground();
    // A check the user asked for: the user driver shows what it finds. An update found earlier
    // and left for the app to remind of, or one already downloaded, is shown at once.
    void checkForUpdates();

    // The app quits: a downloaded update that nobody took charge of is installed now (without a
    // relaunch).
    void applicationWillTerminate();

    // What is going on, for the app's menus and for tests.
    bool sessionInProgress() const noexcept { return phase_ != Phase::idle; }
    const std::optional<UpdateItem>& remindedUpdate() const noexcept { return reminded_; }
    const std::optional<UpdateItem>& downloadedUpdate() const noexcept { return downloaded_; }
    // Where the archive of a build is kept until installed.
    std::string archivePath(std::uint64_t build) const;

  private:
    enum class Phase { idle, checking, showing, downloading, installing };

    Updater(UpdaterEnvironment environment, UpdaterDelegate* delegate,
            UserDriverDelegate* userDriverDelegate);

    std::string feedURL() const;
    std::optional<PublicKey> publicKey() const;
    void setPhase(Phase phase);
    void notify(Property property);
    void scheduleNextCheck();
    void beginCheck(bool userInitiated);
    void feedArrived(bool userInitiated, Fetcher::Result result);
    void found(const UpdateItem& item, bool userInitiated);
    void show(const UpdateItem& item, UserUpdateState state);
    void choiceMade(const UpdateItem& item, UpdateChoice choice);
    void download(const UpdateItem& item, std::function<void(std::optional<UpdateError>)> then);
    void offerInstallOnQuit(const UpdateItem& item);
    // Installs the downloaded update; relaunches when asked. An error ends the session; a
    // relaunch that fails after the install is one.
    std::optional<UpdateError> install(const UpdateItem& item, bool relaunch);
    // The newest build this process runs or has installed: a feed must offer a newer one.
    std::uint64_t newestBuild() const noexcept {
        return std::max(environment_.currentBuild, installedBuild_);
    }
    bool wasRefused(std::uint64_t build) const;
    // Remembers that the build's archive failed its signed manifest, and drops its download.
    void refuse(const UpdateItem& item);
    void finish(const std::optional<UpdateError>& error, bool userInitiated);

    UpdaterEnvironment environment_;
    UpdaterDelegate* delegate_;
    UserDriverDelegate* userDriverDelegate_;
    bool started_ = false;
    Phase phase_ = Phase::idle;
    std::optional<UpdateItem> reminded_;
    std::optional<UpdateItem> downloaded_;
    std::uint64_t installedBuild_ = 0;
    bool installOnQuit_ = false;
    std::shared_ptr<void> nextCheck_;
    std::uint64_t nextObserver_ = 0;
    std::map<std::uint64_t, std::pair<Property, std::function<void()>>> observers_;
    // Cut when the updater goes, so that late callbacks do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The framework's standard controller: makes the updater without starting it and starts a check
// the user asked for.
class StandardUpdaterController {
  public:
    StandardUpdaterController(UpdaterEnvironment environment, UpdaterDelegate* delegate,
                              UserDriverDelegate* userDriverDelegate);
    Updater& updater() const noexcept { return *updater_; }
    void startUpdater();
    void checkForUpdates();

  private:
    std::shared_ptr<Updater> updater_;
};

// Replaces this process with the app installed in `prefix` (bin/Tulvo), with the arguments this
// process was started with. Returns only when that fails, with why.
std::string execInstalledApp(const std::string& prefix);

}  // namespace tulvo::appcore::updater
