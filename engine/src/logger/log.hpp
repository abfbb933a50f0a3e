// The engine's structured log events and the bridge that hands them to the host's callback as lines.
//
// Every component logs events (a level, a target naming the component, a message and named fields). The
// bridge filters them by the host's maximum level, turns each into one line, folds repeats of a line within
// 30 seconds into one summary and calls the registered callback with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "engine/text.hpp"

namespace tulvo::engine {

// The facade's levels, numbered trace 0 to error 4; the callback level is 4 minus this number.
enum class LogLevel : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

constexpr int32_t callback_level(LogLevel level) {
    return 4 - static_cast<int32_t>(level);
}

inline constexpr std::string_view kTargetEngine = "tulvo_engine::engine";
inline constexpr std::string_view kTargetFfi = "tulvo_engine::ffi";
inline constexpr std::string_view kTargetUdp = "tulvo_engine::udp";
inline constexpr std::string_view kTargetUtun = "tulvo_engine::utun";

// One named field. A field named "message" is the event's message; text values are written unchanged, other
// values in their plain form (numbers in decimal, booleans as true or false).
struct LogField {
    std::string name;
    std::string value;
};

template <typename T>
LogField log_field(std::string_view name, const T& value) {
    return LogField{std::string(name), to_text(value)};
}

// Whether an event of this level would reach the callback (one atomic load and a comparison).
bool log_enabled(LogLevel level);

// Handles one event whose fields are given in recorded order (the "message" field among them, if any).
void on_log_event(LogLevel level, std::string_view target, std::span<const LogField> fields);

// Convenience: an event with a message followed by further fields.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// Passes one finished line to the callback when one is registered and the level is at most the maximum level.
void deliver_log_line(int32_t level, std::string line);

// Delivers the summaries of lines whose 30-second window has run out and forgets those lines.
void flush_repeated_log_lines();

// Stores the callback and the maximum level (tulvo_set_logger) and installs the bridge once.
using LogCallback = void (*)(void* context, int32_t level, const char* line);
void set_log_sink(LogCallback callback, void* context, int32_t max_level);

// The one-time installation shared by tulvo_set_logger and tulvo_start.
void install_log_bridge();

// The uptime clock the bridge reads; tests put in a virtual one. Pass an empty function to restore the real
// one.
using UptimeSource = std::function<std::chrono::nanoseconds()>;
void set_log_clock(UptimeSource source);

// The real uptime clock (CLOCK_MONOTONIC: it does not advance while the system is suspended).
std::chrono::nanoseconds uptime_now();

// Forgets every folded line (tests only: the table otherwise lives as long as the process).
void reset_repeat_table_for_testing();

}  // namespace tulvo::engine

#define TULVO_LOG(level, target, ...)                               \
    do {                                                            \
        if (::tulvo::engine::log_enabled(level)) {                  \
            ::tulvo::engine::log_event(level, target, __VA_ARGS__); \
        }                                                           \
    } while (0)
