#pragma once
// A stand-in for the engine's exported functions, and a virtual-time harness for sessions.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TulvoTunnel/Engine.hpp"
#include "TulvoTunnel/SessionEnvironment.hpp"
#include "TulvoTunnel/TunnelSession.hpp"
#include "platform/log/Logger.hpp"

namespace tulvo::testing {

// What the fake engine answers and what it was asked. One per test, installed process-wide.
struct FakeEngine {
    std::mutex mutex;
    std::vector<std::string> startConfigs;
    std::vector<std::string> reconfigureConfigs;
    int starts = 0, stops = 0, rebinds = 0, suspends = 0, resumes = 0, statsReads = 0;
    std::string startError;  // non-empty: the start fails with it
    bool startFailsWithoutText = false;
    std::int32_t reconfigureResult = 0;
    std::optional<std::string> reconfigureText;
    std::optional<std::string> stats;  // none: NULL statistics
    std::int32_t rebindResult = 0, suspendResult = 0, resumeResult = 0;
    const char* version = "9.9.9-test";
    // When set, reconfigure blocks until released.
    bool blockReconfigure = false;
    bool reconfigureEntered = false;
    std::condition_variable cv;

    void release() {
        std::lock_guard g(mutex);
        blockReconfigure = false;
        cv.notify_all();
    }

    static FakeEngine*& instance();
    static EngineInterface interface();
};

// Installs a fresh fake engine for the lifetime of the object and restores the real one after.
struct FakeEngineScope {
    FakeEngineScope();
    ~FakeEngineScope();
    FakeEngine engine;
};

// Catches every log record.
class CapturingSink : public platform::LogSink {
  public:
    void write(const platform::LogRecord& r) noexcept override {
        std::lock_guard g(mutex);
        lines.push_back(std::string(r.category) + "|" + std::string(platform::logLevelName(r.level)) + "|" +
                        std::string(r.message));
    }
    bool contains(const std::string& fragment) const {
        std::lock_guard g(mutex);
        for (const auto& l : lines) {
            if (l.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    int count(const std::string& fragment) const {
        std::lock_guard g(mutex);
        int n = 0;
        for (const auto& l : lines) n += l.find(fragment) != std::string::npos;
        return n;
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

// Tests log nowhere unless they capture; set once for the test program.
class QuietSink : public platform::LogSink {
  public:
    void write(const platform::LogRecord&) noexcept override {}
};
std::shared_ptr<platform::LogSink> quietSink();

struct LogCapture {
    LogCapture() : sink(std::make_shared<CapturingSink>()) { platform::setLogSink(sink); }
    ~LogCapture() { platform::setLogSink(quietSink()); }
    std::shared_ptr<CapturingSink> sink;
};

// Resolution answers scripted by the test; records every call.
struct ScriptedResolver {
    struct Call {
        std::vector<std::string> names;
        double timeout;
        Resolutions earlier;
        std::optional<std::string> interface;
    };
    std::vector<Call> calls;
    Resolutions answers;  // every name in here resolves to its entry
};

// A single-threaded io_context on virtual time, with a fake engine whose queue runs on it.
class VirtualWorld {
  public:
    VirtualWorld();
    ~VirtualWorld();

    // Runs the coroutine to its end (time advances only when the test moves it) and returns its result.
    template <typename T>
    T run(asio::awaitable<T> work) {
        std::optional<T> result;
        std::exception_ptr error;
        bool done = false;
        auto wrapped = [](asio::awaitable<T> w) -> asio::awaitable<std::optional<T>> {
            co_return co_await std::move(w);
        };
        asio::co_spawn(io, wrapped(std::move(work)), [&](std::exception_ptr e, std::optional<T> value) {
            error = e;
            if (!e) result = std::move(value);
            done = true;
        });
        settleUntil(done);
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
    void run(asio::awaitable<void> work);
    // Starts the coroutine without waiting for it.
    void spawn(asio::awaitable<void> work) { asio::co_spawn(io, std::move(work), asio::detached); }

    void settle() { clock->settle(); }
    void advance(Duration d) { clock->advance(d); }
    void advanceSeconds(double s) {
        advance(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)));
    }

    SessionEnvironment environment();
    std::shared_ptr<TunnelSession> makeSession();

    // Runs f on the session's strand and returns its value.
    template <typename F>
    auto on(const std::shared_ptr<TunnelSession>& s, F f) {
        using R = std::invoke_result_t<F, TunnelSession&>;
        if constexpr (std::is_void_v<R>) {
            run(s->onActor([f](TunnelSession& x) -> asio::awaitable<void> {
                f(x);
                co_return;
            }));
        } else {
            return run(s->onActor([f](TunnelSession& x) -> asio::awaitable<R> { co_return f(x); }));
        }
    }

    asio::io_context io;
    std::shared_ptr<async::ManualClock> clock;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<PathStream> paths;  // the stream of the last session made
    ScriptedResolver resolver;
    std::map<std::string, std::uint32_t> interfaceIndexes{{"eth0", 2}, {"wlan0", 3}, {"eth1", 4}};
    FakeEngineScope fake;
    // Every session made here, stopped when the world ends so no task is left waiting.
    std::vector<std::shared_ptr<TunnelSession>> sessions;

  private:
    void settleUntil(const bool& done);
};

// A provider stand-in that records what the session asks of it.
struct RecordingProvider : TunnelProviderControl {
    asio::awaitable<std::optional<std::string>> setTunnelNetworkSettings(TunnelNetworkSettings s) override {
        settings.push_back(std::move(s));
        co_return rejectWith;
    }
    void setReasserting(bool r) override { reassertingCalls.push_back(r); }
    void cancelTunnelWithError(const ProviderError& e) override { cancels.push_back(e); }

    std::vector<TunnelNetworkSettings> settings;
    std::optional<std::string> rejectWith;
    std::vector<bool> reassertingCalls;
    std::vector<ProviderError> cancels;
};

// Kinds and texts of the recorded events.
std::vector<std::string> eventTexts(const EventLog& log);
std::vector<std::string> eventTexts(const EventLog& log, TunnelEvent::Kind kind);

// Two fixed keys for configurations and statistics.
extern const char* const privateKeyA;
extern const char* const publicKeyB;
extern const char* const publicKeyC;

// A statistics document with the given peers (JSON objects of the engine's form).
std::string statsJSON(const std::vector<std::string>& peers, bool transportUp = true, bool tunClosed = false);
std::string peerJSON(const char* publicKey, bool hasSession, bool pending, std::optional<std::uint64_t> age,
                     std::optional<std::string> endpoint = std::nullopt);

// Messages as the app sends them, and replies as the provider writes them.
std::string encodeRequestForTest(const std::string& kind);  // "status", "events", "reconnect"
std::string encodeStoreRequestForTest(const std::string& tunnelID, std::optional<std::string> wgQuick);
std::string encodeResponseForTest(const ProviderResponse& response);

// An engine configuration from its JSON document.
EngineConfig decodeEngineConfigForTest(const std::string& json);

}  // namespace tulvo::testing
