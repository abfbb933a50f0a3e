// The fixture of the tulvo-netd tests: a tulvo-netd of the test's own (tests/support/netd.hpp)
// and the app-side client connected to it.
#pragma once

#include "platform/netext/Client.hpp"

#include "../src/common/Wire.hpp"
#include "tests/support/netd.hpp"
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
#include <source_location>
#include <string>
#include <vector>

namespace tulvo::netext::testing {

using wire::Json;

// Runs a command; returns its standard output and error.
std::string run(const std::vector<std::string>& argv);

using testsupport::eventually;

// A raw connection to the socket (reads time out after 10 s); -1 when it cannot connect.
int connectRaw(const std::string& path);
// Reads one line; empty when the connection closed.
std::string readLine(int fd, std::string& buffer);
void writeAll(int fd, const std::string& data);

// Calls `call` with a completion and waits for it (60 s at most; the error names the caller's line).
template <typename T, typename Call>
T await(Call call, std::source_location where = std::source_location::current()) {
    return testsupport::awaitCompletion<T>(
        std::move(call), std::chrono::seconds(60),
        std::string("the call at ") + where.file_name() + ":" + std::to_string(where.line()));
}

class NetdTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    void startDaemon(std::vector<std::string> extraArguments = {});
    // For the next startDaemon(): follow logind's sleep (on the bus in DBUS_SYSTEM_BUS_ADDRESS).
    void setDaemonSleepMonitor(std::vector<std::string> environment) {
        netd_->options().sleepMonitor = true;
        netd_->options().environment = std::move(environment);
    }
    void stopDaemon(int signal = SIGTERM);
    std::string socketPath() const { return netd_->socketPath(); }
    std::string dir() const { return netd_->dir(); }
    const testsupport::NetNamespace& netns() const { return netd_->netns(); }
    // `ip` inside the daemon's namespace; its output, errors included.
    std::string ip(const std::vector<std::string>& arguments) const { return netd_->ip(arguments); }
    // A veth link with 10.77.0.2/24 and a default route through 10.77.0.1 (in a peer namespace).
    void addPhysicalNetwork(bool withDefaultRoute = true) { netd_->addPhysicalNetwork(withDefaultRoute); }
    std::string physicalLink() const { return netd_->physicalLink(); }

    // What the provider does from now on (see tests/support/netd.hpp), and the calls it logged to
    // the default log.
    void setProviderBehaviour(const Json& behaviour) const { netd_->setBehaviour(behaviour); }
    std::vector<Json> providerCalls(const std::string& call) const { return netd_->providerCalls(call); }
    std::string profilesDir() const { return netd_->profilesDir(); }

    Client& client() { return *client_; }
    void reconnectClient();

    // A configuration of the test provider; its calls are logged to logPath(name).
    Configuration makeConfiguration(const std::string& name, Dictionary extra = {}) const;
    std::string logPath(const std::string& name) const { return dir() + "/provider-" + name + ".log"; }
    std::vector<Json> providerLog(const std::string& name) const;
    bool waitForLog(const std::string& name,
                    const std::function<bool(const std::vector<Json>&)>& condition) const;

    // Requests through the client; one that gets no answer throws, naming the test's line.
    using Where = std::source_location;
    Configuration save(const Configuration& c, Where where = Where::current());
    std::optional<Error> start(const std::string& id, std::optional<Dictionary> options = std::nullopt,
                               Where where = Where::current());
    std::optional<Error> stop(const std::string& id, Where where = Where::current());
    Result<std::optional<Bytes>> message(const std::string& id, const Json& command,
                                         Where where = Where::current());
    std::optional<Error> lastError(const std::string& id, Where where = Where::current());
    // Whether the client sees `status` within 30 s; the failure names the status it saw last.
    ::testing::AssertionResult waitForStatus(const std::string& id, Status status);
    std::vector<Status> statusHistory(const std::string& id);

    // One call of the test client as the user nobody (see TestClient.cpp); its answer.
    Json asNobody(const std::vector<std::string>& arguments) const;
    // A process of the user `uid` (in the group nogroup only) holding `count` connections, as
    // many as the daemon accepts of them; `answer` says how many it holds and how many were refused.
    struct HeldConnections {
        testsupport::ChildProcess process;
        Json answer;
    };
    HeldConnections holdConnections(uid_t uid, int count) const;
    // What tulvo-netd and its providers wrote to standard error so far, over all its runs.
    std::string daemonOutput() const { return netd_->output(); }

    static std::string netdPath() { return testsupport::NetdSession::netdPath(); }
    static std::string providerPath() { return testsupport::NetdSession::testProviderPath(); }
    // The test client, copied beside the socket for the user nobody, who may not reach the build.
    std::string clientPath() const { return dir() + "/netext_test_client"; }
    static std::string fakeLogindPath();

  private:
    std::unique_ptr<testsupport::NetdSession> netd_;
    std::unique_ptr<Client> client_;
    std::mutex historyLock_;
    std::map<std::string, std::vector<Status>> history_;
};

}  // namespace tulvo::netext::testing
