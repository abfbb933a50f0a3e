#pragma once
// tulvo-netd for the app core's tests: run by the test (as root) in a network namespace of its
// own, with its own socket, state and profile folders, and with the test provider copied into a
// folder of its own, where the provider keeps its log and reads what it should do.

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"

namespace tulvo::testing {

class NetdSession {
  public:
    // Why tulvo-netd cannot run here, or nothing.
    static std::optional<std::string> unavailable();

    // `profiles`: configuration profiles (file name, document) in place before the service starts.
    explicit NetdSession(std::vector<std::string> extraArguments = {},
                         std::vector<std::pair<std::string, nlohmann::json>> profiles = {});
    ~NetdSession();
    NetdSession(const NetdSession&) = delete;
    NetdSession& operator=(const NetdSession&) = delete;

    std::string socketPath() const { return dir_ + "/netd.sock"; }
    const std::string& dir() const { return dir_; }

    // What the provider does from now on (see TestProvider.cpp).
    void setBehaviour(const nlohmann::json& behaviour) const;
    // The provider's log, one entry per call, oldest first.
    std::vector<nlohmann::json> providerLog() const;
    // The entries of one kind ("start", "storeOnly", "store", "message", "stop").
    std::vector<nlohmann::json> providerCalls(const std::string& call) const;
    // A configuration profile in the profiles folder.
    void writeProfile(const std::string& fileName, const nlohmann::json& profile) const;
    // `tulvo-netd approve` on this service's socket.
    void approve() const;
    // tulvo-netd's output so far.
    std::string output() const;

  private:
    std::optional<testsupport::NetNamespace> ns_;
    std::string dir_;
    std::unique_ptr<testsupport::ChildProcess> daemon_;
};

// Runs the event loop until `condition` holds or `timeout` passes; returns the condition.
bool processEventsUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace tulvo::testing
