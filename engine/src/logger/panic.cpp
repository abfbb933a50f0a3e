/*
 * Raises exceptions that carry their source location and reports those that escape. The hook
 * counts and signals only on threads bearing the engine's name, but it passes an error line to the
 * log on any thread. The count and the signal are shared by the whole process.
 */
#include "logger/panic.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "logger/log.hpp"

namespace tulvo::engine {
namespace {

std::atomic<uint64_t> g_panic_count{0};

}  // namespace

void engine_panic(const std::string& message, std::source_location where) {
    throw EnginePanic(message, where);
}

bool on_engine_thread() {
    char name[32] = {};
    return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && kEngineThreadName == name;
}

void engine_panic_hook(std::exception_ptr error, std::source_location fallback) {
    if (on_engine_thread()) {
        // Counted before the signal fires, so a listener woken by it already reads the new total.
        g_panic_count.fetch_add(1);
        engine_panic_signal().notifyAll();
    }
    std::string message = "(no message)";
    std::source_location where = fallback;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const EnginePanic& p) {
        message = p.what();
        where = p.where();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    deliver_log_line(
        0, format_text("tulvo_engine: panic: {} at {}:{}", message, where.file_name(), where.line()));
}

uint64_t engine_panic_count() {
    return g_panic_count.load();
}

async::Broadcast& engine_panic_signal() {
    static async::Broadcast signal;
    return signal;
}

}  // namespace tulvo::engine
