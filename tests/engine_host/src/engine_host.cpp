/*
 * Runs the engine host as a child process and turns its line protocol into blocking calls. A
 * reader thread cuts the child's output into lines and sorts them: those starting with "log " go
 * to logs_, the rest to replies_. Both are guarded by mutex_ and announced through cv_. The public
 * calls go through command(), which writes one line and waits for the reply with the matching
 * prefix. When the output ends, closed_ releases the waiters.
 */
#include "tests/engine_host/engine_host.hpp"

#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/poll.hpp"

namespace tulvo::testsupport {

EngineHost::EngineHost(const NetNamespace& ns, const std::string& tunName, int logLevel) {
    std::vector<std::string> argv = ns.execPrefix();
    argv.insert(argv.end(),
                {TULVO_ENGINE_HOST_PATH, "--tun", tunName, "--log-level", std::to_string(logLevel)});
    ChildOptions options;
    options.pipes = true;
    host_ = ChildProcess(argv, options);
    reader_ = std::thread([this] { readLoop(); });
    // The empty line sends nothing: this only waits for the "tun <name> <descriptor>" line the
    // host prints unasked once its device is open.
    const std::string tun = command("", "tun ", std::chrono::seconds(20));
    if (tun.empty()) {
        // A throwing constructor skips the destructor, and destroying a joinable std::thread
        // terminates the test program, so the child and the reader are ended here.
        shutDown();
        throw std::runtime_error("tulvo-engine-host did not create its TUN device");
    }
    tun_ = tun.substr(0, tun.find(' '));
}

EngineHost::~EngineHost() {
    shutDown();
}

void EngineHost::shutDown() {
    const std::string quit = "quit\n";
    if (::write(host_.toChild(), quit.data(), quit.size()) < 0) {
    }
    // End of input ends the host's command loop too, even if "quit" could not be written.
    host_.closeInput();
    if (!pollUntil(std::chrono::seconds(10), [&] { return !host_.running(); })) host_.stop();
    // Joined last: the reader leaves its loop only when the child's output ends or fails.
    if (reader_.joinable()) reader_.join();
}

void EngineHost::readLoop() {
    // Keeps the unfinished tail between reads: after "rc reb" and then "ind 0\n", one whole line
    // is queued.
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(host_.fromChild(), buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::lock_guard lock(mutex_);
            if (line.rfind("log ", 0) == 0) {
                logs_.push_back(line.substr(4));
            } else {
                replies_.push_back(std::move(line));
            }
            cv_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

std::string EngineHost::command(const std::string& line, const std::string& replyPrefix,
                                std::chrono::milliseconds timeout) {
    if (!line.empty()) {
        const std::string text = line + "\n";
        if (::write(host_.toChild(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {};
    }
    std::unique_lock lock(mutex_);
    std::string reply;
    // The queue is searched before closed_ is looked at, so a reply that came just before the
    // output ended still counts. An "err " line answers whichever command is waiting; other lines
    // stay queued.
    cv_.wait_for(lock, timeout, [&] {
        for (auto it = replies_.begin(); it != replies_.end(); ++it) {
            if (it->rfind(replyPrefix, 0) == 0 || it->rfind("err ", 0) == 0) {
                reply = *it;
                replies_.erase(it);
                return true;
            }
        }
        return closed_;
    });
    // "ok start 94" gives "94", "err start bad key" gives "\x01err start bad key", and a timeout
    // gives an empty string.
    if (reply.rfind(replyPrefix, 0) == 0) return reply.substr(replyPrefix.size());
    return reply.empty() ? std::string() : "\x01" + reply;  // an "err" reply
}

bool EngineHost::start(const std::string& configJson, std::string* error) {
    const std::string r = command("start " + configJson, "ok start ");
    if (!r.empty() && r[0] != '\x01') return true;
    if (error) *error = r.size() > 11 ? r.substr(11) : r;  // after "\x01err start "
    return false;
}

int EngineHost::reconfigure(const std::string& configJson, std::string* text) {
    const std::string r = command("reconfigure " + configJson, "rc reconfigure ");
    const size_t space = r.find(' ');
    if (text) *text = space == std::string::npos ? "" : r.substr(space + 1);
    // -99 means no usable reply. For "0 applied" the result is 0 and the text "applied".
    return r.empty() || r[0] == '\x01' ? -99 : std::stoi(r.substr(0, space));
}

int EngineHost::rebind() {
    const std::string r = command("rebind", "rc rebind ");
    return r.empty() || r[0] == '\x01' ? -99 : std::stoi(r);
}
int EngineHost::suspend() {
    const std::string r = command("suspend", "rc suspend ");
    return r.empty() || r[0] == '\x01' ? -99 : std::stoi(r);
}
int EngineHost::resume() {
    const std::string r = command("resume", "rc resume ");
    return r.empty() || r[0] == '\x01' ? -99 : std::stoi(r);
}

std::optional<std::string> EngineHost::stats() {
    const std::string r = command("stats", "stats ");
    if (r.empty() || r == "null" || r[0] == '\x01') return std::nullopt;
    return r;
}

std::chrono::milliseconds EngineHost::stop() {
    const std::string r = command("stop", "stopped ");
    // -1 ms marks a missing reply, so callers can tell it from a fast stop.
    return std::chrono::milliseconds(r.empty() || r[0] == '\x01' ? -1 : std::stol(r));
}

void EngineHost::closeTunDescriptor() {
    command("close-tun", "ok close-tun");
}

std::string EngineHost::version() {
    return command("version", "version ");
}

std::vector<std::string> EngineHost::logLines() {
    std::lock_guard lock(mutex_);
    return logs_;
}

size_t EngineHost::countLog(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : logs_) n += l.find(text) != std::string::npos;
    return n;
}

bool EngineHost::waitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t times) {
    std::unique_lock lock(mutex_);
    // Lines already received count too. The wait also ends when the output closes, so the count is
    // taken again under the same lock to decide the result.
    return cv_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& l : logs_) n += l.find(text) != std::string::npos;
        return n >= times || closed_;
    }) && [&] {
        size_t n = 0;
        for (const auto& l : logs_) n += l.find(text) != std::string::npos;
        return n >= times;
    }();
}

}  // namespace tulvo::testsupport
