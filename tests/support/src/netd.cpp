/*
 * Runs tulvo-netd for a test in a network namespace of its own, with its socket, state, profiles
 * and test provider in one temporary directory. The constructor fills that directory before it
 * calls start(), which passes the paths to the daemon and waits until the socket answers. A test
 * may stop the daemon and start it again in the same directory and namespace; the output of
 * daemons that have ended is gathered in earlierOutput_. The provider is steered through a JSON
 * file and its calls are read back from a log with one JSON entry per line.
 */
#include "tests/support/netd.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/poll.hpp"
#include "tests/support/unix_socket.hpp"

namespace tulvo::testsupport {

std::optional<std::string> NetdSession::unavailable() {
    return netnsUnavailable();
}

std::string NetdSession::netdPath() {
    return TULVO_NETD_PATH;
}

std::string NetdSession::testProviderPath() {
    return TULVO_TEST_PROVIDER_PATH;
}

NetdSession::NetdSession(NetdOptions options) : options_(std::move(options)) {
    if (auto why = unavailable()) throw std::runtime_error(*why);
    ns_.emplace("tnetd");
    char pattern[] = "/tmp/tulvo-netd-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);  // other users reach the socket inside
    // The mode given to mkdir is cut by the umask, while the chmod calls here set theirs exactly.
    mkdir(profilesDir().c_str(), 0755);
    mkdir((dir_ + "/provider").c_str(), 0755);
    std::filesystem::copy_file(testProviderPath(), providerPath());
    chmod(providerPath().c_str(), 0755);
    // The behaviour and the profiles are in place before the daemon comes up.
    setBehaviour(options_.behaviour);
    for (const auto& [name, profile] : options_.profiles) writeProfile(name, profile);
    // The destructor does not run when the constructor throws, so the directory is removed here;
    // the namespace is a member and cleans up after itself.
    try {
        start();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw;
    }
}

NetdSession::~NetdSession() {
    // Stopped first, so that output() also holds what the daemon wrote while ending, such as a
    // leak report.
    stop();
    if (sanitizerReported())
        std::fprintf(stderr, "sanitizer report from tulvo-netd:\n%s\n", output().c_str());
    // The link is deleted by way of the first namespace's name, so it has to go before the
    // namespaces do.
    link_.reset();
    peerNs_.reset();
    ns_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// The arguments from options_ go into every start, extraArguments into this one only, after all
// the others.
void NetdSession::start(const std::vector<std::string>& extraArguments) {
    std::vector<std::string> argv = ns_->execPrefix();
    const std::vector<std::string> own{netdPath(),      "--socket",       socketPath(),  "--state-dir",
                                       dir_ + "/state", "--profiles-dir", profilesDir(), "--provider",
                                       providerPath(),  "--group",        "nogroup",     "--dns",
                                       "off",           "--stop-timeout", "2000"};
    argv.insert(argv.end(), own.begin(), own.end());
    if (!options_.sleepMonitor) argv.push_back("--no-sleep-monitor");
    argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    // "ip netns exec" replaces itself with the command it is given, so the pid held here is the
    // daemon's own and signals reach it directly.
    daemon_ = std::make_unique<ChildProcess>(argv, options_.environment);
    // A sanitizer build on a busy machine may take a while to come up.
    const bool answered = pollUntil(std::chrono::seconds(30),
                                    [&] { return unixSocketAnswers(socketPath()) || !daemon_->running(); });
    if (!answered || !daemon_->running()) {
        // If the poll ran out, the daemon never answered; if it ended in time but the daemon is
        // gone, the daemon exited by itself.
        const std::string why = !answered ? "did not answer on " + socketPath() + " within 30 s"
                                          : "ended before it answered on " + socketPath();
        daemon_->stop();
        const std::string log = daemon_->output();
        // Kept before the reset, because destroying the ChildProcess deletes its log file.
        earlierOutput_ += log;
        daemon_.reset();
        throw std::runtime_error("tulvo-netd " + why + " (" + joinCommand(argv) + "):\n" + log);
    }
}

// Gives the raw wait status, or -1 when there is no daemon. A signal other than SIGTERM is sent
// first, and ChildProcess::stop follows it with SIGTERM and, after ten seconds, SIGKILL.
int NetdSession::stop(int signal) {
    if (!daemon_) return -1;
    if (signal != SIGTERM && daemon_->running()) kill(daemon_->pid(), signal);
    const int status = daemon_->stop(std::chrono::seconds(10));
    earlierOutput_ += daemon_->output();
    daemon_.reset();
    return status;
}

bool NetdSession::running() {
    return daemon_ && daemon_->running();
}

std::string NetdSession::ip(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{"ip", "-n", ns_->name()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runCommand(argv).output;
}

void NetdSession::addPhysicalNetwork(bool withDefaultRoute) {
    peerNs_.emplace("tnetp");
    link_ = std::make_unique<VethPair>(*ns_, "10.77.0.2/24", *peerNs_, "10.77.0.1/24");
    if (withDefaultRoute)
        runChecked({"ip", "-n", ns_->name(), "route", "add", "default", "via", "10.77.0.1"});
}

std::string NetdSession::physicalLink() const {
    return link_ ? link_->nameA() : std::string();
}

void NetdSession::setBehaviour(const nlohmann::json& behaviour) const {
    const std::string path = dir_ + "/provider/behaviour.json";
    // Written under another name and then renamed, so that a reader finds either the old file or
    // the new one, never half of one. The temporary stream closes at the end of this statement,
    // before the rename.
    std::ofstream(path + ".new") << behaviour.dump();
    std::rename((path + ".new").c_str(), path.c_str());
}

std::vector<nlohmann::json> NetdSession::providerLog(const std::string& path) {
    std::vector<nlohmann::json> entries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions marks a broken line as discarded, so a line that is only
        // partly written is skipped. A log that does not exist gives an empty list.
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<nlohmann::json> NetdSession::providerCalls(const std::string& call) const {
    std::vector<nlohmann::json> out;
    for (auto& entry : providerLog()) {
        // value() throws on an entry that is not a JSON object, so the log must hold objects only.
        // An entry without "call" counts as an empty name.
        if (entry.value("call", "") == call) out.push_back(std::move(entry));
    }
    return out;
}

void NetdSession::writeProfile(const std::string& fileName, const nlohmann::json& profile) const {
    const std::string path = profilesDir() + "/" + fileName;
    std::ofstream(path) << profile.dump();
    chmod(path.c_str(), 0644);
}

void NetdSession::approve() const {
    // Needs no namespace prefix: a Unix socket with a path is reached through the file system,
    // whichever network namespace the caller is in.
    const auto result = runCommand({netdPath(), "approve", "--socket", socketPath()});
    if (!result.ok()) throw std::runtime_error("approve failed: " + result.output);
}

std::string NetdSession::output() const {
    return earlierOutput_ + (daemon_ ? daemon_->output() : std::string());
}

bool NetdSession::sanitizerReported() const {
    // Covers every daemon of this session, since output() includes the earlier ones.
    const std::string log = output();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        if (log.find(report) != std::string::npos) return true;
    }
    return false;
}

}  // namespace tulvo::testsupport
