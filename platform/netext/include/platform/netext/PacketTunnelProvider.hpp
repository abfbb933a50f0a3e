// The provider side of the network-extension service: a packet-tunnel provider derives from
// PacketTunnelProvider, overrides the callbacks, and hands itself to runSystemExtension(), which
// serves tulvo-netd over the socket pair that tulvo-netd passed at spawn.
//
// The callbacks run on the Asio executor given to runSystemExtension() (a strand of it), one at a
// time; each must return promptly and call its completion handler later, exactly once, from any
// thread. The provider's own calls (network settings, reasserting, cancel) may be made from any
// thread.
#pragma once

#include "platform/netext/Types.hpp"

#include <asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tulvo::netext {

// Who an app message comes from, as far as the provider's answer depends on it.
struct MessageAudience {
    // The identifiers of the configurations whose records the answer may hold (tulvo-netd names
    // the one configuration the message is sent to); none: every configuration.
    std::optional<std::vector<std::string>> visibleConfigurations;
};

namespace detail {
class ExtensionHost;
}

class PacketTunnelProvider {
  public:
    using StartCompletion = std::function<void(std::optional<Error>)>;
    using SettingsCompletion = std::function<void(std::optional<Error>)>;
    using MessageCompletion = std::function<void(std::optional<Bytes>)>;

    PacketTunnelProvider();
    virtual ~PacketTunnelProvider();
    PacketTunnelProvider(const PacketTunnelProvider&) = delete;
    PacketTunnelProvider& operator=(const PacketTunnelProvider&) = delete;

    // Start a tunnel. `options` is absent for on-demand and profile starts. The protocol
    // configuration and the interface name are already set when this is called. No error: the
    // tunnel is connected; an error (in the provider's own domain, with a code): it failed, and
    // the error becomes the configuration's last disconnect error.
    virtual void startTunnel(std::optional<Dictionary> options, StartCompletion completionHandler) = 0;
    // Stop the tunnel; call the completion handler when it has stopped.
    virtual void stopTunnel(StopReason reason, std::function<void()> completionHandler) = 0;
    // The system goes to sleep; it waits (a bounded time) for the completion handler.
    virtual void sleep(std::function<void()> completionHandler);
    virtual void wake();
    // A message from the app; reply with bytes or with nothing. Messages may overlap each other
    // and a start or stop.
    virtual void handleAppMessage(Bytes messageData, MessageCompletion completionHandler);
    // The same, knowing what the sender may see; by default the audience is not looked at.
    virtual void handleAppMessageWithAudience(Bytes messageData, const MessageAudience& audience,
                                              MessageCompletion completionHandler);
    // Drop what is kept for a configuration: with an `identifier`, the configuration was removed, and
    // its events go with the stored copy of `tunnelID` (when it named one); without one, only the
    // copy of `tunnelID` goes (its configuration names another tunnel ID now). Then call the
    // completion handler, with an error when that failed. By default there is nothing to drop.
    virtual void forgetConfiguration(std::optional<std::string> identifier,
                                     std::optional<std::string> tunnelID,
                                     std::function<void(std::optional<Error>)> completionHandler);
    // The stored copies of every tunnel ID but those in `keep` belong to no configuration: delete
    // them, then call the completion handler with the size in bytes of each copy kept (by tunnel
    // ID), or with an error when the copies could not be looked through. By default there are none.
    using SweepCompletion =
        std::function<void(std::optional<Error> error, std::map<std::string, std::uint64_t> kept)>;
    virtual void sweepStoredCopies(std::vector<std::string> keep, SweepCompletion completionHandler);

    // Applies (or, with none, removes) the tunnel's network settings. Before the completion runs
    // without an error, the TUN device exists, is configured, and a descriptor for it is open in
    // this process (it stays open until the tunnel ends).
    void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                  SettingsCompletion completionHandler);
    // Shown as "reasserting" while true (once the start has completed), else "connected".
    void setReasserting(bool reasserting);
    bool reasserting() const;
    // Ends the tunnel from the provider's side; the service then calls stopTunnel. The error, if
    // any, becomes the configuration's last disconnect error.
    void cancelTunnelWithError(std::optional<Error> error);

    // Of the tunnel being started or running (kept after it stops, until the next start).
    std::optional<TunnelProviderProtocol> protocolConfiguration() const;
    // The name of the tunnel's TUN device (utunN), known before any settings are applied.
    std::optional<std::string> virtualInterfaceName() const;
    // The identifier of the configuration being started or running, when the service named it.
    std::optional<std::string> configurationIdentifier() const;
    // The lowest ListenPort the configuration's text may name (0: any port): the configuration is
    // not the administrator's, and its owner may not bind ports below this one.
    std::uint16_t lowestListenPort() const;

  private:
    friend class detail::ExtensionHost;
    friend int runSystemExtension(asio::io_context& io, PacketTunnelProvider& provider, int channelFD);
    mutable std::mutex lock_;
    std::weak_ptr<detail::ExtensionHost> host_;
    std::optional<TunnelProviderProtocol> protocol_;
    std::optional<std::string> interfaceName_;
    std::optional<std::string> configurationIdentifier_;
    std::uint16_t lowestListenPort_ = 0;
    bool reasserting_ = false;
};

// Serves `provider` over the descriptor named by the environment variable TULVO_NETD_FD: runs
// `io` on the calling thread (other threads may run it too) and returns when tulvo-netd closes
// the channel, after a running tunnel has been stopped (at most a few seconds). Returns 0, or 1
// when there is no channel.
int runSystemExtension(asio::io_context& io, PacketTunnelProvider& provider);
// The same over a given connected Unix stream socket (taken over and closed at the end).
int runSystemExtension(asio::io_context& io, PacketTunnelProvider& provider, int channelFD);

}  // namespace tulvo::netext
