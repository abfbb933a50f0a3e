/*
 * Starts tulvo-netd as a child process on a temporary folder tree and lets tests steer and observe
 * it through files. The constructor lays out the folders, the provider copy, its behaviour file
 * and the profiles before the daemon starts, then waits until the socket accepts a connection.
 * After that, tests change the provider's behaviour through one JSON file and read its calls back
 * from a log. Shutdown goes in the opposite order: daemon, namespace, folder.
 */
#include "NetdSession.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/poll.hpp"

namespace tulvo::testing {

namespace {

// A real connection proves that the daemon is listening, which the mere existence of the socket
// file would not. A Unix socket with a path is found through the file system, so the test reaches
// it from outside the daemon's network namespace.
bool canConnect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> NetdSession::unavailable() {
    return testsupport::netnsUnavailable();
}

NetdSession::NetdSession(std::vector<std::string> extraArguments,
                         std::vector<std::pair<std::string, nlohmann::json>> profiles) {
    if (auto why = unavailable()) throw std::runtime_error(*why);
    ns_.emplace("tapp");
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/tulvo-app-netd-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // mkdtemp creates the folder with mode 0700. Processes that run as another user must be able
    // to enter it too.
    chmod(dir_.c_str(), 0755);
    mkdir((dir_ + "/profiles").c_str(), 0755);
    mkdir((dir_ + "/provider").c_str(), 0755);
    const std::string provider = dir_ + "/provider/TulvoTunnel";
    std::filesystem::copy_file(TULVO_TEST_PROVIDER_PATH, provider);
    chmod(provider.c_str(), 0755);
    // An empty object, so that the behaviour file exists before the provider can first be started.
    setBehaviour(nlohmann::json::object());
    for (const auto& [name, profile] : profiles) writeProfile(name, profile);

    // The namespace's command prefix comes first, and the daemon's own command line is appended to
    // it.
    std::vector<std::string> argv = ns_->execPrefix();
    for (const std::string& a :
         {std::string(TULVO_NETD_PATH), std::string("--socket"), socketPath(), std::string("--state-dir"),
          dir_ + "/state", std::string("--profiles-dir"), dir_ + "/profiles", std::string("--provider"),
          provider, std::string("--group"), std::string("nogroup"), std::string("--no-sleep-monitor"),
          std::string("--dns"), std::string("off"), std::string("--stop-timeout"), std::string("2000")}) {
        argv.push_back(a);
    }
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    daemon_ = std::make_unique<testsupport::ChildProcess>(argv);
    // The wait also ends when the daemon exits, so that a failed start does not cost the full 15
    // seconds. That makes the poll succeed as well, hence the second look at running().
    if (!testsupport::pollUntil(std::chrono::seconds(15),
                                [&] { return canConnect(socketPath()) || !daemon_->running(); }) ||
        !daemon_->running()) {
        // The output has to be fetched before the process object goes. The destructor does not run
        // for an object whose constructor throws, so the folder is removed here.
        const std::string log = daemon_->output();
        daemon_.reset();
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("tulvo-netd did not start: " + log);
    }
}

NetdSession::~NetdSession() {
    if (daemon_) {
        // Stopping comes before reading the output, because leak reports are written when the
        // process exits.
        daemon_->stop(std::chrono::seconds(10));
        const std::string log = daemon_->output();
        for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
            if (log.find(report) != std::string::npos)
                std::fprintf(stderr, "sanitizer report from tulvo-netd:\n%s\n", log.c_str());
        }
    }
    daemon_.reset();
    ns_.reset();
    std::error_code ignored;
    // The overload with an error code does not throw, as an exception leaving a destructor would
    // end the test program.
    std::filesystem::remove_all(dir_, ignored);
}

void NetdSession::setBehaviour(const nlohmann::json& behaviour) const {
    const std::string path = dir_ + "/provider/behaviour.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the rename. The rename then swaps it in at once, and a reader sees either the old or the new
    // document, never half of one.
    std::ofstream(path + ".new") << behaviour.dump();
    std::rename((path + ".new").c_str(), path.c_str());
}

std::vector<nlohmann::json> NetdSession::providerLog() const {
    std::vector<nlohmann::json> entries;
    std::ifstream in(dir_ + "/provider/provider.log");
    std::string line;
    while (std::getline(in, line)) {
        // Parsing without exceptions lets a line that the provider is still writing be skipped
        // instead of failing the test.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<nlohmann::json> NetdSession::providerCalls(const std::string& call) const {
    std::vector<nlohmann::json> out;
    for (auto& entry : providerLog()) {
        if (entry.value("call", "") == call) out.push_back(std::move(entry));
    }
    return out;
}

void NetdSession::writeProfile(const std::string& fileName, const nlohmann::json& profile) const {
    const std::string path = dir_ + "/profiles/" + fileName;
    std::ofstream(path) << profile.dump();
    // Sets the mode explicitly, so that it does not depend on the umask of the test run.
    chmod(path.c_str(), 0644);
}

void NetdSession::approve() const {
    const auto result = testsupport::runCommand({TULVO_NETD_PATH, "approve", "--socket", socketPath()});
    if (!result.ok()) throw std::runtime_error("approve failed: " + result.output);
}

std::string NetdSession::output() const {
    return daemon_ ? daemon_->output() : std::string();
}

bool processEventsUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        // Handles events for at most about 20 ms, so that the condition and the deadline are
        // looked at again soon. The short sleep afterwards keeps an idle loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tulvo::testing
