#include "NetdHarness.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

#include <fcntl.h>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

namespace tulvo::netext::testing {

namespace {

bool canConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}
}  // namespace

std::string run(const std::vector<std::string>& argv) {
    return testsupport::runCommand(argv).output;
}

std::string NetdTest::netdPath() {
    return TULVO_NETD_PATH;
}
std::string NetdTest::providerPath() {
    return TULVO_TEST_PROVIDER_PATH;
}
std::string NetdTest::clientPath() {
    return TULVO_TEST_CLIENT_PATH;
}
std::string NetdTest::fakeLogindPath() {
    return TULVO_FAKE_LOGIND_PATH;
}

std::string NetdTest::ip(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"ip", "-n", ns_->name()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

void NetdTest::SetUp() {
    if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
    ns_.emplace("tnetd");
    char templ[] = "/tmp/tulvo-netd-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    chmod(dir_.c_str(), 0755);  // other users reach the socket inside
    mkdir((dir_ + "/profiles").c_str(), 0755);
    startDaemon();
}

void NetdTest::TearDown() {
    client_.reset();
    stopDaemon();
    link_.reset();
    peerNs_.reset();
    ns_.reset();
    // The daemon and the providers it ran write here; a sanitizer report is a fault.
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        if (daemonLog_.find(report) != std::string::npos)
            ADD_FAILURE() << "sanitizer report in the daemon's output";
    if (HasFailure()) std::fprintf(stderr, "--- tulvo-netd output ---\n%s\n", daemonLog_.c_str());
    if (!dir_.empty()) run({"rm", "-rf", dir_});
}

void NetdTest::startDaemon(std::vector<std::string> extra) {
    std::vector<std::string> args = ns_->execPrefix();
    std::vector<std::string> netd{netdPath(),
                                  "--socket",
                                  socketPath(),
                                  "--state-dir",
                                  dir_ + "/state",
                                  "--profiles-dir",
                                  dir_ + "/profiles",
                                  "--provider",
                                  providerPath(),
                                  "--group",
                                  "nogroup",
                                  "--no-sleep-monitor",
                                  "--dns",
                                  "off",
                                  "--request-timeout",
                                  "500",
                                  "--stop-timeout",
                                  "2000",
                                  "--network-debounce",
                                  "100"};
    if (sleepMonitor_) netd.erase(std::find(netd.begin(), netd.end(), "--no-sleep-monitor"));
    args.insert(args.end(), netd.begin(), netd.end());
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<testsupport::ChildProcess>(args, daemonEnvironment_);
    ASSERT_TRUE(eventually([&] { return canConnect(socketPath()) || !daemon_->running(); }))
        << daemon_->output();
    ASSERT_TRUE(daemon_->running()) << daemon_->output();
    reconnectClient();
}

void NetdTest::reconnectClient() {
    client_.reset();
    ClientOptions options;
    options.socketPath = socketPath();
    options.reconnectDelay = std::chrono::milliseconds(100);
    client_ = std::make_unique<Client>(nullptr, options);
    client_->setStatusChangedHandler([this](const std::string& id, Status s) {
        std::lock_guard lock(historyLock_);
        history_[id].push_back(s);
    });
}

void NetdTest::stopDaemon(int signal) {
    if (!daemon_) return;
    if (!daemon_->running()) {
        ADD_FAILURE() << "tulvo-netd ended early";
    } else if (signal != SIGTERM) {
        kill(daemon_->pid(), signal);
    }
    int status = daemon_->stop(std::chrono::seconds(10));
    if (signal == SIGTERM && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        ADD_FAILURE() << "tulvo-netd did not stop cleanly (status " << status << ")";
    daemonLog_ += daemon_->output();
    daemon_.reset();
}

void NetdTest::addPhysicalNetwork(bool withDefaultRoute) {
    peerNs_.emplace("tnetp");
    link_ = std::make_unique<testsupport::VethPair>(*ns_, "10.77.0.2/24", *peerNs_, "10.77.0.1/24");
    if (withDefaultRoute)
        testsupport::runChecked({"ip", "-n", ns_->name(), "route", "add", "default", "via", "10.77.0.1"});
}

Configuration NetdTest::makeConfiguration(const std::string& name, Dictionary extra) const {
    Configuration c;
    c.localizedDescription = name;
    c.isEnabled = true;
    std::random_device random;
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "%08X-%04X-4%03X-A%03X-%012llX", random(), random() & 0xffff,
                  random() & 0xfff, random() & 0xfff,
                  (static_cast<unsigned long long>(random()) << 16) ^ random());
    Dictionary pc{{"TunnelID", std::string(uuid)}, {"TestLog", logPath(name)}};
    for (auto& [k, v] : extra) pc[k] = v;
    c.protocolConfiguration = TunnelProviderProtocol{TulvoIdentifiers::extensionBundleID, "WireGuard", pc};
    return c;
}

std::vector<Json> NetdTest::providerLog(const std::string& name) const {
    std::vector<Json> out;
    std::ifstream in(logPath(name));
    for (std::string line; std::getline(in, line);) {
        auto j = Json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(j);
    }
    return out;
}

bool NetdTest::waitForLog(const std::string& name,
                          const std::function<bool(const std::vector<Json>&)>& condition) const {
    return eventually([&] { return condition(providerLog(name)); });
}

Configuration NetdTest::save(const Configuration& c) {
    auto r = await<Result<Configuration>>([&](auto done) { client().saveConfiguration(c, done); });
    if (!r.ok()) throw std::runtime_error("save failed: " + r.error().localizedDescription);
    return r.value();
}

std::optional<Error> NetdTest::start(const std::string& id, std::optional<Dictionary> options) {
    return await<std::optional<Error>>([&](auto done) { client().startTunnel(id, options, done); });
}

std::optional<Error> NetdTest::stop(const std::string& id) {
    return await<std::optional<Error>>([&](auto done) { client().stopTunnel(id, done); });
}

Result<std::optional<Bytes>> NetdTest::message(const std::string& id, const Json& command) {
    std::string text = command.dump();
    return await<Result<std::optional<Bytes>>>(
        [&](auto done) { client().sendProviderMessage(id, Bytes(text.begin(), text.end()), done); });
}

std::optional<Error> NetdTest::lastError(const std::string& id) {
    auto r =
        await<Result<std::optional<Error>>>([&](auto done) { client().fetchLastDisconnectError(id, done); });
    if (!r.ok()) throw std::runtime_error("lastDisconnectError failed");
    return r.value();
}

bool NetdTest::waitForStatus(const std::string& id, Status status) {
    return eventually([&] { return client().status(id) == status; });
}

std::vector<Status> NetdTest::statusHistory(const std::string& id) {
    std::lock_guard lock(historyLock_);
    return history_[id];
}

}  // namespace tulvo::netext::testing
