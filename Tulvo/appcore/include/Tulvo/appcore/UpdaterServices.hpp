#pragma once
// What the app gives its updater: settings in the user defaults, downloads through Qt Network
// (https:// and file://), timers on the app's clock, and the windows that show an update.

#include <QSettings>
#include <memory>
#include <string>

#include "Tulvo/appcore/Clock.hpp"
#include "Tulvo/appcore/updater/Updater.hpp"

class QNetworkAccessManager;

namespace tulvo::appcore {

class SettingsUpdaterStore final : public updater::SettingsStore {
  public:
    explicit SettingsUpdaterStore(std::shared_ptr<QSettings> settings) : settings_(std::move(settings)) {}
    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    std::optional<bool> boolean(const std::string& key) const override;
    void setBoolean(const std::string& key, bool value) override;

  private:
    std::shared_ptr<QSettings> settings_;
};

// Downloads with Qt Network on the main thread's event loop. A body larger than the limit is
// cut off at once; redirects that would leave https are not followed.
class NetworkFetcher final : public updater::Fetcher {
  public:
    NetworkFetcher();
    ~NetworkFetcher() override;
    void fetch(const std::string& url, std::uint64_t maxBytes, std::function<void(Result)> done) override;

  private:
    std::unique_ptr<QNetworkAccessManager> network_;
};

class ClockScheduler final : public updater::Scheduler {
  public:
    explicit ClockScheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
    std::int64_t now() const override;
    std::shared_ptr<void> after(std::chrono::milliseconds delay, std::function<void()> action) override;

  private:
    std::shared_ptr<Clock> clock_;
};

// The windows that show updates; until the app installs its own, updates are logged and
// dismissed. Calls go to the driver installed at the time of the call.
std::shared_ptr<updater::UserDriver> sharedUpdateUserDriver();
void setSharedUpdateUserDriver(std::shared_ptr<updater::UserDriver> driver);

// The app's updater surroundings: the settings in `defaults`, Qt Network, the clock, the shared
// user driver, this build's version, the install prefix, $XDG_CACHE_HOME/org.tulvo.Tulvo/updates
// and a relaunch that starts the installed app in place of this process.
updater::UpdaterEnvironment appUpdaterEnvironment(std::shared_ptr<QSettings> defaults,
                                                  std::shared_ptr<Clock> clock, std::string installPrefix);

// $XDG_CACHE_HOME (or ~/.cache) + "/org.tulvo.Tulvo/updates".
std::string updateCacheDirectory();

}  // namespace tulvo::appcore
