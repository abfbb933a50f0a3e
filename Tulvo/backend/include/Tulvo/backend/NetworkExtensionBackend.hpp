#pragma once
// The app's only TunnelBackend. Each tunnel is one VPN configuration of the packet-tunnel
// provider, keyed by the tunnel's UUID in its provider configuration ("TunnelID"); the tunnel's
// wg-quick text lives in the secret store (KeychainStore) and its preferences in the user
// defaults. Tunnels that a configuration profile installed carry their text in the provider
// configuration ("WgQuickConfig") and get a UUID derived from it.
//
// Everything runs on the main thread. Asynchronous operations suspend while the system works,
// and other main-thread work (status notifications, other operations) may run meanwhile.

#include <QObject>
#include <QSettings>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tulvo/backend/Awaitables.hpp"
#include "Tulvo/backend/TunnelBackend.hpp"
#include "Tulvo/backend/VPNConfiguration.hpp"

namespace tulvo::backend {

class NetworkExtensionBackend : public QObject, public TunnelBackend {
    Q_OBJECT

  public:
    using State = TunnelSummary::State;
    // Sleeps on the continuous clock.
    using Sleeper = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    // What the backend works with; every member left empty takes its default.
    struct Environment {
        std::shared_ptr<VPNService> service;  // default: tulvo-netd at its standard socket
        std::shared_ptr<QSettings> defaults;  // default: the app's user defaults
        Sleeper sleep;                        // default: a timer on the main thread
        Scheduler schedule;                   // default: a timer on the main thread
    };

    NetworkExtensionBackend();
    explicit NetworkExtensionBackend(Environment environment);
    ~NetworkExtensionBackend() override;

    // Set by the app model: start activating the packet-tunnel extension (does nothing until set).
    std::function<void()> extensionWillBeNeeded = [] {};
    // Set by the app model: wait until the extension is ready (returns at once until set).
    std::function<QCoro::Task<void>(bool wait)> ensureExtensionReadyHandler;

    // TunnelBackend.
    QCoro::Task<std::vector<BackendTunnel>> loadTunnels() override;
    QCoro::Task<void> save(UUID id, std::string name, std::string wgQuick,
                           TunnelPreferences preferences) override;
    QCoro::Task<void> remove(UUID id) override;
    QCoro::Task<void> start(UUID id) override;
    QCoro::Task<void> stop(UUID id) override;
    QCoro::Task<void> applyOnDemand(UUID id, bool wait) override;
    QCoro::Task<ProviderResponse> send(ProviderRequest request, UUID to) override;
    QCoro::Task<std::optional<std::string>> startFailure(UUID id) override;
    QCoro::Task<void> disableUnmanagedTunnels() override;
    QCoro::Task<void> ensureExtensionReady(bool wait) override;

    // The tunnel's preferences from the user defaults; the defaults when missing or unreadable.
    TunnelPreferences preferences(const UUID& id) const;
    void setPreferences(const TunnelPreferences& preferences, const UUID& id);
    // Reports every tunnel whose mapped connection status differs from the last one known.
    void refreshStates();
    // Deletes secret-store items whose configuration is gone, once the provider dropped its copy.
    QCoro::Task<void> removeOrphans();
    // Hands a text to the provider (none: the provider deletes its copy of this tunnel).
    QCoro::Task<void> handOver(std::optional<std::string> wgQuick, UUID id, ManagerPtr manager);
    // A tunnel whose connection is connected or reasserting.
    std::optional<UUID> runningTunnelID() const;
    // Starts the tunnel only so that the provider stores (or, without text, deletes) its copy.
    QCoro::Task<void> startStoreOnly(ManagerPtr manager, std::optional<std::string> wgQuick);
    // Whether the connection's last disconnect error is the provider's "stored" (code 10).
    QCoro::Task<bool> endedAsStored(ManagerPtr manager);
    QCoro::Task<void> saveAndReload(ManagerPtr manager);

    // The stable identifier of a profile-installed tunnel.
    static UUID profileTunnelID(const std::string& key, const std::string& text, int index);
    // The on-demand rules of a tunnel with these preferences.
    static std::vector<OnDemandRule> onDemandRules(const std::vector<std::string>& trustedSSIDs,
                                                   bool onDemandEthernet);
    // The text a profile put in the configuration, if any.
    static std::optional<std::string> managedWgQuick(const Configuration& configuration);
    static State state(VPNStatus status) noexcept;
    // "tunnelPreferences." and the tunnel's UUID.
    static QString preferencesKey(const UUID& id);

    // What the backend currently holds.
    const std::map<UUID, ManagerPtr>& managers() const noexcept { return managers_; }
    const std::map<UUID, State>& lastStates() const noexcept { return lastStates_; }
    const std::set<UUID>& profileInstalled() const noexcept { return profileInstalled_; }
    int savesInFlight() const noexcept { return savesInFlight_; }
    int savesBegun() const noexcept { return savesBegun_; }
    VPNService& service() const noexcept { return *service_; }
    QSettings& defaults() const noexcept { return *defaults_; }

  private:
    void configurationDidChange();
    // removeOrphans() over the tunnels that have an item, as `found` gives them or, without it,
    // as the secret store lists them.
    QCoro::Task<void> cleanUpOrphans(std::optional<std::vector<UUID>> found);
    ManagerPtr managerFor(const UUID& id) const;

    std::shared_ptr<VPNService> service_;
    std::shared_ptr<QSettings> defaults_;
    Sleeper sleep_;
    Scheduler schedule_;

    std::map<UUID, ManagerPtr> managers_;
    std::map<UUID, State> lastStates_;
    std::set<UUID> profileInstalled_;
    std::vector<QMetaObject::Connection> observers_;
    int savesInFlight_ = 0;
    int savesBegun_ = 0;
    // Whether `managers_` came from a load that received the system's whole list.
    bool managersComplete_ = false;
};

// The app's user defaults: ~/.config/org.tulvo.Tulvo/Tulvo.ini (or under XDG_CONFIG_HOME), a file
// only the user may read (0600) in a folder only the user may open (0700).
std::shared_ptr<QSettings> standardUserDefaults();

// A sleeper and a scheduler on Qt timers of the current thread's event loop.
QCoro::Task<void> timerSleep(std::chrono::milliseconds duration);
std::function<void()> timerSchedule(std::chrono::milliseconds delay, std::function<void()> action);

}  // namespace tulvo::backend
