/*
 * Runs the update cycle: scheduled or requested checks, download, the user's choice, install and
 * relaunch. A check goes from beginCheck through feedArrived to found, which shows the update,
 * downloads it silently or leaves a reminder; finish ends the cycle, returns to the idle phase and
 * tells the delegate. phase_ admits one cycle at a time, while downloaded_, reminded_ and
 * installOnQuit_ carry results from one cycle to the next. Callbacks passed to the scheduler, the
 * fetcher and the user driver hold weak pointers, so they do nothing once the updater is gone.
 */
#include "Tulvo/appcore/updater/Updater.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tulvo::appcore::updater {

UpdateError UpdateError::userCancelled() {
    return {fileErrorDomain, userCancelledCode, "The operation was cancelled."};
}

UpdateError UpdateError::noWritePermission() {
    return {fileErrorDomain, noWritePermissionCode,
            "You don’t have permission to write to the install folder."};
}

namespace {

UpdateError updaterError(std::int64_t code, const std::string& description) {
    return {UpdateError::updaterDomain, code, description};
}

// A mismatch and an unreadable archive get the same code, so code that must tell them apart, such
// as install, has to look at the PackageError's kind. A permission error keeps the domain and code
// of noWritePermission but takes the more exact text, and an install error leaves the switch for
// the last return.
UpdateError fromPackageError(const PackageError& error) {
    switch (error.kind()) {
        case PackageError::Kind::feed:
            return updaterError(UpdateError::feedInvalidCode, error.what());
        case PackageError::Kind::file:
            return updaterError(UpdateError::downloadFailedCode, error.what());
        case PackageError::Kind::signature:
            return updaterError(UpdateError::signatureInvalidCode, error.what());
        case PackageError::Kind::mismatch:
            return updaterError(UpdateError::archiveInvalidCode, error.what());
        case PackageError::Kind::archive:
            return updaterError(UpdateError::archiveInvalidCode, error.what());
        case PackageError::Kind::permission: {
            UpdateError refusal = UpdateError::noWritePermission();
            refusal.description = error.what();
            return refusal;
        }
        case PackageError::Kind::install:
            break;
    }
    return updaterError(UpdateError::installFailedCode, error.what());
}

UpdateError notConfigured() {
    return updaterError(UpdateError::notConfiguredCode,
                        "Updates aren’t set up: there is no https update feed address or no trusted key.");
}

// How many refused builds the setting keeps; refuse drops the oldest beyond that.
constexpr std::size_t rememberedRefusals = 16;

// Reads a list such as "12,15". A piece that isn't entirely a number, or is too large for one, is
// skipped and the rest still counts: "12,x,15" gives 12 and 15. An empty text gives an empty list.
std::vector<std::uint64_t> buildList(const std::optional<std::string>& text) {
    std::vector<std::uint64_t> builds;
    if (!text) return builds;
    for (std::size_t start = 0; start <= text->size();) {
        const std::size_t comma = std::min(text->find(',', start), text->size());
        std::uint64_t build = 0;
        const auto [end, problem] = std::from_chars(text->data() + start, text->data() + comma, build);
        if (problem == std::errc() && end == text->data() + comma) builds.push_back(build);
        start = comma + 1;
    }
    return builds;
}

}  // namespace

// The object has to be held by a shared_ptr, because the callbacks get their weak pointers from
// weak_from_this.
std::shared_ptr<Updater> Updater::create(UpdaterEnvironment environment, UpdaterDelegate* delegate,
                                         UserDriverDelegate* userDriverDelegate) {
    return std::shared_ptr<Updater>(new Updater(std::move(environment), delegate, userDriverDelegate));
}

Updater::Updater(UpdaterEnvironment environment, UpdaterDelegate* delegate,
                 UserDriverDelegate* userDriverDelegate)
    : environment_(std::move(environment)), delegate_(delegate), userDriverDelegate_(userDriverDelegate) {}

// Observation tokens and a running notify can outlast the updater. They look at this flag before
// they touch its members.
Updater::~Updater() {
    *alive_ = false;
}

// ---- settings and observation ----

std::string Updater::feedURL() const {
    auto value = environment_.settings->string(SettingKey::feedURL);
    return value && !value->empty() ? *value : environment_.defaultFeedURL;
}

std::optional<PublicKey> Updater::publicKey() const {
    auto value = environment_.settings->string(SettingKey::publicKey);
    // An empty setting falls back to the default key. One that holds text but no valid key gives
    // no key at all, which turns checks off rather than quietly using the default.
    return parsePublicKey(value && !value->empty() ? *value : environment_.defaultPublicKey);
}

// Worked out afresh on each call. start and setPhase compare its value before and after their
// change to decide whether observers must be told.
bool Updater::canCheckForUpdates() const {
    return started_ && phase_ == Phase::idle && isUpdateAddress(feedURL()) && publicKey().has_value();
}

bool Updater::wasRefused(std::uint64_t build) const {
    const auto builds = buildList(environment_.settings->string(SettingKey::refusedBuilds));
    return std::find(builds.begin(), builds.end(), build) != builds.end();
}

void Updater::refuse(const UpdateItem& item) {
    auto builds = buildList(environment_.settings->string(SettingKey::refusedBuilds));
    if (std::find(builds.begin(), builds.end(), item.build) == builds.end()) builds.push_back(item.build);
    // New builds are added at the end, so the oldest are at the front: with 17 in the list, the
    // first is erased.
    if (builds.size() > rememberedRefusals)
        builds.erase(builds.begin(), builds.end() - static_cast<std::ptrdiff_t>(rememberedRefusals));
    std::string text;
    for (std::uint64_t build : builds) text += (text.empty() ? "" : ",") + std::to_string(build);
    environment_.settings->setString(SettingKey::refusedBuilds, text);
    // The cached archive of a refused build is no longer offered, and its file is deleted as well.
    if (downloaded_ && downloaded_->build == item.build) downloaded_.reset();
    ::unlink(archivePath(item.build).c_str());
}

bool Updater::automaticallyChecksForUpdates() const {
    return environment_.settings->boolean(SettingKey::checksAutomatically).value_or(false);
}

void Updater::setAutomaticallyChecksForUpdates(bool value) {
    const bool before = automaticallyChecksForUpdates();
    environment_.settings->setBoolean(SettingKey::checksAutomatically, value);
    // The value is stored even when it equals the current one, which may have been only the
    // default. The timer and the observers are touched only by a real change.
    if (before == value) return;
    scheduleNextCheck();
    notify(Property::automaticallyChecksForUpdates);
}

bool Updater::automaticallyDownloadsUpdates() const {
    return environment_.settings->boolean(SettingKey::downloadsAutomatically).value_or(false);
}

void Updater::setAutomaticallyDownloadsUpdates(bool value) {
    const bool before = automaticallyDownloadsUpdates();
    environment_.settings->setBoolean(SettingKey::downloadsAutomatically, value);
    if (before != value) notify(Property::automaticallyDownloadsUpdates);
}

Updater::Observation Updater::observe(Property property, std::function<void()> handler) {
    const std::uint64_t id = ++nextObserver_;
    observers_.emplace(id, std::make_pair(property, handler));
    std::weak_ptr<bool> alive = alive_;
    // Dropping the token removes the observer. The flag is checked first because the token may be
    // dropped after the updater, when observers_ no longer exists.
    Observation token(static_cast<void*>(nullptr), [this, alive, id](void*) {
        if (auto living = alive.lock(); living && *living) observers_.erase(id);
    });
    // The handler is called once right away, so an observer starts from the current value without
    // asking for it.
    if (handler) handler();
    return token;
}

void Updater::notify(Property property) {
    // The ids are copied first, since a handler may add or remove observers, which would upset a
    // loop over the map itself.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, entry] : observers_) {
        if (entry.first == property) ids.push_back(id);
    }
    std::weak_ptr<bool> alive = alive_;
    for (std::uint64_t id : ids) {
        // The handler before this one may have destroyed the updater. `alive` is tested first
        // because it is a local, while alive_ would be gone too.
        if (alive.expired() || !*alive_) return;
        auto it = observers_.find(id);
        // An observer removed by an earlier handler is passed over.
        if (it == observers_.end() || !it->second.second) continue;
        // A copy, so that a handler that drops its own token doesn't destroy the function it is
        // running in.
        auto handler = it->second.second;
        handler();
    }
}

void Updater::setPhase(Phase phase) {
    // Observers hear only of changes in the answer: going from idle to checking can alter it, but
    // from checking to downloading it is false both times.
    const bool before = canCheckForUpdates();
    phase_ = phase;
    if (before != canCheckForUpdates()) notify(Property::canCheckForUpdates);
}

// ---- schedule ----

void Updater::start() {
    if (started_) return;
    const bool before = canCheckForUpdates();
    started_ = true;
    if (before != canCheckForUpdates()) notify(Property::canCheckForUpdates);
    scheduleNextCheck();
}

void Updater::scheduleNextCheck() {
    // Drops the check that was waiting, so calling this again replaces the timer instead of adding
    // one.
    nextCheck_.reset();
    if (!started_ || !automaticallyChecksForUpdates()) return;
    const std::int64_t interval = environment_.checkInterval.count();
    // The full interval applies when no last check is recorded or the record isn't a number.
    std::int64_t delay = interval;
    if (auto last = environment_.settings->string(SettingKey::lastCheckTime)) {
        std::int64_t seconds = 0;
        const auto [end, problem] = std::from_chars(last->data(), last->data() + last->size(), seconds);
        // Counts from the last check: with an interval of 86400 seconds and a check 20000 seconds
        // ago, 66400 remain. An overdue check gives 0, and a recorded time in the future, after
        // the clock was set back, gives no more than one interval.
        if (problem == std::errc() && end == last->data() + last->size())
            delay = std::clamp<std::int64_t>(seconds + interval - environment_.scheduler->now(), 0, interval);
    }
    // A check that was due long ago waits a minute, so that a refused check cannot spin.
    delay = std::max<std::int64_t>(delay, 60);
    std::weak_ptr<Updater> weak = weak_from_this();
    nextCheck_ = environment_.scheduler->after(std::chrono::seconds(delay), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->nextCheck_.reset();
        self->checkForUpdatesInBackground();
        // Comes after the check has begun, so the next delay is counted from the time beginCheck
        // has just stored. If the check was skipped because a cycle was running, the old time
        // still stands and an overdue check comes round again in a minute.
        self->scheduleNextCheck();
    });
}

// ---- checks ----

void Updater::checkForUpdatesInBackground() {
    // A scheduled check that meets a running cycle is dropped, not queued.
    if (!started_ || phase_ != Phase::idle) return;
    beginCheck(false);
}

void Updater::checkForUpdates() {
    if (!started_ || phase_ != Phase::idle) return;
    if (reminded_) {
        // An update the user was only reminded of is shown directly, without another fetch. It is
        // copied because the reset on the next line would destroy the original.
        const UpdateItem item = *reminded_;
        reminded_.reset();
        userDriverDelegate_->didReceiveUserAttention(item);
        const bool downloaded = downloaded_ && *downloaded_ == item;
        show(item,
             {downloaded ? UserUpdateState::Stage::downloaded : UserUpdateState::Stage::notDownloaded, true});
        return;
    }
    beginCheck(true);
}

void Updater::beginCheck(bool userInitiated) {
    const std::string url = feedURL();
    if (!isUpdateAddress(url) || !publicKey()) {
        finish(notConfigured(), userInitiated);
        return;
    }
    // A new check replaces a pending reminder; found sets it again if the update still applies.
    reminded_.reset();
    setPhase(Phase::checking);
    // Stored when the check starts, so one that fails also counts and the next waits its full
    // interval.
    environment_.settings->setString(SettingKey::lastCheckTime,
                                     std::to_string(environment_.scheduler->now()));
    std::weak_ptr<Updater> weak = weak_from_this();
    environment_.fetcher->fetch(url, maximumFeedBytes, [weak, userInitiated](Fetcher::Result result) {
        if (auto self = weak.lock()) self->feedArrived(userInitiated, std::move(result));
    });
}

void Updater::feedArrived(bool userInitiated, Fetcher::Result result) {
    if (phase_ != Phase::checking) return;
    if (!result.data) {
        finish(updaterError(UpdateError::feedUnavailableCode,
                            "The update information couldn’t be downloaded: " + result.error),
               userInitiated);
        return;
    }
    UpdateItem item;
    try {
        item = parseFeed(
            std::string_view(reinterpret_cast<const char*>(result.data->data()), result.data->size()));
    } catch (const PackageError& error) {
        finish(fromPackageError(error), userInitiated);
        return;
    }
    // Nothing of the feed counts before its manifest checks: a forged feed could name any
    // version or build beside a signature made for another.
    const auto key = publicKey();
    // The key is read again because the settings may have changed while the feed was being
    // fetched.
    if (!key) {
        finish(notConfigured(), userInitiated);
        return;
    }
    if (!manifestSigned(item, *key)) {
        finish(updaterError(UpdateError::signatureInvalidCode,
                            "The update information isn’t signed with the key this app trusts."),
               userInitiated);
        return;
    }
    // No going back to an older build, nor to the one installed.
    if (item.build <= newestBuild()) {
        finish(updaterError(UpdateError::noUpdateCode, "You’re up to date."), userInitiated);
        return;
    }
    if (wasRefused(item.build)) {
        finish(updaterError(UpdateError::buildRefusedCode,
                            "The update " + item.version + " was refused before and isn’t tried again."),
               userInitiated);
        return;
    }
    // The delegate is asked last, so it only hears of a build that is signed, newer and not
    // refused before.
    if (auto refusal = delegate_->mayProceed(item)) {
        finish(*refusal, userInitiated);
        return;
    }
    found(item, userInitiated);
}

void Updater::found(const UpdateItem& item, bool userInitiated) {
    // The whole item is compared, not just the build, so a feed that now describes the build
    // differently leads to a new download.
    const bool downloaded = downloaded_ && *downloaded_ == item;
    const UserUpdateState::Stage stage =
        downloaded ? UserUpdateState::Stage::downloaded : UserUpdateState::Stage::notDownloaded;
    if (userInitiated) {
        show(item, {stage, true});
        return;
    }
    if (automaticallyDownloadsUpdates()) {
        // The cycle ends before the install is offered: the delegate may install at once.
        if (downloaded) {
            finish(std::nullopt, false);
            offerInstallOnQuit(item);
            return;
        }
        setPhase(Phase::downloading);
        // Holding plain `this` works because download has locked its weak pointer and keeps the
        // updater alive while it calls this function.
        download(item, [this, item](std::optional<UpdateError> error) {
            finish(error, false);
            if (!error) offerInstallOnQuit(item);
        });
        return;
    }
    bool driverShows = true;
    if (userDriverDelegate_->supportsGentleScheduledUpdateReminders())
        driverShows = userDriverDelegate_->shouldShowScheduledUpdate(item);
    // Unless the delegate handles gentle reminders and declines here, the driver shows the update
    // itself.
    if (driverShows) {
        show(item, {stage, false});
        return;
    }
    // The first argument says that the driver won't show the update, which leaves the reminder to
    // the delegate. The item is kept and the cycle ends, so that the next checkForUpdates can show
    // it.
    userDriverDelegate_->willShowUpdate(false, item, {stage, false});
    reminded_ = item;
    finish(std::nullopt, false);
}

void Updater::show(const UpdateItem& item, UserUpdateState state) {
    setPhase(Phase::showing);
    userDriverDelegate_->willShowUpdate(true, item, state);
    std::weak_ptr<Updater> weak = weak_from_this();
    // Shared by all copies of the callback, so only the first answer counts. The phase alone
    // wouldn't stop a late second answer that arrives while another update is being shown.
    auto answered = std::make_shared<bool>(false);
    environment_.userDriver->showUpdateFound(item, state, [weak, item, answered](UpdateChoice choice) {
        if (*answered) return;
        *answered = true;
        if (auto self = weak.lock()) self->choiceMade(item, choice);
    });
}

void Updater::choiceMade(const UpdateItem& item, UpdateChoice choice) {
    if (phase_ != Phase::showing) return;
    // Every choice other than dismissing goes on to download and install.
    if (choice == UpdateChoice::dismiss) {
        userDriverDelegate_->willFinishUpdateSession();
        finish(std::nullopt, false);
        return;
    }
    environment_.userDriver->showInstalling();
    auto installNow = [this, item] {
        // With relaunch set, this may start the new version; the lines below then matter only if
        // the call returns.
        std::optional<UpdateError> error = install(item, true);
        userDriverDelegate_->willFinishUpdateSession();
        if (!error) environment_.userDriver->dismiss();
        // The user asked for this install: a failure is shown whoever started the check.
        finish(error, true);
    };
    // An archive that is already in the cache needs no second download; install checks it again in
    // any case.
    if (downloaded_ && *downloaded_ == item) {
        installNow();
        return;
    }
    setPhase(Phase::downloading);
    // installNow is captured by value, because the local one is gone by the time the download
    // ends.
    download(item, [this, installNow](std::optional<UpdateError> error) {
        if (error) {
            userDriverDelegate_->willFinishUpdateSession();
            finish(error, true);
            return;
        }
        installNow();
    });
}

// Fetches the archive, checks it and stores it in the cache, then calls `then` with an error or
// with nothing. If the updater is gone by then, `then` isn't called. The phase is left to the
// caller, which sets it before and ends the cycle in `then`.
void Updater::download(const UpdateItem& item, std::function<void(std::optional<UpdateError>)> then) {
    std::weak_ptr<Updater> weak = weak_from_this();
    environment_.fetcher->fetch(item.archiveURL, item.size, [weak, item, then](Fetcher::Result result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result.data) {
            then(updaterError(UpdateError::downloadFailedCode,
                              "The update couldn’t be downloaded: " + result.error));
            return;
        }
        // The fetch is given the announced size as its limit, which doesn't rule out a shorter
        // result.
        if (result.data->size() != item.size) {
            then(updaterError(UpdateError::downloadFailedCode,
                              "The update couldn’t be downloaded: it does not have the announced size."));
            return;
        }
        // Only the archive the signed manifest names is kept; one of its size that is another
        // is what the feed's server serves for this build, which is not tried again.
        try {
            checkArchive(*result.data, item);
        } catch (const PackageError& error) {
            self->refuse(item);
            then(fromPackageError(error));
            return;
        }
        try {
            writePrivateFile(self->environment_.cacheDirectory,
                             "update-" + std::to_string(item.build) + ".tar", *result.data);
        } catch (const PackageError& error) {
            then(updaterError(UpdateError::downloadFailedCode, error.what()));
            return;
        }
        // Set only once the file is on disk, because install and the offers to install rely on it
        // being there.
        self->downloaded_ = item;
        then(std::nullopt);
    });
}

std::string Updater::archivePath(std::uint64_t build) const {
    // The file name must stay the same as the one download writes, or install would look for a
    // file that doesn't exist.
    return environment_.cacheDirectory + "/update-" + std::to_string(build) + ".tar";
}

void Updater::offerInstallOnQuit(const UpdateItem& item) {
    std::weak_ptr<Updater> weak = weak_from_this();
    auto install = [weak, item] {
        auto self = weak.lock();
        // The delegate may keep this function and call it much later, so it does nothing while a
        // cycle runs or once another update, or none, is the downloaded one.
        if (!self || self->phase_ != Phase::idle) return;
        if (!self->downloaded_ || !(*self->downloaded_ == item)) return;
        std::optional<UpdateError> error = self->install(item, true);
        // install leaves the phase at installing, even on success, and no finish follows here.
        self->setPhase(Phase::idle);
        if (error) self->delegate_->updateCycleFinished(error);
    };
    // A delegate that returns true takes the install over and calls the function when it likes.
    // Otherwise applicationWillTerminate does the install.
    installOnQuit_ = !delegate_->willInstallOnQuit(item, install);
}

void Updater::applicationWillTerminate() {
    if (!installOnQuit_ || !downloaded_ || phase_ != Phase::idle) return;
    // A copy, because install resets downloaded_ and still uses the item after that.
    const UpdateItem item = *downloaded_;
    // The app is quitting, so the new version isn't started.
    std::optional<UpdateError> error = install(item, false);
    setPhase(Phase::idle);
    if (error) delegate_->updateCycleFinished(error);
}

// Installs the cached archive and returns an error or nothing. It sets the phase to installing and
// doesn't set it back, so every caller has to do so, through finish or setPhase.
std::optional<UpdateError> Updater::install(const UpdateItem& item, bool relaunch) {
    setPhase(Phase::installing);
    const auto key = publicKey();
    if (!key) return notConfigured();
    const std::string path = archivePath(item.build);
    try {
        // The archive is checked against the manifest and the manifest against the trusted key
        // again here, right before it is unpacked.
        installArchive(path, item, *key, environment_.installPrefix);
    } catch (const PackageError& error) {
        // The signed archive itself does not read: this build never will. A cached copy that no
        // longer matches is dropped, and the next check downloads it again.
        if (error.kind() == PackageError::Kind::archive) {
            // refuse also deletes the cached file and forgets the download, so nothing else is
            // needed here. With the kinds that neither branch handles, such as a missing
            // permission, the archive is kept for another attempt.
            refuse(item);
        } else if (error.kind() == PackageError::Kind::mismatch) {
            ::unlink(path.c_str());
            downloaded_.reset();
        }
        return fromPackageError(error);
    }
    ::unlink(path.c_str());
    downloaded_.reset();
    // Raised only once the files are in place, and max keeps it from going down.
    installedBuild_ = std::max(installedBuild_, item.build);
    installOnQuit_ = false;
    if (relaunch && environment_.relaunch) {
        // The new files are already installed at this point, so a failed restart isn't undone. It
        // gets its own code and a text that tells the user to start the app by hand.
        if (auto failure = environment_.relaunch(environment_.installPrefix)) {
            const std::string what =
                "The update " + item.version + " was installed, but the app couldn’t be ";
            return updaterError(UpdateError::relaunchFailedCode,
                                what + "started again: " + *failure + ". Quit the app and open it again.");
        }
    }
    return std::nullopt;
}

void Updater::finish(const std::optional<UpdateError>& error, bool userInitiated) {
    // The phase is idle before anyone is told, so a delegate may start a new check from within the
    // call below.
    setPhase(Phase::idle);
    // The driver shows a result only for what the user asked for, and not for a cancellation. The
    // delegate hears of the end of the cycle either way.
    if (userInitiated && error && error->code != UpdateError::userCancelledCode) {
        if (error->domain == UpdateError::updaterDomain && error->code == UpdateError::noUpdateCode) {
            environment_.userDriver->showUpdateNotFound();
        } else {
            environment_.userDriver->showUpdaterError(error->description);
        }
    }
    delegate_->updateCycleFinished(error);
}

// ---- controller ----

StandardUpdaterController::StandardUpdaterController(UpdaterEnvironment environment,
                                                     UpdaterDelegate* delegate,
                                                     UserDriverDelegate* userDriverDelegate)
    : updater_(Updater::create(std::move(environment), delegate, userDriverDelegate)) {}

void StandardUpdaterController::startUpdater() {
    updater_->start();
}

void StandardUpdaterController::checkForUpdates() {
    updater_->checkForUpdates();
}

// Replaces the running process with the program installed under the prefix, passing on the current
// arguments. On success execv doesn't return, so the text that comes back is always the reason for
// a failure.
std::string execInstalledApp(const std::string& prefix) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    // Each argument in the file ends with a NUL: "Tulvo\0--quiet\0" gives "Tulvo" and "--quiet".
    // The loop stops at the end of the text, so the last NUL doesn't add an empty argument.
    for (std::size_t start = 0; start < all.size();) {
        const std::size_t end = all.find('\0', start);
        arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const std::string program = prefix + "/bin/Tulvo";
    // If the file couldn't be read, the program still needs a name as its first argument.
    if (arguments.empty()) arguments.push_back(program);
    // These pointers lead into the strings of `arguments`, which must not change from here on.
    // execv expects a null pointer at the end of the list.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    return program + ": " + std::strerror(errno);
}

}  // namespace tulvo::appcore::updater
