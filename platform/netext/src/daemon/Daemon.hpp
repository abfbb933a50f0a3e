// tulvo-netd: keeps each user's VPN configurations, runs the provider for the one active
// tunnel, applies its network settings, relays messages, sleep and wake, tracks status and last
// errors, evaluates on-demand rules and answers extension requests. Everything runs on one Asio
// thread; the sleep monitor posts into it.
//
// The Daemon puts the parts together and answers the configuration requests, which touch more
// than one of them:
//   RequestServer          the app socket, its connections and the table of operations
//   ConfigurationRegistry  the configurations, their store and the profiles (pure logic)
//   TunnelRunner           the active tunnel, the provider process and its pending answers
//   ExtensionActivation    the provider extension's properties, approval and activation
//   OnDemand               the on-demand rules against the network
//   TestHooks              root-only stand-ins for sleep, wake and the network
#pragma once

#include "ConfigurationRegistry.hpp"
#include "Dns.hpp"
#include "ExtensionActivation.hpp"
#include "OnDemand.hpp"
#include "Options.hpp"
#include "RequestServer.hpp"
#include "Store.hpp"
#include "TestHooks.hpp"
#include "TunnelRunner.hpp"

#include <asio/io_context.hpp>

#include <functional>
#include <memory>

namespace tulvo::netd {

class SleepMonitor;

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
    std::vector<RequestServer::Operation> operations();

    // The configuration requests.
    void hello(const Request& request);
    void loadAll(const Request& request);
    void load(const Request& request);
    void save(const Request& request);
    void remove(const Request& request);
    void status(const Request& request);
    void lastDisconnectError(const Request& request);

    void statusChanged(const ConfigurationRegistry::Entry& entry);
    void configurationsChanged(std::optional<uid_t> owner);

    asio::io_context& io_;
    Options options_;
    Store store_;
    Dns dns_;
    RequestServer server_;
    ExtensionActivation extension_;
    ConfigurationRegistry configurations_;
    TunnelRunner tunnels_;
    OnDemand onDemand_;
    TestHooks testHooks_;
    std::unique_ptr<SleepMonitor> sleepMonitor_;
    bool shuttingDown_ = false;
};

}  // namespace tulvo::netd
