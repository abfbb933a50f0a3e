#include "NetdHarness.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

namespace tulvo::netext::testing {

namespace {
std::atomic<int> counter{0};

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

std::string shell(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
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

void NetdTest::SetUp() {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TUN devices)";
    std::string tag = std::to_string(getpid()) + "x" + std::to_string(counter++);
    ns_ = "tnetd" + tag;
    peerNs_ = "tnetp" + tag;
    link_ = "tv" + tag;
    if (link_.size() > 15) link_ = link_.substr(link_.size() - 15);
    int status = 0;
    shell("ip netns add " + ns_ + " && ip -n " + ns_ + " link set lo up", &status);
    ASSERT_EQ(status, 0) << "cannot create a network namespace";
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
    if (!ns_.empty()) shell("ip netns del " + ns_ + " 2>/dev/null");
    if (!peerNs_.empty()) shell("ip netns del " + peerNs_ + " 2>/dev/null");
    // The daemon and the providers it ran write to this log; a sanitizer report there is a fault.
  std::string log = dir_.empty() ? "" : shell("cat " + dir_ + "/netd.log");
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    if (log.find(report) != std::string::npos) ADD_FAILURE() << "sanitizer report in the daemon's log";
  if (HasFailure() && !dir_.empty())
        std::fprintf(stderr, "--- tulvo-netd log ---\n%s\n", shell("cat " + dir_ + "/netd.log").c_str());
    if (!dir_.empty()) shell("rm -rf " + dir_);
}

void NetdTest::startDaemon(std::vector<std::string> extra) {
    std::vector<std::string> args{"ip",
                                  "netns",
                                  "exec",
                                  ns_,
                                  netdPath(),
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
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string logFile = dir_ + "/netd.log";
    daemon_ = fork();
    if (daemon_ == 0) {
        int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(log, 2);
        dup2(log, 1);
        execvp("ip", argv.data());
        _exit(127);
    }
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(eventually([&] { return canConnect(socketPath()); })) << shell("cat " + logFile);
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
    if (daemon_ <= 0) return;
    int status = 0;
    if (waitpid(daemon_, &status, WNOHANG) == daemon_) {
        // It ended by itself: that is a fault unless the test killed it.
        ADD_FAILURE() << "tulvo-netd ended early: " << (WIFSIGNALED(status) ? "signal " : "status ")
                      << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        daemon_ = -1;
        return;
    }
    kill(daemon_, signal);
    bool ended =
        eventually([&] { return waitpid(daemon_, &status, WNOHANG) == daemon_; }, std::chrono::seconds(10));
    if (!ended) {
        kill(daemon_, SIGKILL);
        waitpid(daemon_, &status, 0);
    }
    daemon_ = -1;
}

void NetdTest::addPhysicalNetwork(bool withDefaultRoute) {
    int status = 0;
    shell("ip netns add " + peerNs_ + " && ip -n " + ns_ + " link add " + link_ +
              " type veth peer name peer0 netns " + peerNs_ + " && ip -n " + ns_ +
              " addr add 10.77.0.2/24 dev " + link_ + " && ip -n " + ns_ + " link set " + link_ +
              " up && ip -n " + peerNs_ + " addr add 10.77.0.1/24 dev peer0 && ip -n " + peerNs_ +
              " link set peer0 up",
          &status);
    ASSERT_EQ(status, 0);
    if (withDefaultRoute) {
        shell("ip -n " + ns_ + " route add default via 10.77.0.1", &status);
        ASSERT_EQ(status, 0);
    }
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
    c.protocolConfiguration = TunnelProviderProtocol{"org.tulvo.Tulvo.tunnel", "WireGuard", pc};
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
