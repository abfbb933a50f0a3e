/*
 * Decides whether the app's updater runs, with whose settings, and when a prepared update is
 * installed. applyPolicy() comes first: it picks the mode, creates or drops the controller, and
 * overrides the user's choices while the app is managed. From then on the updater calls back here
 * to ask permission and to hand over installs, and its observed properties are mirrored into this
 * object's own, which emit change signals. An install handed over is held as pending, and a timer
 * looks at it again until tunnels and windows are out of the way or it has waited too long.
 */
#include "Tulvo/appcore/Updates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QVariantList>

#include "Tulvo/appcore/UpdaterServices.hpp"
#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/log/Logger.hpp"

namespace tulvo::appcore {

using namespace std::chrono_literals;

namespace {

const platform::Logger& updatesLog() {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "updates");
    return logger;
}

// A Bool as the user defaults hand it back: a Bool, or its text after a round trip through the
// settings file.
std::optional<bool> storedBool(const QVariant& value) {
    // The type is tested first because toBool() on a string accepts nearly any text as true.
    if (value.typeId() == QMetaType::Bool) return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        if (value.toString() == QLatin1String("true")) return true;
        if (value.toString() == QLatin1String("false")) return false;
    }
    return std::nullopt;
}

// Works on the text alone: "/opt/app/" gives "/opt", "/app" gives "/", and "app" without a slash
// gives ".".
std::string parentOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : trimmed.substr(0, slash);
}

}  // namespace

Updates::Updates() : Updates(Environment{}) {}

// Fills in what the caller left empty, so a test can replace single parts. The controller factory
// must come last, because it captures the clock, the defaults and the prefix function set above
// it.
Updates::Updates(Environment environment) : environment_(std::move(environment)) {
    if (!environment_.clock) environment_.clock = systemClock();
    if (!environment_.defaults) environment_.defaults = backend::standardUserDefaults();
    if (!environment_.host) environment_.host = [] { return sharedApplicationHost(); };
    if (!environment_.installPrefix) environment_.installPrefix = [] { return runningInstallPrefix(); };
    if (!environment_.makeController) {
        environment_.makeController = [defaults = environment_.defaults, clock = environment_.clock,
                                       prefix = environment_.installPrefix](
                                          updater::UpdaterDelegate& delegate,
                                          updater::UserDriverDelegate& driverDelegate) {
            return std::make_unique<updater::StandardUpdaterController>(
                appUpdaterEnvironment(defaults, clock, prefix()), &delegate, &driverDelegate);
        };
    }
}

// The observations go before the controller, because their callbacks hold a reference to its
// updater.
Updates::~Updates() {
    stopInstallTimer();
    observations_.clear();
    controller_.reset();
}

// Takes the folder above the one holding the program: /opt/app/bin/app gives /opt/app. Without a
// QCoreApplication, which applicationFilePath() needs, the program is found through
// /proc/self/exe.
std::string Updates::runningInstallPrefix() {
    QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    if (program.isEmpty()) program = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    QDir folder = QFileInfo(program).absoluteDir();  // <prefix>/bin
    folder.cdUp();
    return folder.absolutePath().toStdString();
}

// ---- observable state ----

void Updates::setMode(UpdateMode mode) {
    // An unchanged value emits nothing, and the field is set before the signal so that listeners
    // read the new value. The setters below do the same, apart from the one for the pending
    // install.
    if (mode == mode_) return;
    mode_ = mode;
    Q_EMIT modeChanged();
}

void Updates::setAwaitsAdministrator(bool value) {
    if (value == awaitsAdministrator_) return;
    awaitsAdministrator_ = value;
    Q_EMIT awaitsAdministratorChanged();
}

void Updates::setCanCheck(bool value) {
    if (value == canCheck_) return;
    canCheck_ = value;
    Q_EMIT canCheckChanged();
}

void Updates::setAutomaticallyChecks(bool value) {
    if (value == automaticallyChecks_) return;
    automaticallyChecks_ = value;
    Q_EMIT automaticallyChecksChanged();
}

void Updates::setAutomaticallyInstalls(bool value) {
    if (value == automaticallyInstalls_) return;
    automaticallyInstalls_ = value;
    Q_EMIT automaticallyInstallsChanged();
}

void Updates::setReminding(bool value) {
    if (value == reminding_) return;
    reminding_ = value;
    Q_EMIT remindingChanged();
}

// Emits on every call: the pending install holds a function, which cannot be compared with the old
// one.
void Updates::setPendingInstall(std::optional<PendingInstall> pending) {
    pendingInstall_ = std::move(pending);
    Q_EMIT pendingInstallChanged();
}

// ---- policy ----

std::optional<std::pair<bool, bool>> Updates::savedSettings() const {
    // The user's own two choices, checks then downloads, as applyPolicy() put them aside. A value
    // of another shape counts as nothing saved.
    const QVariant value = environment_.defaults->value(QString::fromLatin1(savedSettingsKey));
    if (!value.isValid()) return std::nullopt;
    const QVariantList list = value.toList();
    // A settings file can return the two bools as a list of strings, so both list types are
    // accepted and storedBool() reads the entries.
    if ((value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList) ||
        list.size() != 2)
        return std::nullopt;
    const auto checks = storedBool(list[0]);
    const auto downloads = storedBool(list[1]);
    if (!checks || !downloads) return std::nullopt;
    return std::make_pair(*checks, *downloads);
}

// Acts only when the mode changes, so it can be called again with the same policy. Forbidding
// updates wins over management: allowUpdates false with managed true gives off.
void Updates::applyPolicy(bool allowUpdates, bool managed) {
    const UpdateMode mode = !allowUpdates ? UpdateMode::off
                            : managed     ? UpdateMode::managed
                                          : UpdateMode::user;
    if (mode == mode_) return;
    setMode(mode);
    setAwaitsAdministrator(false);
    if (allowUpdates) {
        // The controller survives a switch between user and managed mode; only a new one is
        // started further down.
        const bool created = !controller_;
        if (created) makeController();
        updater::Updater& updater = controller_->updater();
        const bool checks = updater.automaticallyChecksForUpdates();
        const bool downloads = updater.automaticallyDownloadsUpdates();
        // Saved choices win over the updater's current values, which may be the ones management
        // forced. Say the user had checks off and downloads on: managed mode saves (false, true)
        // and sets both on, and the return to user mode restores false and true and removes the
        // key.
        const auto saved = savedSettings();
        const bool userChecks = saved ? saved->first : checks;
        const bool userDownloads = saved ? saved->second : downloads;
        const bool targetChecks = userChecks || managed;
        const bool targetDownloads = userDownloads || managed;
        if (targetChecks != checks || targetDownloads != downloads) {
            updater.setAutomaticallyChecksForUpdates(targetChecks);
            updater.setAutomaticallyDownloadsUpdates(targetDownloads);
        }
        if (managed) {
            // Writes the user's values, not the forced ones, so a restart under management saves
            // the same pair again.
            environment_.defaults->setValue(QString::fromLatin1(savedSettingsKey),
                                            QVariantList{QVariant(userChecks), QVariant(userDownloads)});
            setReminding(false);
        } else {
            environment_.defaults->remove(QString::fromLatin1(savedSettingsKey));
        }
        // Started after the settings are in place, so that the updater does not begin with values
        // about to change.
        if (created) {
            controller_->startUpdater();
            if (updater.automaticallyChecksForUpdates()) updater.checkForUpdatesInBackground();
        }
        return;
    }
    // Updates are off from here: a pending install is dropped without being run. The saved choices
    // stay in the defaults, so they can still be restored when updates are allowed again.
    observations_.clear();
    stopInstallTimer();
    setPendingInstall(std::nullopt);
    controller_.reset();
    // Reset by hand, since no observation is left to do it.
    setCanCheck(false);
    setReminding(false);
}

void Updates::makeController() {
    // This object serves as both the updater's delegate and the window driver's delegate.
    controller_ = environment_.makeController(*this, *this);
    updater::Updater& updater = controller_->updater();
    QPointer<Updates> self(this);
    observations_.clear();
    observations_.push_back(updater.observe(updater::Updater::Property::canCheckForUpdates, [self, &updater] {
        if (self) self->setCanCheck(updater.canCheckForUpdates());
    }));
    observations_.push_back(
        updater.observe(updater::Updater::Property::automaticallyChecksForUpdates, [self, &updater] {
            if (self) self->setAutomaticallyChecks(updater.automaticallyChecksForUpdates());
        }));
    observations_.push_back(
        updater.observe(updater::Updater::Property::automaticallyDownloadsUpdates, [self, &updater] {
            if (self) self->setAutomaticallyInstalls(updater.automaticallyDownloadsUpdates());
        }));
}

// ---- the updater's questions ----

std::optional<updater::UpdateError> Updates::mayProceed(const updater::UpdateItem& item) {
    if (!allowedNow()) return updater::UpdateError::userCancelled();
    if (mode_ == UpdateMode::managed && !canReplaceApp()) {
        setAwaitsAdministrator(true);
        updatesLog().notice("update %{public}s left for the administrator: this user cannot replace the app",
                            item.version);
        return updater::UpdateError::noWritePermission();
    }
    return std::nullopt;
}

// Asks for ownership and write access to the install folder, and for write access to its parent,
// since renaming or replacing a folder changes the parent's entries. A folder that cannot be
// examined counts as not replaceable.
bool Updates::canReplaceApp() const {
    const std::string prefix = environment_.installPrefix();
    struct stat status {};
    if (prefix.empty() || ::stat(prefix.c_str(), &status) != 0) return false;
    if (status.st_uid != ::getuid()) return false;
    return ::access(prefix.c_str(), W_OK) == 0 && ::access(parentOf(prefix).c_str(), W_OK) == 0;
}

void Updates::updateCycleFinished(const std::optional<updater::UpdateError>& error) {
    // Finding no update is a normal end, and the wait for an administrator was already logged in
    // mayProceed().
    if (!error || error->code == updater::UpdateError::noUpdateCode || awaitsAdministrator_) return;
    updatesLog().notice("update check ended: %{public}s", error->description);
}

bool Updates::willInstallOnQuit(const updater::UpdateItem& item, std::function<void()> install) {
    return deferInstall(item.version, std::move(install));
}

bool Updates::deferInstall(const std::string& version, std::function<void()> install) {
    // A newer version takes the place of the pending one but keeps its start time, so a row of
    // releases cannot push the deadline back.
    const Date since = pendingInstall_ ? pendingInstall_->since : environment_.clock->now();
    setPendingInstall(PendingInstall{version, since, std::move(install)});
    scheduleInstall();
    return true;
}

// Called when an install is handed over and again on each timer round; it installs now or makes
// sure a timer is running.
void Updates::scheduleInstall() {
    if (!pendingInstall_) return;
    const UpdateMode mode = mode_;
    const bool active = tunnelActive();
    const bool windowVisible = appWindowVisible();
    const auto elapsed = environment_.clock->now() - pendingInstall_->since;
    // Past the longest deferral it installs even with a tunnel up. Before that no tunnel may be
    // active, and in user mode no window may be visible either: with a window open and no tunnel,
    // managed mode installs while user mode waits.
    if (elapsed >= longestDeferral || (!active && (mode == UpdateMode::managed || !windowVisible))) {
        installPendingUpdate();
        return;
    }
    // One timer is enough; a second would only double the rounds.
    if (installTimer_) return;
    CancelToken token;
    installTimer_ = token;
    runInstallTimer(token);
}

QCoro::Task<void> Updates::runInstallTimer(CancelToken token) {
    QPointer<Updates> self(this);
    // Held locally so that the sleep does not depend on this object, which may be destroyed
    // meanwhile.
    const std::shared_ptr<Clock> clock = environment_.clock;
    for (;;) {
        auto sleeping = clock->sleep(reevaluationInterval, 1000ms, token);
        co_await sleeping;
        // Installing cancels the token through stopInstallTimer(), so the loop ends here after its
        // next sleep.
        if (token.isCancelled() || !self) co_return;
        self->scheduleInstall();
    }
}

void Updates::stopInstallTimer() {
    if (installTimer_) installTimer_->cancel();
    // Emptied as well as cancelled, because scheduleInstall() takes a filled token to mean that a
    // timer is running.
    installTimer_.reset();
}

void Updates::installPendingUpdate() {
    if (!pendingInstall_) return;
    // The install stays pending when updates are not allowed at this moment.
    if (!allowedNow()) return;
    stopInstallTimer();
    // Moved out and cleared before the install runs, so that a call back into this object finds
    // nothing pending and cannot start it twice. The install comes last, as it may end the app.
    PendingInstall pending = std::move(*pendingInstall_);
    setPendingInstall(std::nullopt);
    updatesLog().notice("installing update %{public}s", pending.version);
    if (pending.install) pending.install();
}

bool Updates::appWindowVisible() const {
    const auto host = environment_.host();
    // Without a host there is no window to disturb, so this answers false.
    return host && host->hasVisibleTitledWindow();
}

// A scheduled update is shown directly only to a user who has a window open.
bool Updates::shouldShowScheduledUpdate(const updater::UpdateItem&) {
    return mode_ == UpdateMode::user && appWindowVisible();
}

void Updates::willShowUpdate(bool driverShows, const updater::UpdateItem&,
                             const updater::UserUpdateState& state) {
    // The reminder stands in for a window the driver does not show; in managed mode there is none.
    setReminding(mode_ == UpdateMode::user && !driverShows);
    // Brings the app forward only for a scheduled update; one the user asked for already has their
    // attention.
    if (driverShows && !state.userInitiated) {
        if (auto host = environment_.host()) host->activate();
    }
}

void Updates::didReceiveUserAttention(const updater::UpdateItem&) {
    endReminder();
}

// Also covers a session that ends without the user having looked. If the reminder is already gone,
// this changes nothing.
void Updates::willFinishUpdateSession() {
    endReminder();
}

void Updates::endReminder() {
    setReminding(false);
}

}  // namespace tulvo::appcore
