// Connect and disconnect on demand: after each change of the network (debounced) the enabled
// configurations' on-demand rules are evaluated against it, and the first rule that matches
// decides. Tests may stand in a simulated network for the real one.
#pragma once

#include "ConfigurationRegistry.hpp"
#include "NetworkMonitor.hpp"
#include "Options.hpp"
#include "platform/netext/Types.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace tulvo::netd {

class TunnelRunner;

// A configuration's rules against the current network: the action of the first rule that
// matches, or none.
std::optional<netext::OnDemandRuleAction> evaluateRules(const std::vector<netext::OnDemandRule>& rules,
                                                        const NetworkInfo& network);

class OnDemand {
  public:
    OnDemand(asio::io_context& io, const Options& options, ConfigurationRegistry& configurations,
             TunnelRunner& tunnels);
    ~OnDemand();

    // Reads the current network and, if asked to, watches it.
    void start();
    // Watches no more and evaluates nothing from now on.
    void stop();

    // Evaluates every configuration's rules against the network now.
    void evaluate();
    // Evaluates against `network` from now on instead of the real one (none: the real one again).
    void simulate(std::optional<NetworkInfo> network);

  private:
    void onNetworkChange();
    NetworkInfo effectiveNetwork() const;

    asio::io_context& io_;
    const Options& options_;
    ConfigurationRegistry& configurations_;
    TunnelRunner& tunnels_;
    std::shared_ptr<NetworkWatch> watch_;
    std::unique_ptr<asio::steady_timer> debounce_;
    NetworkInfo lastNetwork_;
    std::optional<NetworkInfo> simulated_;
    bool stopped_ = false;
};

}  // namespace tulvo::netd
