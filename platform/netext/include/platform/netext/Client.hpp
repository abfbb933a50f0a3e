// The app side of the network-extension service: VPN configurations, their connections and
// provider messages, and the extension requests, over tulvo-netd's Unix socket.
//
// Thread-safe. Every call returns at once; its completion, and every notification, is handed to
// the executor given at construction (for instance a post to the app's main thread), in the
// order the answers arrive. A notification of a status change is delivered after status()
// already reads the new state. Destroy the client on the executor's thread: completions not yet
// delivered are then dropped, never called.
#pragma once

#include "platform/netext/Types.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tulvo::netext {

// Runs a function later, on the caller's thread of choice.
using Executor = std::function<void(std::function<void()>)>;

template <typename T>
class Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    const T& value() const { return std::get<0>(v_); }
    T& value() { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

inline constexpr const char* defaultSocketPath = "/run/tulvo/netd.sock";

struct ClientOptions {
    std::string socketPath = defaultSocketPath;
    // A request that tulvo-netd leaves unanswered this long fails with timedOut.
    std::chrono::milliseconds requestTimeout{60'000};
    // How soon a lost connection is tried again (notifications resume once it is back).
    std::chrono::milliseconds reconnectDelay{1'000};
};

// An activation's callbacks; each runs on the executor.
struct ActivationDelegate {
    // Another version of the extension is installed: replace it, or cancel the activation.
    std::function<ReplacementAction(const ExtensionProperties& existing,
                                    const ExtensionProperties& replacement)>
        actionForReplacingExtension;
    // An administrator has to approve the extension (`tulvo-netd approve`); the activation waits.
    std::function<void()> requestNeedsUserApproval;
    std::function<void(ActivationResult)> didFinishWithResult;
    // Failed: the error's domain is activationErrorDomain (with its codes), or netdErrorDomain
    // when tulvo-netd could not be reached.
    std::function<void(const Error&)> didFailWithError;
};

// For the root-only test hooks: the network on-demand rules are to see.
struct SimulatedNetwork {
    std::string interfaceType;  // "none", "ethernet", "wifi", "cellular" or "other"
    std::string interfaceName;
    std::string ssid;
};

class Client {
  public:
    using Completion = std::function<void(std::optional<Error>)>;

    explicit Client(Executor executor, ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // A request made while no connection can be made fails at once, with what the socket
    // answered: notPermitted (this user may not use it), notRunning (no socket, or no one listens),
    // else connectionFailed.
    //
    // Notifications. Configurations changed: any of the caller's configurations (or a
    // profile-installed one) was created, changed or removed, by anyone, this client included;
    // also after the connection to tulvo-netd was lost or came back.
    void setConfigurationsChangedHandler(std::function<void()> handler);
    void setStatusChangedHandler(std::function<void(const std::string& identifier, Status status)> handler);

    // The caller's own configurations and every profile-installed one; complete, or an error.
    void loadAllConfigurations(std::function<void(Result<std::vector<Configuration>>)> completion);
    void loadConfiguration(const std::string& identifier,
                           std::function<void(Result<Configuration>)> completion);
    // Creates (empty identifier) or updates a configuration; answers with it as stored. Enabling a
    // configuration disables the caller's other configurations.
    void saveConfiguration(const Configuration& configuration,
                           std::function<void(Result<Configuration>)> completion);
    // Removes a configuration; a running tunnel of it is stopped first (reason configurationRemoved).
    void removeConfiguration(const std::string& identifier, Completion completion);

    // The connection status as last reported by tulvo-netd (invalid for an unknown configuration
    // and while tulvo-netd cannot be reached).
    Status status(const std::string& identifier) const;
    // Starts the tunnel; fails at once when it cannot start. The status is connecting (or later)
    // when the completion runs without an error.
    void startTunnel(const std::string& identifier, std::optional<Dictionary> options, Completion completion);
    void stopTunnel(const std::string& identifier, Completion completion);
    // Only while connected or reasserting; the reply, or nothing when the provider gave none.
    void sendProviderMessage(const std::string& identifier, const Bytes& message,
                             std::function<void(Result<std::optional<Bytes>>)> completion);
    // The error the connection last ended with (kept until a later one replaces it).
    void fetchLastDisconnectError(const std::string& identifier,
                                  std::function<void(Result<std::optional<Error>>)> completion);

    void requestExtensionProperties(const std::string& extensionIdentifier,
                                    std::function<void(Result<std::vector<ExtensionProperties>>)> completion);
    // The versions are those of the extension the app carries.
    void submitActivation(const std::string& extensionIdentifier, const std::string& bundleShortVersion,
                          const std::string& bundleVersion, ActivationDelegate delegate);

    // Test hooks, honoured only for root: relay a sleep (answers whether a provider took it),
    // a wake, and a network for on-demand rules (none: back to the real one).
    void simulateSleep(std::function<void(Result<bool>)> completion);
    void simulateWake(Completion completion);
    void simulateNetwork(std::optional<SimulatedNetwork> network, Completion completion);

    class Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace tulvo::netext
