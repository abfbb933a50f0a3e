// The engine's stop: every wait bounded; a device still held by a running operation is suspended instead.
#include "engine/async_util.hpp"
#include "engine/instance.hpp"
#include "logger/log.hpp"

namespace tulvo::engine {

using namespace std::chrono_literals;

namespace {

// Clears away whatever else may hold the shared state, then waits to become its last owner. Only
// then is the device stopped for good.
asio::awaitable<void> shutdown_device(std::vector<async::Task<OperationOutcome>> background,
                                      async::Task<void> supervisor, std::shared_ptr<EngineShared> shared) {
    std::shared_ptr<async::Clock> clock = shared->clock;
    // The supervisor goes first, and is awaited, so that it cannot start new work during the steps
    // below. How it ended does not matter, so its exception is dropped.
    supervisor.abort();
    try {
        co_await supervisor.join();
    } catch (...) {
    }
    // Only asked to end here; the polling loop below gives them time to let go of the shared
    // state.
    for (auto& t : background) t.abort();
    background.clear();

    auto guard = co_await with_timeout(*clock, 5s, shared->operation_lock.lock());
    if (guard) {
        // Moved out of the state so that each task can be awaited without the list changing
        // underneath. If the lock is not free within 5 s, these tasks are left alone.
        auto tasks = std::move(shared->state.handshake_tasks);
        shared->state.handshake_tasks.clear();
        for (auto& t : tasks) t.abort();
        for (auto& t : tasks) {
            try {
                co_await t.join();
            } catch (...) {
            }
        }
        // Released before the loop, which may destroy the shared state that contains the lock.
        guard.reset();
    }

    const Instant deadline = clock->now() + 5s;
    for (;;) {
        // A count of 1 means that only this coroutine is left, so no one can take a new reference.
        if (shared.use_count() == 1) {
            std::shared_ptr<wireguard::Device> device = std::move(shared->device);
            shared.reset();  // the configuration's keys are wiped here
            if (device && !co_await with_timeout(*clock, 5s, device->stop())) {
                TULVO_LOG(LogLevel::warn, kTargetEngine, "timed out stopping the WireGuard device");
            }
            co_return;
        }
        // Another owner may still use the device, so it is only silenced; it is freed with the
        // last reference.
        if (clock->now() >= deadline) {
            TULVO_LOG(LogLevel::warn, kTargetEngine, "an operation is still running; suspending instead");
            if (!co_await with_timeout(*clock, 5s, shared->device->suspend())) {
                TULVO_LOG(LogLevel::warn, kTargetEngine, "timed out suspending the WireGuard device");
            }
            co_return;
        }
        co_await clock->sleepFor(5ms);
    }
}

}  // namespace

void stop_engine(EngineInstance& instance) {
    if (on_engine_thread()) engine_panic("cannot stop an engine on an engine runtime thread");
    std::optional<EngineRunning> running;
    {
        std::lock_guard lock(instance.state);
        if (!instance.running) return;
        // Emptying the instance under the lock makes a second stop return at once and later
        // operations report a stopped engine. The long wait then happens without the lock.
        running.swap(instance.running);
    }
    EngineRunning& r = *running;
    auto executor = r.runtime->executor();
    auto task = async::spawn(executor, shutdown_device(std::move(r.background_operations),
                                                       std::move(r.supervisor), std::move(r.shared)));
    task.wait();
    // Comes after the wait because the shutdown task itself runs on this runtime.
    r.runtime->shutdown(3s);
    TULVO_LOG(LogLevel::info, kTargetEngine, "WireGuard device stopped");
}

EngineInstance::~EngineInstance() {
    // A destructor that lets an exception out would end the process.
    try {
        stop_engine(*this);
    } catch (...) {
    }
}

}  // namespace tulvo::engine
