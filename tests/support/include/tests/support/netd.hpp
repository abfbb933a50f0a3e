// A real tulvo-netd for one test, with the test provider, in a network namespace of its own.
//
// NetdSession makes a namespace and a folder (removed again when it is dropped) holding the
// service's socket, state and profiles, and a copy of the test provider in a folder of its own,
// then runs tulvo-netd there (as root: tests that use it skip where unavailable() says why).
//
// The test provider (tests/support/provider/test_provider.cpp) answers as a real provider would
// (its status names one peer whose byte counters grow by 1000 received and 500 sent with every
// status request), does what the test says, and writes every call it gets to a log, one JSON object a line:
//   {"call": "start", "tunnelID", "identifier", "lowestListenPort", "options", "protocol",
//    "interfaceName", "tunBeforeSettings"}
//   {"call": "settingsApplied", "error", "tun"}          (after the start's "settings")
//   {"call": "storeOnly", "tunnelID", "wgQuick"}         (a start with the store-only option)
//   {"call": "store", "tunnelID", "wgQuick"}             (a store request of the app)
//   {"call": "message", "cmd", "request", "visible"}     (every app message, with the
//                                                        configurations its sender may see)
//   {"call": "forget", "identifier", "tunnelID"}         (a removed configuration, or with a null
//                                                        identifier a tunnel ID let go; always to the
//                                                        behaviour's log, never a configuration's)
//   {"call": "sweep", "keep"}                            (the tunnel IDs whose copies stay; to the
//                                                        behaviour's log too)
//   {"call": "stop", "reason"}, {"call": "sleep"}, {"call": "sleepCompleted"}, {"call": "wake"}
// What it does is read at each call from the behaviour (setBehaviour()), a JSON object:
//   "start":     "connect" (default), "fail" (code 5), "hang" (never completes), "crash" (killed)
//   "settings":  network settings (their wire JSON, or its text) applied before a start completes
//   "stop":      "complete" (default) or "hang"
//   "storeOnly": "stored" (default) or "failed"
//   "store":     "ok" (default) or "failure"
//   "forget":    "done" (default), "fail" (answered with an error) or "silent" (never answered)
//   "copies":    {tunnelID: bytes}, the stored copies a sweep reports kept (those it is told to keep)
//   "messages":  "answer" (default: the app's requests are answered), "echo" (the data comes
//                back), "silent" (no answer ever) or "noData" (an answer without data)
//   "log":       the log's path (default: providerLogPath())
// A configuration may override any of them for itself with a provider configuration entry
// "Test<Key>" holding the text ("TestStart": "fail", "TestLog": path, ...).
// Besides, an app message that is a JSON object with a "cmd" is a command in any mode:
//   none (answer without data), delay {"ms"} (answer later), settings {"settings"} (apply or,
//   with null, clear network settings), reasserting {"value"}, cancel {"code"?}, info (the
//   provider's pid, interface name, start options and protocol), crash.
#pragma once

#include <nlohmann/json.hpp>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"

namespace tulvo::testsupport {

struct NetdOptions {
    // Arguments after the session's own (a later one wins: "--dns", "resolvconf").
    std::vector<std::string> arguments;
    // NAME=value for tulvo-netd's environment.
    std::vector<std::string> environment;
    // Configuration profiles (file name, document) in place before the service first starts.
    std::vector<std::pair<std::string, nlohmann::json>> profiles;
    // Follow logind's sleep (on the bus in DBUS_SYSTEM_BUS_ADDRESS) instead of --no-sleep-monitor.
    bool sleepMonitor = false;
    // The behaviour the provider starts with.
    nlohmann::json behaviour = nlohmann::json::object();
};

class NetdSession {
  public:
    // Why tulvo-netd cannot run here, or nothing.
    static std::optional<std::string> unavailable();
    // The programs as built.
    static std::string netdPath();
    static std::string testProviderPath();

    // Sets everything up and starts tulvo-netd; throws std::runtime_error with its output when it
    // does not come up.
    explicit NetdSession(NetdOptions options = {});
    ~NetdSession();
    NetdSession(const NetdSession&) = delete;
    NetdSession& operator=(const NetdSession&) = delete;

    // Starts tulvo-netd again after stop(), with the options' arguments and then `extraArguments`;
    // throws like the constructor.
    void start(const std::vector<std::string>& extraArguments = {});
    // Sends `signal` (SIGTERM: asks it to end) and waits for it to end, with SIGKILL after 10 s;
    // gives its status as from waitpid, or -1 when it was not started.
    int stop(int signal = SIGTERM);
    // Whether it was started and not stopped since (it may have ended by itself).
    bool started() const { return daemon_ != nullptr; }
    // Its process id while started, else -1.
    pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }
    bool running();
    // For the next start().
    NetdOptions& options() { return options_; }

    std::string socketPath() const { return dir_ + "/netd.sock"; }
    const std::string& dir() const { return dir_; }
    std::string profilesDir() const { return dir_ + "/profiles"; }
    // The copy of the provider that this tulvo-netd runs.
    std::string providerPath() const { return dir_ + "/provider/TulvoTunnel"; }
    const NetNamespace& netns() const { return *ns_; }
    // `ip` inside the service's namespace; its output, errors included.
    std::string ip(const std::vector<std::string>& arguments) const;
    // A veth link with 10.77.0.2/24 and, if asked, a default route through 10.77.0.1 (in a peer
    // namespace of its own).
    void addPhysicalNetwork(bool withDefaultRoute = true);
    std::string physicalLink() const;
    // The namespace at the other end of that link (10.77.0.1), after addPhysicalNetwork().
    const NetNamespace& peerNetns() const { return *peerNs_; }

    // What the provider does from now on.
    void setBehaviour(const nlohmann::json& behaviour) const;
    std::string providerLogPath() const { return dir_ + "/provider/provider.log"; }
    // A provider log, one entry per call, oldest first (lines that are not JSON are skipped).
    std::vector<nlohmann::json> providerLog() const { return providerLog(providerLogPath()); }
    static std::vector<nlohmann::json> providerLog(const std::string& path);
    // The entries of the default log of one kind ("start", "storeOnly", "store", "message", ...).
    std::vector<nlohmann::json> providerCalls(const std::string& call) const;

    // A configuration profile in the profiles folder.
    void writeProfile(const std::string& fileName, const nlohmann::json& profile) const;
    // `tulvo-netd approve` on this service's socket.
    void approve() const;
    // Everything tulvo-netd (and the providers it ran) wrote so far, over all its runs.
    std::string output() const;
    // Whether that output holds a sanitizer's report.
    bool sanitizerReported() const;

  private:
    std::optional<NetNamespace> ns_;
    std::optional<NetNamespace> peerNs_;
    std::unique_ptr<VethPair> link_;
    std::string dir_;
    NetdOptions options_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string earlierOutput_;
};

}  // namespace tulvo::testsupport
