// A handler of the tests' own and a running server around it.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "ControlMessagesForTests.hpp"
#include "ControlTestSupport.hpp"
#include "TulvoControl/ControlSocketServer.hpp"
#include "TulvoControl/ControlTransport.hpp"

namespace tulvo::testing {

// Answers "ok" with a text naming the request, at once or when released. It can also
// drop a reply unanswered, or throw.
class TestHandler : public ControlHandling {
  public:
    enum class Mode { answer, hold, drop, fail };

    void handle(ControlRequest request, std::function<void(ControlResponse)> reply) override {
        std::unique_lock lock(mutex_);
        ++received_;
        requests_.push_back(request);
        changed_.notify_all();
        switch (mode_) {
            case Mode::answer:
                lock.unlock();
                reply(answerFor(request));
                return;
            case Mode::hold:
                held_.push_back({std::move(request), std::move(reply)});
                return;
            case Mode::drop:
                return;
            case Mode::fail:
                throw std::runtime_error("handler failed");
        }
    }

    static ControlResponse answerFor(const ControlRequest& request) {
        return okResponse("did " + describe(request));
    }

    void setMode(Mode mode) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
    }
    int received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::vector<ControlRequest> requests() {
        std::lock_guard lock(mutex_);
        return {requests_.begin(), requests_.end()};
    }
    int heldCount() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(held_.size());
    }
    // Answers the oldest held request with response (default: its usual answer).
    // Returns the request it answered.
    std::optional<ControlRequest> releaseOne(std::optional<ControlResponse> response = std::nullopt) {
        std::unique_lock lock(mutex_);
        if (held_.empty()) return std::nullopt;
        auto entry = std::move(held_.front());
        held_.pop_front();
        lock.unlock();
        entry.reply(response ? *response : answerFor(entry.request));
        return entry.request;
    }
    void releaseAll() {
        while (heldCount() > 0) releaseOne();
    }

  private:
    struct Held {
        ControlRequest request;
        std::function<void(ControlResponse)> reply;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    Mode mode_ = Mode::answer;
    int received_ = 0;
    std::deque<ControlRequest> requests_;
    std::deque<Held> held_;
};

struct ServerSettings {
    std::size_t maxRequestBytes = ControlLimits::maxRequestBytes;
    double ioTimeout = 20;
    double idleTimeout = 20;
    std::optional<uid_t> allowedUID;
    int maxConnections = 32;

    ServerSettings& requestLimit(std::size_t v) { return maxRequestBytes = v, *this; }
    ServerSettings& io(double v) { return ioTimeout = v, *this; }
    ServerSettings& idle(double v) { return idleTimeout = v, *this; }
    ServerSettings& uid(uid_t v) { return allowedUID = v, *this; }
    ServerSettings& connections(int v) { return maxConnections = v, *this; }
};

class ServerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        handler->releaseAll();
        std::weak_ptr<ControlSocketServer> weak = server;
        server.reset();
        // Connection flows hold the server until they have closed their descriptors.
        EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    }

    std::shared_ptr<ControlSocketServer> makeServer(const ServerSettings& s = {}) {
        return ControlSocketServer::create(path, s.maxRequestBytes, s.ioTimeout, s.idleTimeout,
                                           s.allowedUID.value_or(::geteuid()), s.maxConnections, handler);
    }
    void startServer(const ServerSettings& s = {}) {
        server = makeServer(s);
        server->start();
    }

    TempDir home{"srv"};
    const std::string directory = home / "control";
    const std::string path = directory + "/control.sock";
    std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
    std::shared_ptr<ControlSocketServer> server;
};

// One exchange of raw bytes: the answer line, or absent when the server closed the
// connection without one.
inline std::optional<std::string> rawExchange(const std::string& path, const std::string& bytes,
                                              bool halfClose = true) {
    Fd fd(connectControlSocket(path, 20));
    try {
        writeAll(bytes, fd.get(), controlDeadline(20), "sending the request");
    } catch (const ControlTransportError&) {
        // The server may have answered already; read what it sent.
    }
    if (halfClose) ::shutdown(fd.get(), SHUT_WR);
    try {
        return readControlLine(fd.get(), ControlLimits::maxResponseBytes, controlDeadline(30), "waiting");
    } catch (const ControlTransportError& e) {
        EXPECT_EQ(e, ControlTransportError::connectionClosed());
        return std::nullopt;
    }
}

// The line a response is written as, without its newline.
inline std::string lineOf(const ControlResponse& response) {
    std::string line = encodeControlLine(response);
    line.pop_back();
    return line;
}

}  // namespace tulvo::testing
