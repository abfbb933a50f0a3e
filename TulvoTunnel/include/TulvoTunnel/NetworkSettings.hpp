#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TulvoTunnel/Kit.hpp"
#include "TulvoTunnel/TunnelError.hpp"
#include "platform/netext/Types.hpp"

namespace tulvo {

// The tunnel network settings handed to the system.
using TunnelNetworkSettings = netext::TunnelNetworkSettings;

TunnelNetworkSettings networkSettings(const NetworkPlan& plan);

// What a session may ask of the provider that started it.
class TunnelProviderControl {
  public:
    virtual ~TunnelProviderControl() = default;
    // Applies the settings; the error text when the system rejects them.
    virtual asio::awaitable<std::optional<std::string>> setTunnelNetworkSettings(
        TunnelNetworkSettings settings) = 0;
    virtual void setReasserting(bool reasserting) = 0;
    virtual void cancelTunnelWithError(const ProviderError& error) = 0;
};

// The session's weak handle on the provider.
class ProviderHooks {
  public:
    explicit ProviderHooks(std::weak_ptr<TunnelProviderControl> control) : provider(std::move(control)) {}

    // Throws TunnelError::cancelled when the provider is gone, settingsRejected when the
    // system refuses the settings.
    asio::awaitable<void> applySettings(NetworkPlan plan) const;

    std::weak_ptr<TunnelProviderControl> provider;
};

}  // namespace tulvo
