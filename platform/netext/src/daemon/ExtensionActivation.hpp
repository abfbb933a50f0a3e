// The provider extension as the app sees it: its properties, whether it may run (installed
// safely and, where the administrator's approval is required, approved), and the app's
// activation requests, which may wait for the user to accept a replacement of another version
// and for the administrator's approval.
#pragma once

#include "../common/Wire.hpp"

#include "Options.hpp"
#include "RequestServer.hpp"
#include "Store.hpp"
#include "platform/netext/Types.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace tulvo::netd {

class ExtensionActivation {
  public:
    ExtensionActivation(const Options& options, Store& store, RequestServer& server);

    // Reads the recorded approval from the store.
    void load();

    bool providerEnabled() const;
    netext::ExtensionProperties installedProperties() const;

    // The requests "extensionProperties", "activate", "activationAction" and "approve".
    void properties(const Request& request);
    void activate(const Request& request);
    void activationAction(const Request& request);
    void approve(const Request& request);

    // The activations of a connection that went are forgotten.
    void connectionDropped(const ConnectionPtr& c);

  private:
    struct Activation {
        std::weak_ptr<Connection> connection;
        wire::Json requestID;
        netext::ExtensionProperties requested;
        bool awaitingReplacement = false;
    };

    void proceed(std::uint64_t key);
    void finish(std::uint64_t key, std::optional<netext::Error> error);

    const Options& options_;
    Store& store_;
    RequestServer& server_;
    bool approved_ = false;
    bool activationRequested_ = false;
    std::map<std::uint64_t, Activation> activations_;
    std::uint64_t nextActivation_ = 1;
};

}  // namespace tulvo::netd
