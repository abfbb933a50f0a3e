// tulvo-netd: keeps each user's VPN configurations, runs the provider for the one active
// tunnel, applies its network settings, relays messages, sleep and wake, tracks status and last
// errors, evaluates on-demand rules and answers extension requests. Everything runs on one Asio
// thread; the sleep monitor posts into it.
#pragma once

#include "../common/Channel.hpp"

#include "Dns.hpp"
#include "NetworkMonitor.hpp"
#include "Store.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TunnelNetwork.hpp"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tulvo::netd {

class ProviderProcess;
class SleepMonitor;

struct Options {
    std::string socketPath = "/run/tulvo/netd.sock";
    std::string stateDirectory = "/var/lib/tulvo-netd";
    std::string profilesDirectory = std::string("/etc/") + TulvoIdentifiers::appBundleID + "/profiles";
    std::string providerPath;
    std::string group = "netdev";
    std::string extensionID = TulvoIdentifiers::extensionBundleID;
    std::string providerShortVersion;
    std::string providerVersion;
    bool requireApproval = false;
    bool watchSleep = true;
    bool watchNetwork = true;
    Dns::Mode dnsMode = Dns::Mode::automatic;
    std::string resolvconfPath;
    std::chrono::milliseconds requestTimeout{10'000};
    std::chrono::milliseconds messageTimeout{30'000};
    std::chrono::milliseconds stopTimeout{20'000};
    std::chrono::milliseconds sleepTimeout{10'000};
    std::chrono::milliseconds networkDebounce{1'000};
    std::size_t maxRequest = 256 * 1024;
    std::size_t maxConnectionsPerUser = 16;
    std::size_t maxConnections = 128;
    std::size_t maxRequestsInFlight = 32;
    std::size_t maxConfigurationsPerUser = 256;
};

// A configuration's rules against the current network: the action of the first rule that
// matches, or none.
std::optional<netext::OnDemandRuleAction> evaluateRules(const std::vector<netext::OnDemandRule>& rules,
                                                        const NetworkInfo& network);

class Daemon {
  public:
    Daemon(asio::io_context& io, Options options);
    ~Daemon();

    // Opens the store, cleans up after an earlier crash, and starts listening. Throws
    // std::runtime_error when it cannot serve.
    void start();
    // Stops the active tunnel (bounded by the stop time-out), then calls `done`.
    void shutdown(std::function<void()> done);

  private:
    struct Entry {
        netext::Configuration configuration;
        std::optional<uid_t> owner;  // none: installed by a profile
        netext::Status status = netext::Status::disconnected;
        std::optional<netext::Error> lastError;
        bool removed = false;  // its tunnel is stopping; it goes when stopped
    };
    struct Connection {
        std::shared_ptr<netext::Channel> channel;
        uid_t uid = 0;
        std::uint64_t serial = 0;
        bool subscribed = false;
        std::size_t inFlight = 0;
    };
    using ConnectionPtr = std::shared_ptr<Connection>;
    enum class Phase { starting, running, stopping };
    struct ActiveTunnel {
        ActiveTunnel() {}  // user-provided: clang 14 cannot default-construct it otherwise
        std::string identifier;
        std::uint64_t session = 0;
        Phase phase = Phase::starting;
        TunDevice device;
        std::unique_ptr<TunnelNetwork> network;
        bool reasserting = false;
        bool descriptorSent = false;
        std::optional<netext::Error> endError;
        std::unique_ptr<asio::steady_timer> stopTimer;
        std::vector<std::function<void()>> whenStopped;
    };
    struct QueuedStart {
        std::string identifier;
        std::optional<netext::Dictionary> options;
    };
    struct PendingReply {
        std::weak_ptr<Connection> connection;
        wire::Json requestID;
        std::uint64_t session = 0;
        std::unique_ptr<asio::steady_timer> timer;
    };
    struct Activation {
        std::weak_ptr<Connection> connection;
        wire::Json requestID;
        netext::ExtensionProperties requested;
        bool awaitingReplacement = false;
    };
    struct PendingSleep {
        std::function<void(bool)> done;
        std::unique_ptr<asio::steady_timer> timer;
    };

    // Socket and requests.
    void listen();
    void accept();
    void onAccepted(netext::UniqueFd fd);
    void dropConnection(const ConnectionPtr& c);
    void handleLine(const ConnectionPtr& c, std::string_view line);
    void dispatch(const ConnectionPtr& c, const wire::Json& id, const std::string& op, const wire::Reader& r);
    void reply(const ConnectionPtr& c, const wire::Json& id, wire::Json result);
    void replyError(const ConnectionPtr& c, const wire::Json& id, netext::NetdErrorCode code,
                    const std::string& message);
    void replyError(const ConnectionPtr& c, const wire::Json& id, const netext::Error& error);
    void finishInFlight(const std::weak_ptr<Connection>& weak, const wire::Json& id,
                        const std::function<void(const ConnectionPtr&)>& send);

    void opHello(const ConnectionPtr& c, const wire::Json& id);
    void opLoadAll(const ConnectionPtr& c, const wire::Json& id);
    void opLoad(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);
    void opSave(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);
    void opRemove(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);
    void opStart(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);
    void opStop(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);
    void opSendMessage(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);
    void opExtensionProperties(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);
    void opActivate(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);
    void opActivationAction(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);
    void opApprove(const ConnectionPtr& c, const wire::Json& id);
    void opSimulateSleep(const ConnectionPtr& c, const wire::Json& id);
    void opSimulateNetwork(const ConnectionPtr& c, const wire::Json& id, const wire::Reader& r);

    // Configurations.
    Entry* visible(uid_t uid, const std::string& identifier);
    bool mayControl(uid_t uid, const Entry& entry) const;
    // Whether a configuration other than `except` that `uid` does not own (another user's or a
    // profile's) names the tunnel ID `key`.
    bool tunnelIDHeldByOthers(const std::string& key, uid_t uid, const std::string& except) const;
    // Whether a provider message from `uid` may reach the provider: anything but a store request,
    // and a store request only for a tunnel ID of the caller's own configurations and no one else's.
    bool mayStore(uid_t uid, const netext::Bytes& message) const;
    wire::Json describe(const Entry& entry) const;
    void setStatus(Entry& entry, netext::Status status);
    void notifyConfigurationsChanged(std::optional<uid_t> owner);  // none: every user
    void sendEvent(const std::function<bool(const Connection&)>& to, const wire::Json& event);
    void refreshProfiles();
    void persist(const Entry& entry);

    // Tunnels.
    std::optional<netext::Error> requestStart(Entry& entry, std::optional<netext::Dictionary> options,
                                              uid_t caller, bool onDemand);
    void launch(const std::string& identifier, std::optional<netext::Dictionary> options);
    void stopActive(netext::StopReason reason, std::optional<netext::Error> endError = std::nullopt);
    void finishActive();
    std::optional<std::string> providerProblem() const;
    bool ensureProvider(std::string* why);
    void onProviderMessage(const wire::Json& message);
    void onProviderGone();
    void applySettings(std::uint64_t session, const wire::Json& requestID, const wire::Json& settings);
    void recordLeftovers();
    void cleanLeftovers();
    void relaySleep(std::function<void(bool relayed)> done);
    void relayWake();

    // On demand.
    void onNetworkChange();
    void evaluateOnDemand();
    NetworkInfo effectiveNetwork() const;

    // Extension.
    netext::ExtensionProperties installedProperties() const;
    bool providerEnabled() const;
    void proceedActivation(std::uint64_t key);
    void finishActivation(std::uint64_t key, std::optional<netext::Error> error);

    asio::io_context& io_;
    Options options_;
    Store store_;
    Dns dns_;
    std::unique_ptr<Rtnl> rtnl_;
    std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
    dev_t socketDevice_ = 0;
    ino_t socketInode_ = 0;
    bool accepting_ = false;

    std::map<std::string, Entry> entries_;
    std::map<std::uint64_t, ConnectionPtr> connections_;
    std::uint64_t nextSerial_ = 1;

    std::optional<ActiveTunnel> active_;
    std::optional<QueuedStart> queued_;
    std::uint64_t nextSession_ = 1;
    std::shared_ptr<ProviderProcess> provider_;
    std::map<std::uint64_t, PendingReply> pendingMessages_;
    std::map<std::uint64_t, PendingSleep> pendingSleeps_;
    std::uint64_t nextProviderRequest_ = 1;

    bool approved_ = false;
    bool activationRequested_ = false;
    std::map<std::uint64_t, Activation> activations_;
    std::uint64_t nextActivation_ = 1;

    std::shared_ptr<NetworkWatch> watch_;
    std::unique_ptr<asio::steady_timer> debounce_;
    NetworkInfo lastNetwork_;
    std::optional<NetworkInfo> simulated_;
    std::unique_ptr<SleepMonitor> sleepMonitor_;
    bool shuttingDown_ = false;
};

}  // namespace tulvo::netd
