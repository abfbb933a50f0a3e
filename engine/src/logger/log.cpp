/*
 * Turns events into single lines, folds repeats and hands the result to the host's callback. An
 * event passes the level filter, is joined into a line and, if it is info or more severe, goes
 * through the repeat table. Held-back repeats surface as a summary, either when the line next
 * occurs after its window or when flush_repeated_log_lines runs, so that function has to be called
 * regularly. Sink, clock and table each have their own lock, and none of them is held while the
 * callback runs.
 */
#include "logger/log.hpp"

#include <sodium.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "logger/wg_bridge.hpp"

namespace tulvo::engine {
namespace {

// Bounds the table when many distinct lines arrive: with 256 lines tracked, a new one is delivered
// but not remembered, so its repeats are not folded until a flush frees room.
constexpr size_t kRepeatTableCapacity = 256;
constexpr std::chrono::seconds kRepeatWindow{30};

struct Sink {
    std::shared_mutex lock;
    LogCallback callback = nullptr;
    void* context = nullptr;
};

Sink& sink() {
    static Sink s;
    return s;
}

// At -1 nothing passes, since the most severe callback level is 0. Being atomic, it lets events be
// filtered without the sink's lock.
std::atomic<int32_t> g_max_level{-1};

struct ClockSlot {
    std::mutex lock;
    UptimeSource source;
};

ClockSlot& clock_slot() {
    static ClockSlot c;
    return c;
}
// Spares log_now the clock mutex while no replacement clock is set.
std::atomic<bool> g_clock_overridden{false};

std::chrono::nanoseconds log_now() {
    if (g_clock_overridden.load(std::memory_order_acquire)) {
        std::lock_guard guard(clock_slot().lock);
        // Tested again under the lock, because the source may have been cleared after the flag was
        // read.
        if (clock_slot().source) return clock_slot().source();
    }
    return uptime_now();
}

// Keyed with per-process random bytes so that line texts (which may carry peer-chosen values) cannot be
// picked to collide.
struct KeyedHash {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> key;
    KeyedHash() {
        // sodium_init returns 1 when the library is already initialised, so only a negative result
        // is a failure.
        if (sodium_init() < 0) std::abort();
        randombytes_buf(key.data(), key.size());
    }
    size_t operator()(const std::string& s) const {
        unsigned char out[crypto_shorthash_BYTES];
        crypto_shorthash(out, reinterpret_cast<const unsigned char*>(s.data()), s.size(), key.data());
        size_t v;
        std::memcpy(&v, out, sizeof v);
        return v;
    }
};

struct RepeatEntry {
    std::chrono::nanoseconds window_start;  // when the line was last delivered, opening its window
    uint64_t count = 0;                     // occurrences held back since then
    int32_t level = 0;                      // callback level of the latest occurrence
};

struct RepeatTable {
    std::mutex lock;
    std::unordered_map<std::string, RepeatEntry, KeyedHash> entries;
};

RepeatTable& repeat_table() {
    static RepeatTable t;
    return t;
}

std::string summary_line(const std::string& line, uint64_t count) {
    // The 30 is written out here and has to change together with kRepeatWindow.
    return format_text("{} (repeated {} more times in {} s)", line, count, 30);
}

// The WireGuard implementation logs an error for every packet to a peer without an endpoint; the host sees it
// as a warning with a plainer text.
bool rewrite_no_endpoint(std::string& line, int32_t& level) {
    static const std::string no_endpoint = std::string(kWireGuardDeviceTarget) + ": No endpoint";
    // Needs an exact match at error level, so it has to run before the event's other fields are
    // appended to the line.
    if (level != 0 || line != no_endpoint) return false;
    line = std::string(kWireGuardDeviceTarget) + ": dropping packets for a peer that has no endpoint";
    level = 1;
    return true;
}

}  // namespace

std::chrono::nanoseconds uptime_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void set_log_clock(UptimeSource source) {
    std::lock_guard guard(clock_slot().lock);
    // The flag is taken from source before the move below, after which source can no longer be
    // tested.
    g_clock_overridden.store(static_cast<bool>(source), std::memory_order_release);
    clock_slot().source = std::move(source);
}

bool log_enabled(LogLevel level) {
    return callback_level(level) <= g_max_level.load(std::memory_order_relaxed);
}

void on_log_event(LogLevel level, std::string_view target, std::span<const LogField> fields) {
    if (!log_enabled(level)) return;
    std::string line;
    std::string rest;
    line.reserve(target.size() + 64);
    line.append(target).append(": ");
    // The message goes first wherever it stands among the fields: target "t" with peer=3 and then
    // message "lost" gives "t: lost peer=3".
    for (const LogField& f : fields) {
        if (f.name == "message") {
            line += f.value;
        } else {
            rest.append(" ").append(f.name).append("=").append(f.value);
        }
    }
    int32_t cb_level = callback_level(level);
    rewrite_no_endpoint(line, cb_level);
    line += rest;

    if (cb_level > 2) {  // debug and trace lines are never folded
        deliver_log_line(cb_level, std::move(line));
        return;
    }
    const auto now = log_now();
    std::optional<std::string> summary;
    {
        RepeatTable& table = repeat_table();
        std::lock_guard guard(table.lock);
        // The whole line is the key, fields included, so the same message with another field value
        // has its own window.
        auto it = table.entries.find(line);
        if (it != table.entries.end()) {
            RepeatEntry& e = it->second;
            // The time was read before the lock, so another thread may have opened a window
            // slightly later than it; that counts as inside the window. Without a flush in
            // between, a line delivered at 0 s and held back at 5 s and 12 s sends "(repeated 2
            // more times in 30 s)" at 31 s, then itself, and opens a new window.
            if (now < e.window_start || now - e.window_start < kRepeatWindow) {
                ++e.count;
                return;
            }
            if (e.count > 0) summary = summary_line(line, e.count);
            e.window_start = now;
            e.count = 0;
            e.level = cb_level;
        } else if (table.entries.size() < kRepeatTableCapacity) {
            table.entries.emplace(line, RepeatEntry{now, 0, cb_level});
        }
    }
    // Sent after the table lock is released, since a callback that logs would otherwise try to
    // take the same mutex again.
    if (summary) deliver_log_line(cb_level, std::move(*summary));
    deliver_log_line(cb_level, std::move(line));
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
    if (!log_enabled(level)) return;
    std::vector<LogField> all;
    all.reserve(fields.size() + 1);
    all.push_back(LogField{"message", std::string(message)});
    all.insert(all.end(), fields.begin(), fields.end());
    on_log_event(level, target, all);
}

void deliver_log_line(int32_t level, std::string line) {
    // Copied out under the shared lock so that the callback runs without it and may itself call
    // set_log_sink.
    LogCallback callback;
    void* context;
    {
        std::shared_lock guard(sink().lock);
        callback = sink().callback;
        context = sink().context;
    }
    // Panic lines come here without an earlier filter, and a rewritten line has moved from level 0
    // to 1, so with a maximum of 0 it is dropped here.
    if (callback == nullptr || level > g_max_level.load(std::memory_order_relaxed)) return;
    // The callback gets a C string, which an embedded NUL would cut short.
    for (char& c : line) {
        if (c == '\0') c = ' ';
    }
    callback(context, level, line.c_str());
}

void flush_repeated_log_lines() {
    const auto now = log_now();
    std::vector<std::pair<int32_t, std::string>> summaries;
    {
        RepeatTable& table = repeat_table();
        std::lock_guard guard(table.lock);
        for (auto it = table.entries.begin(); it != table.entries.end();) {
            const RepeatEntry& e = it->second;
            // Expired lines are erased even without repeats, which frees their slots; the next
            // occurrence is delivered as a new line.
            if (now >= e.window_start && now - e.window_start >= kRepeatWindow) {
                if (e.count > 0) summaries.emplace_back(e.level, summary_line(it->first, e.count));
                it = table.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [level, text] : summaries) deliver_log_line(level, std::move(text));
}

void set_log_sink(LogCallback callback, void* context, int32_t max_level) {
    // Ends up between -1 and 4: a null callback gives -1 whatever was asked for, and 9 becomes 4.
    int32_t level = max_level;
    if (callback == nullptr) {
        context = nullptr;
        level = -1;
    } else if (level < 0) {
        level = -1;
    } else if (level > 4) {
        level = 4;
    }
    {
        std::unique_lock guard(sink().lock);
        sink().callback = callback;
        sink().context = context;
    }
    g_max_level.store(level, std::memory_order_relaxed);
    install_log_bridge();
    // Event sites consult the level at every event, so the new level applies at once.
}

void install_log_bridge() {
    static std::once_flag once;
    std::call_once(once, [] { install_wireguard_log_bridge(); });
}

void reset_repeat_table_for_testing() {
    std::lock_guard guard(repeat_table().lock);
    repeat_table().entries.clear();
}

}  // namespace tulvo::engine
