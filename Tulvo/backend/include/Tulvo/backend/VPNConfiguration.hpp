#pragma once
// The app's side of the system's VPN configurations: the configurations of the packet-tunnel
// provider, their connections and provider messages. VPNService is the system; on Linux it is
// tulvo-netd (NetdVPNService). TunnelProviderManager is one configuration as the app holds it.

#include <QCoro/QCoroTask>
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Tulvo/backend/Errors.hpp"
#include "platform/netext/Types.hpp"

namespace tulvo::backend {

// A connection's status; the raw values are those of the system.
using VPNStatus = netext::Status;

// Any raw value outside the list reads as invalid.
VPNStatus vpnStatusFromRaw(int raw) noexcept;

using Data = std::vector<std::uint8_t>;
// One value of a provider configuration or of start options.
using Value = std::variant<bool, std::int64_t, double, std::string, Data>;
using Dictionary = std::map<std::string, Value>;

// The on-demand rules are tulvo-netd's own.
using InterfaceTypeMatch = netext::InterfaceTypeMatch;
using OnDemandRuleAction = netext::OnDemandRuleAction;
using OnDemandRule = netext::OnDemandRule;

struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    Dictionary providerConfiguration = {};
    friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

// One VPN configuration. `identifier` is given by the system at the first save.
struct Configuration {
    std::string identifier = {};
    std::optional<std::string> localizedDescription = std::nullopt;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::optional<std::vector<OnDemandRule>> onDemandRules = std::nullopt;
    std::optional<TunnelProviderProtocol> protocolConfiguration = std::nullopt;
    friend bool operator==(const Configuration&, const Configuration&) = default;
};

// The system's VPN preferences and connections. Every member runs on the main thread; the
// operations throw SystemError with the system's domain, code and text.
class VPNService : public QObject {
    Q_OBJECT

  public:
    using ReplyHandler = std::function<void(std::optional<Data>)>;
    using FailureHandler = std::function<void(const SystemError&)>;

    explicit VPNService(QObject* parent = nullptr) : QObject(parent) {}

    // Every configuration of the app; none when the system gave no list.
    virtual QCoro::Task<std::optional<std::vector<Configuration>>> loadAllConfigurations() = 0;
    virtual QCoro::Task<Configuration> loadConfiguration(std::string identifier) = 0;
    // Creates (empty identifier) or updates the configuration; returns it as stored.
    virtual QCoro::Task<Configuration> saveConfiguration(Configuration configuration) = 0;
    virtual QCoro::Task<void> removeConfiguration(std::string identifier) = 0;

    // The connection's status as last reported (invalid for an unknown configuration).
    virtual VPNStatus status(const std::string& identifier) const = 0;
    // Returns once the start has been requested.
    virtual QCoro::Task<void> startTunnel(std::string identifier, std::optional<Dictionary> options) = 0;
    virtual void stopTunnel(const std::string& identifier) = 0;
    // Sends one message to the running provider. Exactly one of the handlers runs, at most once,
    // on the main thread, possibly before this returns: `reply` with the provider's answer (none
    // when it gave no data), or `failed` when the system refused or lost the message.
    virtual void sendProviderMessage(const std::string& identifier, Data message, ReplyHandler reply,
                                     FailureHandler failed) = 0;
    // The error the connection last ended with.
    virtual QCoro::Task<std::optional<SystemError>> fetchLastDisconnectError(std::string identifier) = 0;

  Q_SIGNALS:
    // Some connection's status changed.
    void statusDidChange();
    // Some configuration was created, changed or removed, by anyone.
    void configurationDidChange();
};

// One VPN configuration of the packet-tunnel provider as the app holds it: its properties,
// changed in place and written with saveToPreferences, and its connection.
class TunnelProviderManager {
  public:
    explicit TunnelProviderManager(VPNService& service, Configuration initial = {})
        : service_(&service), configuration(std::move(initial)) {}

    // Writes the properties; the manager then holds the configuration as stored.
    QCoro::Task<void> saveToPreferences();
    // Reads the stored properties back, discarding unsaved changes.
    QCoro::Task<void> loadFromPreferences();
    QCoro::Task<void> removeFromPreferences();

    VPNStatus connectionStatus() const;
    QCoro::Task<void> startVPNTunnel(std::optional<Dictionary> options);
    void stopVPNTunnel();
    void sendProviderMessage(Data message, VPNService::ReplyHandler reply, VPNService::FailureHandler failed);
    QCoro::Task<std::optional<SystemError>> fetchLastDisconnectError();

  private:
    VPNService* service_;

  public:
    Configuration configuration;
};

using ManagerPtr = std::shared_ptr<TunnelProviderManager>;

}  // namespace tulvo::backend
