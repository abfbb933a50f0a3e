// Runs tulvo-netd inside a network namespace of its own, with its own socket, state and profile
// folders, and the test provider; everything is removed again when the test ends.
#pragma once

#include "platform/netext/Client.h"

#include "../src/common/Wire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tulvo::netext::testing {

using wire::Json;

// Runs a shell command; returns its standard output.
std::string shell(const std::string& command, int* status = nullptr);

// Polls `condition` until it holds or `deadline` passes.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(15));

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
    void stopDaemon(int signal = SIGTERM);
    std::string socketPath() const { return dir_ + "/netd.sock"; }
    std::string dir() const { return dir_; }
    std::string netns() const { return ns_; }
    std::string ip(const std::string& arguments) const {
        return shell("ip -n " + ns_ + " " + arguments + " 2>&1");
    }
    // A veth link with 10.77.0.2/24 and a default route through 10.77.0.1 (in a peer namespace).
    void addPhysicalNetwork(bool withDefaultRoute = true);
    std::string physicalLink() const { return link_; }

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

  private:
    std::string ns_;
    std::string peerNs_;
    std::string link_;
    std::string dir_;
    pid_t daemon_ = -1;
    std::unique_ptr<Client> client_;
    std::mutex historyLock_;
    std::map<std::string, std::vector<Status>> history_;
};

}  // namespace tulvo::netext::testing
