// Requests that stand in for the system in tests, for root only: a sleep and wake of the
// machine, and the network that the on-demand rules see.
#pragma once

#include "OnDemand.hpp"
#include "RequestServer.hpp"
#include "TunnelRunner.hpp"

namespace tulvo::netd {

class TestHooks {
  public:
    TestHooks(RequestServer& server, TunnelRunner& tunnels, OnDemand& onDemand);

    // "simulateSleep": answered once the provider has prepared, with whether there was one.
    void simulateSleep(const Request& request);
    // "simulateWake".
    void simulateWake(const Request& request);
    // "simulateNetwork" {"network": {"interfaceType", "interfaceName", "ssid"} or null for the
    // real network again}; the on-demand rules are evaluated at once.
    void simulateNetwork(const Request& request);

  private:
    RequestServer& server_;
    TunnelRunner& tunnels_;
    OnDemand& onDemand_;
};

}  // namespace tulvo::netd
