// The engine's exported C functions: the handle registry and the frame every waiting entry point shares.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "engine/async_util.hpp"
#include "engine/instance.hpp"
#include "engine/text.hpp"
#include "engine/tulvo_engine.h"
#include "ffi/c_string.hpp"
#include "ffi/registry.hpp"
#include "logger/log.hpp"
#include "logger/panic.hpp"
#include "wireguard/device.hpp"

namespace tulvo::engine {
namespace {

// Owns the engines by handle value; the lock guards the map only, not the engines in it. Shared
// ownership lets an entry point finish with an engine that tulvo_stop has just taken out.
struct Registry {
    std::mutex lock;
    std::unordered_map<uint64_t, std::shared_ptr<EngineInstance>> engines;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Handles are counted, not addresses: 0x1000, 0x1010, 0x1020 and so on. A stopped engine's handle
// is therefore simply not found, and nothing is read through it.
std::atomic<uint64_t> g_next_handle{0x1000};

uint64_t handle_value(tulvo_handle h) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h));
}

// Returns its own reference, so the engine stays alive after the registry lock is released.
std::shared_ptr<EngineInstance> lookup_engine(uint64_t handle) {
    if (handle == 0) return nullptr;
    std::lock_guard guard(registry().lock);
    auto it = registry().engines.find(handle);
    return it == registry().engines.end() ? nullptr : it->second;
}

// The checks of a configuration text argument; empty when it may be read.
std::string check_config_argument(const char* config_json) {
    if (config_json == nullptr) return "config_json is NULL";
    // Checked before parsing; the view ends at the first NUL, as the text carries no length.
    if (!valid_utf8(std::string_view(config_json))) return "config_json is not valid UTF-8";
    return {};
}

// incomplete covers two cases: the wait ran out while the operation goes on, or the operation
// finished with a note about something still being retried.
enum class EntryKind { success, incomplete, failure };
struct EntryResult {
    EntryKind kind = EntryKind::success;
    std::string text;
};

using OperationFactory = std::function<asio::awaitable<OperationOutcome>(std::shared_ptr<EngineShared>)>;

// The frame: lookup, entry-specific preparation, engine_lock, the operation as a task, the bounded wait.
// `prepare` returns the operation (or fails with a text); it runs before the lock.
EntryResult run_engine_operation(tulvo_handle handle,
                                 const std::function<OperationFactory(std::string& error)>& prepare) {
    // No exception may cross into the C caller, so whatever is thrown inside ends as a failure
    // with the panic text.
    try {
        // Blocking here would stall the runtime this thread belongs to (and deadlock when the engine's own
        // entry point is waiting): refused before anything is taken.
        if (on_engine_thread()) engine_panic("an entry point may not block on an engine runtime thread");
        std::shared_ptr<EngineInstance> instance = lookup_engine(handle_value(handle));
        if (!instance) return {EntryKind::failure, "engine handle is NULL or has been stopped"};
        std::string error;
        // Parsing happens here without the engine's lock, so a bad configuration is refused
        // without waiting for another caller's operation.
        OperationFactory operation = prepare(error);
        if (!operation) return {EntryKind::failure, error};

        // Held through the whole wait, so entry points on one engine run one after another, and
        // tulvo_stop waits for the current one.
        std::lock_guard lock(instance->state);
        // The engine can be stopped between the lookup and taking the lock.
        if (!instance->running) return {EntryKind::failure, "engine has stopped"};
        EngineRunning& running = *instance->running;
        auto task = spawn_engine_task(running.runtime->executor(), operation(running.shared));
        OperationOutcome outcome;
        const WaitEnd end = wait_for_operation(task, running.operation_timeout, outcome);
        // Earlier timed-out operations that have ended since are dropped here, so the list does
        // not grow with each timeout.
        std::erase_if(running.background_operations, [](const auto& t) { return t.finished(); });
        switch (end) {
            case WaitEnd::timedOut:
                // The operation is not cancelled and may still take effect later. Keeping the task
                // lets the stop abort it.
                running.background_operations.push_back(task);
                return {EntryKind::incomplete, std::string(kTimeoutText)};
            case WaitEnd::panicked:
                return {EntryKind::failure, std::string(kPanicText)};
            case WaitEnd::completed:
                break;
        }
        switch (outcome.kind) {
            case OperationOutcome::Kind::done:
                return {EntryKind::success, std::move(outcome.text)};
            case OperationOutcome::Kind::note:
                return {EntryKind::incomplete, std::move(outcome.text)};
            case OperationOutcome::Kind::failed:
                return {EntryKind::failure, std::move(outcome.text)};
        }
        // Reached only if the kind holds none of the three values above.
        return {EntryKind::failure, std::string(kPanicText)};
    } catch (...) {
        engine_panic_hook(std::current_exception(), std::source_location::current());
        return {EntryKind::failure, std::string(kPanicText)};
    }
}

void log_failure(const std::string& text) {
    TULVO_LOG(LogLevel::error, kTargetFfi, text);
}

// Entry points with a plain success/failure result; an incomplete result counts as a failure.
int32_t run_simple(tulvo_handle handle,
                   asio::awaitable<OperationOutcome> (*operation)(std::shared_ptr<EngineShared>)) {
    EntryResult r =
        run_engine_operation(handle, [operation](std::string&) { return OperationFactory(operation); });
    // Both a note and a timeout end as -1 here, so a negative result does not prove that the
    // operation had no effect.
    if (r.kind == EntryKind::success) return 0;
    log_failure(r.text);
    return -1;
}

std::string version_text() {
    return std::string("tulvo-engine 0.1.0 (") + wireguard::implementationVersion() + ")";
}

}  // namespace

tulvo_handle register_engine(std::shared_ptr<EngineInstance> instance) {
    const uint64_t handle = g_next_handle.fetch_add(16);
    // Declared outside the locked scope so that an instance displaced from the slot is destroyed
    // after the registry lock is released; its destructor stops an engine and may wait for
    // seconds.
    std::shared_ptr<EngineInstance> replaced;
    {
        std::lock_guard guard(registry().lock);
        auto& slot = registry().engines[handle];
        replaced = std::move(slot);
        slot = std::move(instance);
    }
    return reinterpret_cast<tulvo_handle>(static_cast<uintptr_t>(handle));
}

}  // namespace tulvo::engine

using namespace tulvo::engine;

// Returns a handle, or NULL with the reason in error_out if the host passed one. That text belongs
// to the host, which releases it with tulvo_string_free.
extern "C" tulvo_handle tulvo_start(const char* config_json, int32_t tun_fd, char** error_out) {
    if (error_out != nullptr) *error_out = nullptr;
    std::string failure(kPanicText);
    try {
        install_log_bridge();
        if (on_engine_thread()) engine_panic("an entry point may not block on an engine runtime thread");
        // An empty text means that the argument passed, so the same variable carries the result of
        // the check and later the start error.
        failure = check_config_argument(config_json);
        if (failure.empty()) {
            StartResult r = start_engine(config_json, tun_fd);
            if (r.instance) return register_engine(std::move(r.instance));
            failure = std::move(r.error);
        }
    } catch (...) {
        engine_panic_hook(std::current_exception(), std::source_location::current());
        failure = std::string(kPanicText);
    }
    // Logging and copying the text can fail too, for instance when memory runs out; the host then
    // gets NULL with no text.
    try {
        TULVO_LOG(LogLevel::error, kTargetFfi, format_text("tulvo_start failed: {}", failure));
        if (error_out != nullptr) *error_out = to_c_string(failure);
    } catch (...) {
    }
    return nullptr;
}

// An unknown or already stopped handle is ignored. Of two simultaneous calls, only the one that
// removes the entry stops the engine.
extern "C" void tulvo_stop(tulvo_handle handle) {
    try {
        if (on_engine_thread()) engine_panic("an entry point may not block on an engine runtime thread");
        std::shared_ptr<EngineInstance> instance;
        {
            std::lock_guard guard(registry().lock);
            auto it = registry().engines.find(handle_value(handle));
            if (it == registry().engines.end()) return;
            // Taken out under the lock but stopped after it, so that a slow stop does not hold up
            // calls on other engines.
            instance = std::move(it->second);
            registry().engines.erase(it);
        }
        stop_engine(*instance);
    } catch (...) {
    }
}

// Returns 0 when applied, 1 when the result is incomplete and -1 on failure. For 1 and -1 the text
// goes to error_out, but only -1 is logged as an error.
extern "C" int32_t tulvo_reconfigure(tulvo_handle handle, const char* config_json, char** error_out) {
    if (error_out != nullptr) *error_out = nullptr;
    EntryResult r = run_engine_operation(handle, [config_json](std::string& error) -> OperationFactory {
        error = check_config_argument(config_json);
        // An empty function is how the preparation signals failure, so the error text must be set
        // before it is returned.
        if (!error.empty()) return nullptr;
        ConfigReadResult parsed = parse_config_json(config_json);
        if (!parsed.settings) {
            error = std::move(parsed.error);
            return nullptr;
        }
        // Copies of the std::function share this one object instead of duplicating the keys, and
        // the lambda can still move the settings out. The operation may therefore be called only
        // once.
        auto settings = std::make_shared<EngineSettings>(std::move(*parsed.settings));
        // Not a coroutine itself: it passes everything by value into apply_config, so the task
        // does not depend on this function object after a timeout.
        return [settings](std::shared_ptr<EngineShared> shared) {
            return apply_config(std::move(shared), std::move(*settings));
        };
    });
    int32_t rc = 0;
    if (r.kind == EntryKind::incomplete) {
        rc = 1;
    } else if (r.kind == EntryKind::failure) {
        rc = -1;
        log_failure(r.text);
    }
    if (rc != 0 && error_out != nullptr) {
        // If the copy cannot be allocated, error_out stays NULL and the return code still tells
        // the result.
        try {
            *error_out = to_c_string(r.text);
        } catch (...) {
        }
    }
    return rc;
}

extern "C" int32_t tulvo_rebind(tulvo_handle handle) {
    return run_simple(handle, &rebind_task);
}
extern "C" int32_t tulvo_suspend(tulvo_handle handle) {
    return run_simple(handle, &suspend_operation);
}
extern "C" int32_t tulvo_resume(tulvo_handle handle) {
    return run_simple(handle, &resume_operation);
}

// Returns NULL for a timeout as well as for a failure, without logging either. A returned text
// must be released with tulvo_string_free.
extern "C" char* tulvo_stats_json(tulvo_handle handle) {
    EntryResult r =
        run_engine_operation(handle, [](std::string&) { return OperationFactory(&stats_snapshot_json); });
    if (r.kind != EntryKind::success) return nullptr;
    try {
        return to_c_string(r.text);
    } catch (...) {
        return nullptr;
    }
}

extern "C" void tulvo_set_logger(tulvo_log_callback callback, void* context, int32_t max_level) {
    try {
        set_log_sink(callback, context, max_level);
    } catch (...) {
    }
}

// The text is built on the first call and kept by the library, so the host must not free it.
extern "C" const char* tulvo_version(void) {
    static const std::string text = version_text();
    return text.c_str();
}
