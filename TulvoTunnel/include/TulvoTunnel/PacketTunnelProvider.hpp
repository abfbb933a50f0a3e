#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TulvoTunnel/ConfigSource.hpp"
#include "TulvoTunnel/EventLog.hpp"
#include "TulvoTunnel/NetworkSettings.hpp"
#include "TulvoTunnel/ProviderLog.hpp"
#include "TulvoTunnel/SessionEnvironment.hpp"
#include "TulvoTunnel/TunnelSession.hpp"
#include "TulvoTunnel/UtunDiscovery.hpp"
#include "platform/async/notify.hpp"

namespace tulvo {

// Calls a completion handler exactly once; a second call is only logged.
template <typename... Value>
class Once {
  public:
    explicit Once(std::function<void(Value...)> handler) : handler_(std::move(handler)) {}

    void finish(Value... value) {
        std::function<void(Value...)> handler;
        {
            std::lock_guard guard(lock_);
            handler = std::move(handler_);
            handler_ = nullptr;
        }
        if (handler) {
            handler(std::move(value)...);
        } else {
            providerlog::provider().fault("completion handler called twice");
        }
    }

  private:
    std::mutex lock_;
    std::function<void(Value...)> handler_;
};

// Runs asynchronous jobs one after another, in the order they were enqueued.
class LifecycleQueue {
  public:
    using Job = std::function<asio::awaitable<void>()>;

    explicit LifecycleQueue(asio::any_io_executor executor);
    // Ends the drain after the jobs already queued.
    ~LifecycleQueue();
    LifecycleQueue(const LifecycleQueue&) = delete;
    LifecycleQueue& operator=(const LifecycleQueue&) = delete;

    void enqueue(Job job);

  private:
    struct State {
        std::mutex mutex;
        std::deque<Job> jobs;
        bool finished = false;
        async::Notify wakeup;
    };
    static asio::awaitable<void> drain(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// What the system offers the provider: the platform side of the packet-tunnel provider.
class ProviderSystem {
  public:
    virtual ~ProviderSystem() = default;
    virtual std::optional<netext::TunnelProviderProtocol> protocolConfiguration() = 0;
    // The tunnel interface's name as the system reports it.
    virtual std::optional<std::string> virtualInterfaceName() = 0;
    // The system's identifier of the configuration being started (its events are kept under it).
    virtual std::optional<std::string> configurationIdentifier() = 0;
    // The lowest ListenPort the configuration may name (0: any): the system's answer for a
    // configuration whose owner may not bind the ports below it.
    virtual std::uint16_t lowestListenPort() = 0;
    virtual void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                          std::function<void(std::optional<netext::Error>)> completion) = 0;
    virtual void setReasserting(bool reasserting) = 0;
    virtual void cancelTunnelWithError(const netext::Error& error) = 0;
};

// Stop reason words for the stopped event.
std::string stopReasonText(std::int64_t reason);

// The packet-tunnel provider: owns at most one session at a time, finds the configuration,
// brings the tunnel up, queues sleep and wake, and answers the app's messages.
class PacketTunnelProvider : public TunnelProviderControl,
                             public std::enable_shared_from_this<PacketTunnelProvider> {
  public:
    PacketTunnelProvider(asio::any_io_executor executor, std::shared_ptr<ProviderSystem> system);

    // The system's calls. Each returns at once; the handlers are called later.
    void startTunnel(std::optional<ConfigSource::Dictionary> options,
                     std::function<void(std::optional<ProviderError>)> completion);
    void stopTunnel(std::int64_t reason, std::function<void()> completion);
    void sleep(std::function<void()> completion);
    void wake();
    // `visible`: the configurations whose events the answer may hold (none: every one).
    void handleAppMessage(std::vector<std::uint8_t> message, std::optional<std::vector<std::string>> visible,
                          std::function<void(std::optional<std::vector<std::uint8_t>>)> completion);
    // A configuration was removed (`identifier`): its tunnel's stored copy (when it named a tunnel
    // ID) and its events go; without an identifier only the copy goes. The completion gets the
    // reason when the copy could not be removed.
    void forgetConfiguration(const std::optional<std::string>& identifier,
                             const std::optional<std::string>& tunnelID,
                             std::function<void(std::optional<std::string>)> completion);
    // Deletes the stored copies of every tunnel ID but those in `keep` (IDs that are not valid keep
    // nothing); the completion gets the size of each copy kept, by tunnel ID, or the reason when
    // the store could not be looked through.
    void sweepStoredCopies(
        const std::vector<std::string>& keep,
        std::function<void(std::optional<std::string> failure, std::map<std::string, std::uint64_t> kept)>
            completion);

    // TunnelProviderControl
    asio::awaitable<std::optional<std::string>> setTunnelNetworkSettings(
        TunnelNetworkSettings settings) override;
    void setReasserting(bool reasserting) override;
    void cancelTunnelWithError(const ProviderError& error) override;

    // The answer to one message (the bytes of the encoded reply, or none); events only of the
    // `visible` configurations (of every one when none are given).
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> answer(
        std::vector<std::uint8_t> message, std::optional<std::vector<std::string>> visible = std::nullopt);

    std::shared_ptr<TunnelSession> currentSession();
    const std::shared_ptr<EventLogs>& eventLogs() const { return logs_; }

    // Seams: the environment of each new session and the descriptor scan.
    std::function<SessionEnvironment()> makeEnvironment = [this] {
        return SessionEnvironment::live(executor_);
    };
    std::function<UtunDiscovery()> scanDescriptors = [] { return UtunDiscovery::scan(); };
    std::function<UtunDiscovery::Interface(const UtunDiscovery&, const std::optional<std::string>&,
                                           EventLog&)>
        selectInterface = [](const UtunDiscovery& scan, const std::optional<std::string>& name,
                             EventLog& events) { return scan.select(name, events); };
    // Application Support folder of the store (none: the process default).
    std::optional<std::filesystem::path> applicationSupport;

  private:
    // A refusal of the loaded text that the session's own checks would not make.
    std::optional<TunnelError> refusal(const ConfigSource::Loaded& loaded) const;
    asio::awaitable<void> startTask(std::shared_ptr<TunnelSession> old,
                                    std::shared_ptr<TunnelSession> session, ConfigSource::Loaded loaded,
                                    std::shared_ptr<ProviderHooks> hooks,
                                    std::optional<std::string> reportedName,
                                    std::shared_ptr<Once<std::optional<ProviderError>>> once);
    asio::awaitable<std::exception_ptr> bringUp(std::shared_ptr<TunnelSession> session,
                                                ConfigSource::Loaded loaded,
                                                std::shared_ptr<ProviderHooks> hooks,
                                                std::optional<std::string> reportedName);
    asio::awaitable<void> stopTask(std::int64_t reason, std::function<void()> completion);
    void removeStoredCopy();
    ConfigStore openStore() const;

    asio::any_io_executor executor_;
    std::shared_ptr<ProviderSystem> system_;
    std::mutex currentLock_;
    std::shared_ptr<TunnelSession> current_;
    LifecycleQueue lifecycle_;
    std::shared_ptr<EventLogs> logs_;
};

// A netext dictionary as the configuration source reads it.
ConfigSource::Dictionary toDictionary(const netext::Dictionary& dictionary);

}  // namespace tulvo
