// Panics: an exception that escapes an engine task or an entry point. Each is reported as one error line;
// those on the engine's runtime threads are also counted, and the count makes every supervisor rebuild.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/async/notify.hpp"

namespace tulvo::engine {

// The name of every engine runtime thread.
inline constexpr std::string_view kEngineThreadName = "tulvo-engine";

// An exception that knows where it was raised.
class EnginePanic : public std::runtime_error {
  public:
    EnginePanic(const std::string& message, std::source_location where)
        : std::runtime_error(message), where_(where) {}
    const std::source_location& where() const { return where_; }

  private:
    std::source_location where_;
};

[[noreturn]] void engine_panic(const std::string& message,
                               std::source_location where = std::source_location::current());

// Whether the calling thread is one of an engine runtime's threads.
bool on_engine_thread();

// Reports one panic: the line "tulvo_engine: panic: {} at {}:{}" at level 0, and, on an engine thread, one
// more in engine_panic_count with a wake-up of every panic listener. `fallback` is used as the location when
// the exception carries none.
void engine_panic_hook(std::exception_ptr error, std::source_location fallback);

uint64_t engine_panic_count();

// Fired after each counted panic, waking every supervisor of the process.
async::Broadcast& engine_panic_signal();

}  // namespace tulvo::engine
