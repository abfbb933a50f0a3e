// Unified logging for every Tulvo process.
//
// A Logger writes messages of one subsystem and category. Messages are printf-style
// format strings whose conversions may carry a privacy modifier:
//
//     log.info("lookup of %{private}s (%{public}s): %{public}ld address(es)", host, scope, n);
//
// Privacy: a value marked {private} is replaced by "<private>" before the message leaves the
// process. Unmarked strings are private; unmarked numbers and booleans are public. The
// modifier {bool} prints an integer as "true"/"false", {BOOL} as "YES"/"NO".
//
// The format is checked when the program is compiled: every conversion must be known, and
// the number and kinds of arguments must match the conversions.
//
// Messages go to the process-wide sink: the systemd journal (fields SUBSYSTEM and CATEGORY,
// PRIORITY from the level) or, when no journal is reachable, standard error.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tulvo::platform {

enum class LogLevel { debug, info, notice, error, fault };

// The word used for the level on standard error ("debug", "info", "notice", "error", "fault").
std::string_view logLevelName(LogLevel level) noexcept;

// Where a message is logged from.
struct LogSite {
    const char* file = "";
    unsigned line = 0;
    const char* function = "";
};

// One message as it reaches a sink. The message is already formatted and masked.
struct LogRecord {
    LogLevel level = LogLevel::info;
    std::string_view subsystem;
    std::string_view category;
    std::string_view message;
    std::chrono::system_clock::time_point time;
    LogSite location;
};

class LogSink {
  public:
    virtual ~LogSink() = default;
    // Called from any thread; must not throw.
    virtual void write(const LogRecord& record) noexcept = 0;
};

// Writes one line per record to a file descriptor (standard error by default):
//   2024-05-06 12:34:56.789012+0200 error TulvoTunnel[812] org.tulvo.Tulvo:provider: text
// Control characters in the message are escaped (\n, \r, \xHH), so one record is one line.
class StreamLogSink final : public LogSink {
  public:
    explicit StreamLogSink(int fd = 2) noexcept;
    void write(const LogRecord& record) noexcept override;

  private:
    int fd_;
};

// Sends each record to the systemd journal; when the journal cannot take it (no journal
// running, socket gone), the record goes to the fallback sink instead.
class JournalLogSink final : public LogSink {
  public:
    explicit JournalLogSink(std::shared_ptr<LogSink> fallback = std::make_shared<StreamLogSink>());
    void write(const LogRecord& record) noexcept override;

  private:
    std::shared_ptr<LogSink> fallback_;
};

// The process-wide sink. The default is a JournalLogSink falling back to standard error.
// Passing nullptr restores the default.
void setLogSink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> logSink();

namespace detail {

enum class ArgKind { string, integer, boolean, floating };

template <class T>
constexpr ArgKind argKind() {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        return ArgKind::boolean;
    } else if constexpr (std::is_integral_v<U>) {
        return ArgKind::integer;
    } else if constexpr (std::is_floating_point_v<U>) {
        return ArgKind::floating;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view> ||
                         std::is_same_v<std::decay_t<U>, const char*> ||
                         std::is_same_v<std::decay_t<U>, char*>) {
        return ArgKind::string;
    } else {
        static_assert(sizeof(T) == 0,
                      "log arguments are strings, integers, booleans or floating-point numbers");
    }
}

// One parsed conversion of a format string.
struct Conversion {
    bool isPublic = false;
    bool isPrivate = false;
    bool boolWords = false;  // {bool}
    bool boolCaps = false;   // {BOOL}
    char flags[6] = {};      // printf flags, NUL-terminated
    int width = -1;
    int precision = -1;
    char conv = 0;
};

// Parses the conversion that starts at fmt[pos] == '%' (not "%%"). On success returns true,
// fills `out` and moves `pos` past the conversion.
constexpr bool parseConversion(std::string_view fmt, std::size_t& pos, Conversion& out) {
    std::size_t i = pos + 1;
    if (i < fmt.size() && fmt[i] == '{') {
        std::size_t close = fmt.find('}', i);
        if (close == std::string_view::npos) return false;
        std::string_view mods = fmt.substr(i + 1, close - i - 1);
        while (true) {
            std::size_t comma = mods.find(',');
            std::string_view word = mods.substr(0, comma);
            while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
            while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
            if (word == "public") {
                out.isPublic = true;
            } else if (word == "private") {
                out.isPrivate = true;
            } else if (word == "bool") {
                out.boolWords = true;
            } else if (word == "BOOL") {
                out.boolCaps = true;
            } else {
                return false;
            }
            if (comma == std::string_view::npos) break;
            mods.remove_prefix(comma + 1);
        }
        if (out.isPublic && out.isPrivate) return false;
        i = close + 1;
    }
    std::size_t nflags = 0;
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos) {
        if (nflags + 1 >= sizeof(out.flags)) return false;
        out.flags[nflags++] = fmt[i++];
    }
    auto digits = [&](int& value) {
        value = 0;
        std::size_t start = i;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            if (value > 100000) return false;
            value = value * 10 + (fmt[i++] - '0');
        }
        return i > start;
    };
    if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9' && !digits(out.width)) return false;
    if (i < fmt.size() && fmt[i] == '.') {
        ++i;
        if (!digits(out.precision)) out.precision = 0;
    }
    while (i < fmt.size() && std::string_view("hlqztjL").find(fmt[i]) != std::string_view::npos) ++i;
    if (i >= fmt.size()) return false;
    char c = fmt[i];
    if (std::string_view("diuoxXcs@fFeEgGaA").find(c) == std::string_view::npos) return false;
    out.conv = c;
    pos = i + 1;
    return true;
}

constexpr bool kindFits(char conv, bool boolWords, ArgKind kind) {
    switch (conv) {
        case 's':
        case '@':
            return kind == ArgKind::string;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return !boolWords && (kind == ArgKind::floating || kind == ArgKind::integer);
        default:
            return kind == ArgKind::integer || kind == ArgKind::boolean;
    }
}

// True when `fmt` is a valid format for arguments of the given kinds, in order.
constexpr bool checkLogFormat(std::string_view fmt, std::span<const ArgKind> kinds) {
    std::size_t arg = 0;
    std::size_t pos = 0;
    while (pos < fmt.size()) {
        if (fmt[pos] != '%') {
            ++pos;
            continue;
        }
        if (pos + 1 < fmt.size() && fmt[pos + 1] == '%') {
            pos += 2;
            continue;
        }
        Conversion c;
        if (!parseConversion(fmt, pos, c)) return false;
        if (arg >= kinds.size() || !kindFits(c.conv, c.boolWords || c.boolCaps, kinds[arg])) return false;
        ++arg;
    }
    return arg == kinds.size();
}

void logFormatDoesNotMatchItsArguments();  // never defined as constexpr: calling it at compile time is the
                                           // error

// One argument, held by reference for the duration of the call.
struct LogArg {
    ArgKind kind = ArgKind::integer;
    bool isUnsigned = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string_view s;
};

template <class T>
LogArg makeLogArg(const T& value) noexcept {
    LogArg a;
    a.kind = argKind<T>();
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
        a.u = value ? 1 : 0;
        a.i = value ? 1 : 0;
    } else if constexpr (std::is_integral_v<U>) {
        if constexpr (std::is_unsigned_v<U>) {
            a.isUnsigned = true;
            a.u = value;
            a.i = static_cast<std::int64_t>(value);
        } else {
            a.i = value;
            a.u = static_cast<std::uint64_t>(value);
        }
    } else if constexpr (std::is_floating_point_v<U>) {
        a.d = static_cast<double>(value);
    } else if constexpr (std::is_same_v<std::decay_t<U>, const char*> ||
                         std::is_same_v<std::decay_t<U>, char*>) {
        const char* p = value;
        a.s = p ? std::string_view(p) : std::string_view("(null)");
    } else {
        a.s = std::string_view(value);
    }
    return a;
}

// Formats `fmt` with `args`, masking private values. Works on any input: an unknown or
// malformed conversion is copied as it stands, a missing argument renders as nothing.
std::string formatLogMessage(std::string_view fmt, std::span<const LogArg> args);

}  // namespace detail

// A format string checked against its argument types when the program is compiled; it also
// records where the message is logged from.
template <class... Args>
class LogFormat {
  public:
    template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval LogFormat(const S& text, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                        const char* function = __builtin_FUNCTION())
        : text_(text), location_{file, line, function} {
        constexpr std::array<detail::ArgKind, sizeof...(Args)> kinds{detail::argKind<Args>()...};
        if (!detail::checkLogFormat(text_, kinds)) detail::logFormatDoesNotMatchItsArguments();
    }

    std::string_view text() const noexcept { return text_; }
    const LogSite& location() const noexcept { return location_; }

  private:
    std::string_view text_;
    LogSite location_;
};

class Logger {
  public:
    Logger(std::string subsystem, std::string category);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    template <class... A>
    void log(LogLevel level, LogFormat<std::type_identity_t<A>...> format, const A&... args) const noexcept {
        const std::array<detail::LogArg, sizeof...(A)> packed{detail::makeLogArg(args)...};
        send(level, format.text(), packed, format.location());
    }
    template <class... A>
    void debug(LogFormat<std::type_identity_t<A>...> format, const A&... args) const noexcept {
        log<A...>(LogLevel::debug, format, args...);
    }
    template <class... A>
    void info(LogFormat<std::type_identity_t<A>...> format, const A&... args) const noexcept {
        log<A...>(LogLevel::info, format, args...);
    }
    template <class... A>
    void notice(LogFormat<std::type_identity_t<A>...> format, const A&... args) const noexcept {
        log<A...>(LogLevel::notice, format, args...);
    }
    template <class... A>
    void error(LogFormat<std::type_identity_t<A>...> format, const A&... args) const noexcept {
        log<A...>(LogLevel::error, format, args...);
    }
    template <class... A>
    void fault(LogFormat<std::type_identity_t<A>...> format, const A&... args) const noexcept {
        log<A...>(LogLevel::fault, format, args...);
    }

  private:
    void send(LogLevel level, std::string_view format, std::span<const detail::LogArg> args,
              const LogSite& location) const noexcept;

    std::string subsystem_;
    std::string category_;
};

}  // namespace tulvo::platform
