/*
 * Connects the updater to the app's surroundings: stored settings, downloads, time, windows and
 * paths. appUpdaterEnvironment() bundles these services into one object, from which an updater is
 * built. Downloads and timers report through callbacks that run later, from the event loop or a
 * clock's sleep. Window calls pass through a shared slot, so the driver that shows them can be
 * exchanged after the environment was made; until one is set, a driver that only logs takes its
 * place.
 */
#include "Tulvo/appcore/UpdaterServices.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <cstdlib>

#include "TulvoKit/TulvoIdentifiers.hpp"
#include "platform/log/Logger.hpp"

#ifndef TULVO_UPDATE_FEED_URL
// A build may define the feed address and the key itself; these definitions apply only when it
// does not.
#define TULVO_UPDATE_FEED_URL ""
#endif
#ifndef TULVO_UPDATE_PUBLIC_KEY
#define TULVO_UPDATE_PUBLIC_KEY ""
#endif

namespace tulvo::appcore {

namespace {

const platform::Logger& updatesLog() {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "updates");
    return logger;
}

QString key(const std::string& name) {
    return QString::fromStdString(name);
}

}  // namespace

// ---- settings ----

std::optional<std::string> SettingsUpdaterStore::string(const std::string& name) const {
    const QVariant value = settings_->value(key(name));
    // A missing key gives nullopt, which keeps it apart from a key stored with an empty text.
    if (!value.isValid()) return std::nullopt;
    return value.toString().toStdString();
}

void SettingsUpdaterStore::setString(const std::string& name, const std::string& value) {
    settings_->setValue(key(name), QString::fromStdString(value));
}

std::optional<bool> SettingsUpdaterStore::boolean(const std::string& name) const {
    const QVariant value = settings_->value(key(name));
    if (!value.isValid()) return std::nullopt;
    // Compared as text because a settings file may hand a stored bool back as a string; a real
    // bool also converts to "true" or "false". Other values, such as "1" or "yes", count as not
    // set.
    const QString text = value.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
    return std::nullopt;
}

void SettingsUpdaterStore::setBoolean(const std::string& name, bool value) {
    settings_->setValue(key(name), value);
}

// ---- downloads ----

NetworkFetcher::NetworkFetcher() : network_(std::make_unique<QNetworkAccessManager>()) {
    // Follows redirects, but not from https down to http.
    network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

NetworkFetcher::~NetworkFetcher() = default;

// Downloads the url into memory and calls done once, with either the data or an error. The limit
// is inclusive: with maxBytes 1000, a body of 1000 bytes passes and one of 1001 fails.
void NetworkFetcher::fetch(const std::string& url, std::uint64_t maxBytes, std::function<void(Result)> done) {
    QNetworkRequest request{QUrl(QString::fromStdString(url))};
    QNetworkReply* reply = network_->get(request);
    struct Progress {
        QByteArray body;
        bool tooLarge = false;
        bool delivered = false;
    };
    // Shared by both signal handlers and the delayed delivery, the last of which can outlive the
    // reply.
    auto progress = std::make_shared<Progress>();
    auto deliver = [progress, done](Result result) {
        if (progress->delivered) return;
        progress->delivered = true;
        done(std::move(result));
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, maxBytes] {
        if (progress->tooLarge) return;
        progress->body += reply->readAll();
        // Checked as data arrives, so that an oversized download stops early instead of filling
        // memory.
        if (static_cast<std::uint64_t>(progress->body.size()) > maxBytes) {
            // Set before abort(), which makes the reply emit finished at once. The handler below
            // then reports the size and not a cancelled operation.
            progress->tooLarge = true;
            progress->body.clear();
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, progress, maxBytes, deliver] {
        // Deferred, since the reply is still emitting its signal here and must not be deleted
        // under it.
        reply->deleteLater();
        Result result;
        if (progress->tooLarge) {
            result.error = "the download is larger than announced";
        } else if (reply->error() != QNetworkReply::NoError) {
            result.error = reply->errorString().toStdString();
        } else {
            // Bytes may remain that no readyRead handler has taken, so they are added here and the
            // size is tested once more.
            progress->body += reply->readAll();
            if (static_cast<std::uint64_t>(progress->body.size()) > maxBytes) {
                result.error = "the download is larger than announced";
            } else {
                result.data = std::vector<std::uint8_t>(progress->body.begin(), progress->body.end());
            }
        }
        // Never from inside fetch(): the reply may finish at once (a file that is missing).
        QTimer::singleShot(0,
                           [deliver, result = std::move(result)]() mutable { deliver(std::move(result)); });
    });
}

// ---- time ----

std::int64_t ClockScheduler::now() const {
    // Whole seconds; the fraction is cut off, not rounded.
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
}

// Runs the action after the delay for as long as the caller keeps the returned handle; releasing
// its last copy cancels. The handle holds a null pointer with a deleter, so it tests as false even
// while the timer is pending.
std::shared_ptr<void> ClockScheduler::after(std::chrono::milliseconds delay, std::function<void()> action) {
    CancelToken token;
    // A coroutine without captures: its parameters live in its own frame, so it does not depend on
    // this scheduler staying alive.
    [](std::shared_ptr<Clock> clock, std::chrono::milliseconds wait, CancelToken cancel,
       std::function<void()> run) -> QCoro::Task<void> {
        // The second argument is a tenth of the wait, at most 60000 ms: a wait of 300000 ms gives
        // 30000, one of 3600000 ms is capped at 60000.
        auto sleeping = clock->sleep(
            wait, std::chrono::milliseconds(std::min<std::int64_t>(wait.count() / 10, 60000)), cancel);
        co_await sleeping;
        // The sleep can also end through cancellation, and the action must not run then.
        if (!cancel.isCancelled()) run();
    }(clock_, delay, token, std::move(action));
    return std::shared_ptr<void>(static_cast<void*>(nullptr), [token](void*) { token.cancel(); });
}

// ---- the windows ----

namespace {

class LoggingUserDriver final : public updater::UserDriver {
  public:
    void showUpdateFound(const updater::UpdateItem& item, const updater::UserUpdateState&,
                         std::function<void(updater::UpdateChoice)> reply) override {
        updatesLog().notice("update %{public}s found; no window can offer it", item.version);
        // Answers at once, as there is nobody to ask and the updater would otherwise get no reply.
        reply(updater::UpdateChoice::dismiss);
    }
    void showUpdateNotFound() override {}
    void showUpdaterError(const std::string& message) override {
        updatesLog().notice("update failed: %{public}s", message);
    }
    void showInstalling() override {}
    void dismiss() override {}
};

// Holds the current driver and is not null: it starts with the logging driver, and the setter puts
// that back when given null.
std::shared_ptr<updater::UserDriver>& driverSlot() {
    static std::shared_ptr<updater::UserDriver> driver = std::make_shared<LoggingUserDriver>();
    return driver;
}

// Hands each call to the driver installed at that moment.
class ForwardingUserDriver final : public updater::UserDriver {
  public:
    void showUpdateFound(const updater::UpdateItem& item, const updater::UserUpdateState& state,
                         std::function<void(updater::UpdateChoice)> reply) override {
        sharedUpdateUserDriver()->showUpdateFound(item, state, std::move(reply));
    }
    void showUpdateNotFound() override { sharedUpdateUserDriver()->showUpdateNotFound(); }
    void showUpdaterError(const std::string& message) override {
        sharedUpdateUserDriver()->showUpdaterError(message);
    }
    void showInstalling() override { sharedUpdateUserDriver()->showInstalling(); }
    void dismiss() override { sharedUpdateUserDriver()->dismiss(); }
};

// A relative XDG_CACHE_HOME is ignored, as the XDG base directory rules ask. With HOME set to
// /home/u the result is /home/u/.cache; with neither variable usable it is /tmp.
std::string cacheBase() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
    if (const char* home = std::getenv("HOME"); home && home[0]) return std::string(home) + "/.cache";
    return "/tmp";
}

}  // namespace

std::shared_ptr<updater::UserDriver> sharedUpdateUserDriver() {
    return driverSlot();
}

// Takes effect from the next call, also for updaters that already exist. A driver exchanged in the
// middle of a session therefore receives the later calls, such as dismiss(), without having seen
// the earlier ones.
void setSharedUpdateUserDriver(std::shared_ptr<updater::UserDriver> driver) {
    driverSlot() = driver ? std::move(driver) : std::make_shared<LoggingUserDriver>();
}

std::string updateCacheDirectory() {
    return cacheBase() + "/" + TulvoIdentifiers::appBundleID + "/updates";
}

updater::UpdaterEnvironment appUpdaterEnvironment(std::shared_ptr<QSettings> defaults,
                                                  std::shared_ptr<Clock> clock, std::string installPrefix) {
    updater::UpdaterEnvironment environment;
    environment.settings = std::make_shared<SettingsUpdaterStore>(std::move(defaults));
    environment.fetcher = std::make_shared<NetworkFetcher>();
    environment.scheduler = std::make_shared<ClockScheduler>(std::move(clock));
    // The forwarding driver goes in, not the one now in the slot, which would tie the updater to
    // it for good.
    environment.userDriver = std::make_shared<ForwardingUserDriver>();
    environment.defaultFeedURL = TULVO_UPDATE_FEED_URL;
    environment.defaultPublicKey = TULVO_UPDATE_PUBLIC_KEY;
    environment.currentVersion = TULVO_APP_VERSION;
    // Read as a decimal number; text that does not start with one gives 0.
    environment.currentBuild = std::strtoull(TULVO_APP_BUILD, nullptr, 10);
    environment.installPrefix = std::move(installPrefix);
    environment.cacheDirectory = updateCacheDirectory();
    environment.relaunch = [](const std::string& prefix) -> std::optional<std::string> {
        return updater::execInstalledApp(prefix);
    };
    return environment;
}

}  // namespace tulvo::appcore
