// The record behind one engine handle, and the engine's start and stop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "platform/async/runtime.hpp"

namespace tulvo::engine {

struct EngineRunning {
    std::unique_ptr<async::Runtime> runtime;
    // Operations whose entry point stopped waiting for them; they may still be running.
    std::vector<async::Task<OperationOutcome>> background_operations;
    std::shared_ptr<EngineShared> shared;
    async::Task<void> supervisor;
    std::chrono::nanoseconds operation_timeout{std::chrono::seconds(15)};
};

class EngineInstance {
  public:
    EngineInstance() = default;
    EngineInstance(const EngineInstance&) = delete;
    EngineInstance& operator=(const EngineInstance&) = delete;
    // Releasing the last reference stops the engine first.
    ~EngineInstance();

    // engine_lock: held by every entry point for its whole run; guards `running`.
    std::mutex state;
    std::optional<EngineRunning> running;  // empty once stopped
};

// What tests may put in place of the real pieces; the C interface uses the defaults.
struct EngineOptions {
    std::shared_ptr<async::Clock> clock;  // the system clock when null
    // Wraps the engine's UDP transport factory (for example to make binds fail on demand).
    std::function<std::shared_ptr<wireguard::UdpTransportFactory>(
        std::shared_ptr<wireguard::UdpTransportFactory>)>
        wrap_udp;
    std::chrono::nanoseconds operation_timeout{std::chrono::seconds(15)};
};

struct StartResult {
    std::shared_ptr<EngineInstance> instance;
    std::string error;  // set when instance is null
};

// The start sequence: a running engine whose peers have been asked for a first handshake, or a failure text.
StartResult start_engine(std::string_view config_text, int tun_fd, const EngineOptions& options = {});

// Stops the engine (bounded waits); does nothing on a stopped one. Must not run on an engine thread.
void stop_engine(EngineInstance& instance);

// Waits for an operation task: its outcome, the panic text when it failed or was cancelled, or, when the time
// ran out, nothing (the task then goes on).
enum class WaitEnd { completed, panicked, timedOut };
WaitEnd wait_for_operation(const async::Task<OperationOutcome>& task, std::chrono::nanoseconds timeout,
                           OperationOutcome& outcome);

inline constexpr std::string_view kPanicText = "internal error (panic) in the engine";
inline constexpr std::string_view kTimeoutText =
    "timed out waiting for the WireGuard device; the operation is still being carried out";

}  // namespace tulvo::engine
