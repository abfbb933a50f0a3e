// The one active tunnel: the provider process that runs it, its TUN device and network settings,
// a start queued behind a tunnel that is stopping, the provider messages and sleep preparations
// waiting for the provider's answer, and the record of what a running tunnel added outside its
// own device (removed at the next start after a crash).
#pragma once

#include "../common/Wire.hpp"

#include "ConfigurationRegistry.hpp"
#include "Dns.hpp"
#include "Netlink.hpp"
#include "Options.hpp"
#include "RequestServer.hpp"
#include "Store.hpp"
#include "TunnelNetwork.hpp"
#include "platform/netext/Types.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvo::netd {

class ExtensionActivation;
class ProviderProcess;

class TunnelRunner {
  public:
    TunnelRunner(asio::io_context& io, const Options& options, Store& store, Dns& dns,
                 ConfigurationRegistry& configurations, RequestServer& server,
                 const ExtensionActivation& extension);
    ~TunnelRunner();

    // Opens the routing socket and removes what an earlier run left behind.
    void open();
    // Stops the active tunnel (bounded by the stop time-out) and lets go of the provider, then
    // calls `done`. Nothing queued starts any more.
    void shutdown(std::function<void()> done);

    // The requests "start", "stop" and "sendMessage".
    void start(const Request& request);
    void stop(const Request& request);
    void sendMessage(const Request& request);

    // Starts the entry's tunnel (or queues it behind the active one, which is stopped); the error
    // says why it cannot. On demand, nothing that runs is replaced.
    std::optional<netext::Error> requestStart(ConfigurationRegistry::Entry& entry,
                                              std::optional<netext::Dictionary> options, uid_t caller,
                                              bool onDemand);
    void stopActive(netext::StopReason reason, std::optional<netext::Error> endError = std::nullopt);
    // The configuration goes: a queued start of it is dropped, its running tunnel stopped (and the
    // entry forgotten once it has stopped), or the entry forgotten at once; the provider is told to
    // drop what it keeps for it.
    void removeConfiguration(const std::string& identifier);
    // Tells the provider (started for it when none runs) to drop what it keeps for the removed
    // configurations that still have something kept.
    void sendReleases();
    // Drops a queued start of the configuration; false when none was queued.
    bool cancelQueued(const std::string& identifier);

    bool isActive(const std::string& identifier) const {
        return active_ && active_->identifier == identifier;
    }
    // Active and not already stopping.
    bool isRunningOrStarting(const std::string& identifier) const;
    // Neither a tunnel nor a queued start.
    bool idle() const { return !active_ && !queued_; }

    // Relays the system's sleep to the provider; `done(relayed)` once it has prepared (or the sleep
    // time-out passed).
    void relaySleep(std::function<void(bool relayed)> done);
    void relayWake();

  private:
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
        bool startedOnDemand = false;  // with no start options
        std::optional<netext::Error> endError;
        std::unique_ptr<asio::steady_timer> stopTimer;
        std::vector<std::function<void()>> whenStopped;
    };
    struct QueuedStart {
        std::string identifier;
        std::optional<netext::Dictionary> options;
        uid_t caller = 0;
    };
    struct PendingReply {
        std::weak_ptr<Connection> connection;
        wire::Json requestID;
        std::uint64_t session = 0;
        std::unique_ptr<asio::steady_timer> timer;
    };
    struct PendingSleep {
        std::function<void(bool)> done;
        std::unique_ptr<asio::steady_timer> timer;
    };

    struct PendingSweep {
        std::uint64_t id = 0;
        std::uint64_t mark = 0;  // of StoredCopies
    };

    void launch(const std::string& identifier, std::optional<netext::Dictionary> options, uid_t caller,
                bool onDemand = false);
    // The active tunnel is stopped to start again at once with a queued start of its own.
    bool restartsAtOnce() const { return active_ && queued_ && queued_->identifier == active_->identifier; }
    // The stored copy that a start with these options makes the provider write (or delete: 0 bytes)
    // under the configuration's tunnel ID, with the text's size.
    std::optional<std::pair<std::string, std::size_t>> copyOfStart(
        const ConfigurationRegistry::Entry& entry, const std::optional<netext::Dictionary>& options) const;
    void sendSweep();
    // The lowest listen port that the text of this start may name (0: any).
    std::uint16_t lowestListenPort(const ConfigurationRegistry::Entry& entry,
                                   const std::optional<netext::Dictionary>& options, uid_t caller) const;
    void finishActive();
    std::optional<std::string> providerProblem() const;
    bool ensureProvider(std::string* why);
    // A message of the provider goes to the handler that the table of message types names.
    void onProviderMessage(const wire::Json& message);
    using ProviderHandler = void (TunnelRunner::*)(const wire::Reader&);
    struct ProviderMessage {
        std::string_view type;
        ProviderHandler handler;
    };
    static std::span<const ProviderMessage> providerMessages();
    // Active in this session.
    bool isSession(std::uint64_t session) const;
    void startCompleted(const wire::Reader& message);
    void stopCompleted(const wire::Reader& message);
    void setSettings(const wire::Reader& message);
    void setReasserting(const wire::Reader& message);
    void cancel(const wire::Reader& message);
    void messageReply(const wire::Reader& message);
    void forgotten(const wire::Reader& message);
    void swept(const wire::Reader& message);
    void sleepCompleted(const wire::Reader& message);
    void onProviderGone();
    void applySettings(std::uint64_t session, const wire::Json& requestID, const wire::Json& settings);
    void recordLeftovers();
    void cleanLeftovers();

    asio::io_context& io_;
    const Options& options_;
    Store& store_;
    Dns& dns_;
    ConfigurationRegistry& configurations_;
    RequestServer& server_;
    const ExtensionActivation& extension_;
    std::unique_ptr<Rtnl> rtnl_;

    std::optional<ActiveTunnel> active_;
    std::optional<QueuedStart> queued_;
    std::uint64_t nextSession_ = 1;
    std::shared_ptr<ProviderProcess> provider_;
    std::map<std::uint64_t, PendingReply> pendingMessages_;
    std::map<std::uint64_t, PendingSleep> pendingSleeps_;
    std::map<std::uint64_t, PendingRelease> pendingReleases_;  // forget requests sent
    std::optional<PendingSweep> pendingSweep_;                 // the last sweep sent, until answered
    std::uint64_t nextProviderRequest_ = 1;
    bool shuttingDown_ = false;
};

}  // namespace tulvo::netd
