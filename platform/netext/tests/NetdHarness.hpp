// Runs tulvo-netd inside a network namespace of its own, with its own socket, state and profile
// folders, and the test provider; everything is removed again when the test ends.
#pragma once

#include "platform/netext/Client.hpp"

#include "../src/common/Wire.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tulvo::netext::testing {

using wire::Json;

// Runs a command; returns its standard output and error.
std::string run(const std::vector<std::string>& argv);

// Polls `condition` until it holds or `deadline` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(15)) {
    return testsupport::pollUntil(deadline, condition);
}

// Calls `call` with a completion and waits for it.
template <typename T, typename Call>
T await(Call call) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    call([promise](T value) { promise->set_value(std::move(value)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        throw std::runtime_error("no completion in time");
    return future.get();
}

class NetdTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    void startDaemon(std::vector<std::string> extraArguments = {});
    // For the next startDaemon(): follow logind's sleep (on the bus in DBUS_SYSTEM_BUS_ADDRESS).
    void setDaemonSleepMonitor(std::vector<std::string> environment) {
        sleepMonitor_ = true;
        daemonEnvironment_ = std::move(environment);
    }
    void stopDaemon(int signal = SIGTERM);
    std::string socketPath() const { return dir_ + "/netd.sock"; }
    std::string dir() const { return dir_; }
    const testsupport::NetNamespace& netns() const { return *ns_; }
    // `ip` inside the daemon's namespace; its output, errors included.
    std::string ip(const std::vector<std::string>& arguments) const;
    // A veth link with 10.77.0.2/24 and a default route through 10.77.0.1 (in a peer namespace).
    void addPhysicalNetwork(bool withDefaultRoute = true);
    std::string physicalLink() const { return link_ ? link_->nameA() : std::string(); }

    Client& client() { return *client_; }
    void reconnectClient();

    // A configuration of the test provider; its calls are logged to logPath(name).
    Configuration makeConfiguration(const std::string& name, Dictionary extra = {}) const;
    std::string logPath(const std::string& name) const { return dir_ + "/provider-" + name + ".log"; }
    std::vector<Json> providerLog(const std::string& name) const;
    bool waitForLog(const std::string& name,
                    const std::function<bool(const std::vector<Json>&)>& condition) const;

    Configuration save(const Configuration& c);
    std::optional<Error> start(const std::string& id, std::optional<Dictionary> options = std::nullopt);
    std::optional<Error> stop(const std::string& id);
    Result<std::optional<Bytes>> message(const std::string& id, const Json& command);
    std::optional<Error> lastError(const std::string& id);
    bool waitForStatus(const std::string& id, Status status);
    std::vector<Status> statusHistory(const std::string& id);

    static std::string netdPath();
    static std::string providerPath();
    static std::string clientPath();
    static std::string fakeLogindPath();

  private:
    std::optional<testsupport::NetNamespace> ns_;
    std::optional<testsupport::NetNamespace> peerNs_;
    std::unique_ptr<testsupport::VethPair> link_;
    std::string dir_;
    std::unique_ptr<testsupport::ChildProcess> daemon_;
    std::string daemonLog_;
    bool sleepMonitor_ = false;
    std::vector<std::string> daemonEnvironment_;
    std::unique_ptr<Client> client_;
    std::mutex historyLock_;
    std::map<std::string, std::vector<Status>> history_;
};

}  // namespace tulvo::netext::testing
