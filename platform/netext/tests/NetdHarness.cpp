/*
 * Gives each test a tulvo-netd session and a client connected to it, and turns the client's
 * callback calls into plain blocking ones. SetUp makes the session before the client, and TearDown
 * drops the client before it stops the daemon and looks at its output. Status changes gather in a
 * history under a lock while the test runs. Other helpers go round that client: they speak to the
 * socket directly or run the test client program as another user.
 */
#include "NetdHarness.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace tulvo::netext::testing {

// Returns a descriptor that the caller must close, or -1 if nothing accepts the connection.
int connectRaw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    // A read gives up after 10 s, so a daemon that does not answer fails the test instead of
    // hanging it.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// One read can bring several lines or part of one, so the caller keeps the buffer and passes the
// same one each time: with "a\nb" in it, this returns "a" and leaves "b". End of stream, an error
// and the timeout all return an empty string, just as an empty line does.
std::string readLine(int fd, std::string& buffer) {
    for (;;) {
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return {};
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

// Loops because write may take only part of the data. A failed assertion leaves this function
// only; the caller goes on unless it checks for the failure.
void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

Json NetdTest::asNobody(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"setpriv",        "--reuid=65534", "--regid=65534",
                                  "--clear-groups", clientPath(),    socketPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // With exceptions off, output that is not JSON gives a discarded value instead of throwing.
    return Json::parse(run(argv), nullptr, false);
}

NetdTest::HeldConnections NetdTest::holdConnections(uid_t uid, int count) const {
    HeldConnections held;
    // The parent's death signal, which the change of user clears, set again.
    held.process = testsupport::ChildProcess({"setpriv", "--pdeathsig=keep", "--reuid=" + std::to_string(uid),
                                              "--regid=65534", "--clear-groups", clientPath(), socketPath(),
                                              "hold", std::to_string(count)});
    // The output may be caught half written, so it is parsed again until it is a whole object. A
    // process that ended early stops the wait too, leaving an answer that is not an object.
    eventually([&] {
        held.answer = Json::parse(held.process.output(), nullptr, false);
        return held.answer.is_object() || !held.process.running();
    });
    return held;
}

std::string run(const std::vector<std::string>& argv) {
    return testsupport::runCommand(argv).output;
}

std::string NetdTest::fakeLogindPath() {
    return TULVO_FAKE_LOGIND_PATH;
}

void NetdTest::SetUp() {
    // The skip returns from SetUp with no session made; TearDown still runs and must cope with
    // that.
    if (auto why = testsupport::NetdSession::unavailable()) GTEST_SKIP() << *why;
    testsupport::NetdOptions options;
    options.arguments = {"--request-timeout", "500", "--network-debounce", "100"};
    options.behaviour = {{"messages", "echo"}};
    try {
        netd_ = std::make_unique<testsupport::NetdSession>(std::move(options));
        testsupport::installProgram(TULVO_TEST_CLIENT_PATH, clientPath());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    reconnectClient();
}

void NetdTest::TearDown() {
    // The client goes first, so that it neither sees the daemon stop nor tries to reconnect.
    client_.reset();
    if (!netd_) return;
    // Stopped before the output is checked, so that reports written at exit are caught as well.
    stopDaemon();
    // The daemon and the providers it ran write here; a sanitizer report is a fault.
    if (netd_->sanitizerReported()) ADD_FAILURE() << "sanitizer report in the daemon's output";
    if (HasFailure()) std::fprintf(stderr, "--- tulvo-netd output ---\n%s\n", netd_->output().c_str());
    netd_.reset();
}

void NetdTest::startDaemon(std::vector<std::string> extra) {
    try {
        netd_->start(extra);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    reconnectClient();
}

// The old client is destroyed before the new one is made, so two never add to the history at once.
// The history itself is kept and runs on across reconnects.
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

// A daemon that was never started is fine, but one that has already ended by itself fails the
// test. The way it ended is judged only for SIGTERM, which must lead to exit code 0; with a signal
// such as SIGKILL no clean exit can be expected.
void NetdTest::stopDaemon(int signal) {
    if (!netd_->started()) return;
    if (!netd_->running()) ADD_FAILURE() << "tulvo-netd ended early";
    const int status = netd_->stop(signal);
    if (signal == SIGTERM && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        ADD_FAILURE() << "tulvo-netd did not stop cleanly on SIGTERM: "
                      << (WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                          : WIFSIGNALED(status)
                              ? "ended by signal " + std::to_string(WTERMSIG(status)) +
                                    (WTERMSIG(status) == SIGKILL ? " (still running after 10 s)" : "")
                              : "status " + std::to_string(status));
    }
}

Configuration NetdTest::makeConfiguration(const std::string& name, Dictionary extra) const {
    Configuration c;
    c.localizedDescription = name;
    c.isEnabled = true;
    std::random_device random;
    // 32 hex digits, 4 hyphens and the closing zero. The fixed 4 and A are the version and variant
    // digits of a random UUID. The last group joins two random numbers into at most 32 + 16 = 48
    // bits, which fit its 12 digits.
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "%08X-%04X-4%03X-A%03X-%012llX", random(), random() & 0xffff,
                  random() & 0xfff, random() & 0xfff,
                  (static_cast<unsigned long long>(random()) << 16) ^ random());
    Dictionary pc{{"TunnelID", std::string(uuid)}, {"TestLog", logPath(name)}};
    // Copied last, so a test can replace the TunnelID or TestLog set above.
    for (auto& [k, v] : extra) pc[k] = v;
    c.protocolConfiguration = TunnelProviderProtocol{TulvoIdentifiers::extensionBundleID, "WireGuard", pc};
    return c;
}

std::vector<Json> NetdTest::providerLog(const std::string& name) const {
    // The path comes from the name alone, so it must be the name given to makeConfiguration.
    return testsupport::NetdSession::providerLog(logPath(name));
}

bool NetdTest::waitForLog(const std::string& name,
                          const std::function<bool(const std::vector<Json>&)>& condition) const {
    // The whole log is read again at each try, so the condition sees all entries so far and not
    // just new ones.
    return eventually([&] { return condition(providerLog(name)); });
}

Configuration NetdTest::save(const Configuration& c, Where where) {
    auto r = await<Result<Configuration>>([&](auto done) { client().saveConfiguration(c, done); }, where);
    // Thrown, because a fatal gtest assertion cannot be used in a function that returns a value.
    if (!r.ok()) throw std::runtime_error("save failed: " + r.error().localizedDescription);
    return r.value();
}

std::optional<Error> NetdTest::start(const std::string& id, std::optional<Dictionary> options, Where where) {
    // An empty result means that the call succeeded.
    return await<std::optional<Error>>([&](auto done) { client().startTunnel(id, options, done); }, where);
}

std::optional<Error> NetdTest::stop(const std::string& id, Where where) {
    return await<std::optional<Error>>([&](auto done) { client().stopTunnel(id, done); }, where);
}

Result<std::optional<Bytes>> NetdTest::message(const std::string& id, const Json& command, Where where) {
    std::string text = command.dump();
    return await<Result<std::optional<Bytes>>>(
        [&](auto done) { client().sendProviderMessage(id, Bytes(text.begin(), text.end()), done); }, where);
}

std::optional<Error> NetdTest::lastError(const std::string& id, Where where) {
    auto r = await<Result<std::optional<Error>>>(
        [&](auto done) { client().fetchLastDisconnectError(id, done); }, where);
    // Two outcomes are kept apart: a fetch that fails throws, while an empty optional means that
    // it worked and there is no error to report.
    if (!r.ok()) throw std::runtime_error("lastDisconnectError failed");
    return r.value();
}

::testing::AssertionResult NetdTest::waitForStatus(const std::string& id, Status status) {
    // Kept outside the condition so that the failure message can name the last status seen.
    Status seen = Status::invalid;
    if (eventually([&] { return (seen = client().status(id)) == status; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the status of " << id << " stayed " << static_cast<int>(seen)
                                         << " for 30 s, not " << static_cast<int>(status);
}

std::vector<Status> NetdTest::statusHistory(const std::string& id) {
    std::lock_guard lock(historyLock_);
    // Copied while the lock is held, so the caller can look at it while changes still come in. An
    // unknown id gives an empty list.
    return history_[id];
}

}  // namespace tulvo::netext::testing
