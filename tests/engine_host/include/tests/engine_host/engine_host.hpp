// Drives tulvo-engine-host (an engine on a real TUN device) in a network namespace from a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.hpp"
#include "tests/support/process.hpp"

namespace tulvo::testsupport {

class EngineHost {
  public:
    // Starts the host inside `ns` with a new TUN device `tunName` (up and addressed by the caller) and the
    // engine's log callback registered for levels up to `logLevel`.
    EngineHost(const NetNamespace& ns, const std::string& tunName, int logLevel = 3);
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;
    ~EngineHost();

    const std::string& tunName() const { return tun_; }
    // The host process (for its resident memory).
    pid_t pid() const { return host_.pid(); }

    // tulvo_start with the document; false with the engine's text in `error` on failure.
    bool start(const std::string& configJson, std::string* error = nullptr);
    // tulvo_reconfigure: its result, and its text in `text`.
    int reconfigure(const std::string& configJson, std::string* text = nullptr);
    int rebind();
    int suspend();
    int resume();
    // tulvo_stats_json, or nothing for NULL.
    std::optional<std::string> stats();
    // tulvo_stop; how long it took.
    std::chrono::milliseconds stop();
    // Closes the host's own TUN descriptor (the engine works on its duplicate).
    void closeTunDescriptor();
    std::string version();

    // The engine's log lines so far ("<level> <line>").
    std::vector<std::string> logLines();
    size_t countLog(const std::string& text);
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t times = 1);

  private:
    std::string command(const std::string& line, const std::string& replyPrefix,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void readLoop();
    // Asks the host to quit (stops it when it does not within 10 s) and waits for the reader.
    void shutDown();

    std::string tun_;
    ChildProcess host_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::string> replies_;
    std::vector<std::string> logs_;
    bool closed_ = false;
};

}  // namespace tulvo::testsupport
