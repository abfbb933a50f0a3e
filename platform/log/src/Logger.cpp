/*
 * Turns a format and its packed arguments into masked text and hands it to the process-wide sink.
 * Logger::send() formats first, so a sink sees only the masked message, then takes the current
 * sink from logSink(), which creates a JournalLogSink when none is set. That sink passes the
 * record to its fallback when the journal doesn't take it; by default this is a StreamLogSink,
 * which writes one escaped line. The sink slot is shared by all threads and guarded by sinkMutex,
 * which is released before the write. Exceptions raised while formatting or building output are
 * swallowed, so a message may be lost but the caller goes on.
 */
#include "platform/log/Logger.hpp"

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "TulvoKit/encoding/Hex.hpp"

namespace tulvo::platform {

namespace {

constexpr std::string_view kPrivate = "<private>";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Keeps the order of the levels, with fault mapped to LOG_CRIT, one step more severe than error.
int journalPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::notice:
            return LOG_NOTICE;
        case LogLevel::error:
            return LOG_ERR;
        case LogLevel::fault:
            return LOG_CRIT;
    }
    // Reached only by a value outside the enumeration; logLevelName() falls back to "notice" in
    // the same way.
    return LOG_NOTICE;
}

// Builds a printf specification for one number: '%', flags, width, precision, length, conversion.
std::string numberSpec(const detail::Conversion& c, const char* length, char conv) {
    // A width or precision of -1 means that the format gave none. Flags "-", width 8, precision 3,
    // length "ll" and 'd' give "%-8.3lld".
    std::string spec = "%";
    spec += c.flags;
    if (c.width >= 0) spec += std::to_string(c.width);
    if (c.precision >= 0) spec += "." + std::to_string(c.precision);
    spec += length;
    spec += conv;
    return spec;
}

// The type T must be the one that `spec` names, since snprintf can't check a specification built
// at run time.
template <class T>
void appendPrintf(std::string& out, const std::string& spec, T value) {
    char buffer[128];
    int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
    if (n < 0) return;
    // snprintf returns the full length without the NUL, so 127 characters still fit in the buffer
    // and 128 don't.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    // Long results are formatted again at their exact size: "%f" of 1e300 needs 308 characters, so
    // 309 bytes with the NUL, which resize() then cuts off.
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    big.resize(static_cast<std::size_t>(n));
    out += big;
}

// Fills with spaces up to the width, on the right with the '-' flag, otherwise on the left. The
// width counts bytes, not characters, and never shortens the text.
void pad(std::string& out, std::string_view text, const detail::Conversion& c) {
    std::size_t width = c.width > 0 ? static_cast<std::size_t>(c.width) : 0;
    bool left = std::strchr(c.flags, '-') != nullptr;
    if (!left && text.size() < width) out.append(width - text.size(), ' ');
    out += text;
    if (left && text.size() < width) out.append(width - text.size(), ' ');
}

void appendValue(std::string& out, const detail::Conversion& c, const detail::LogArg& a) {
    using detail::ArgKind;
    // An explicit modifier wins; without one, strings are hidden and numbers and booleans shown.
    bool isPrivate = c.isPrivate || (!c.isPublic && a.kind == ArgKind::string);
    if (isPrivate) {
        // Masking comes before the precision is looked at, so "%.3s" of a private string still
        // prints the whole "<private>".
        pad(out, kPrivate, c);
        return;
    }
    if (a.kind == ArgKind::string) {
        std::string_view s = a.s;
        // The precision is a maximum, as in printf: "%.3s" of "abcdef" gives "abc". A shorter
        // string is left alone.
        if (c.precision >= 0 && static_cast<std::size_t>(c.precision) < s.size())
            s = s.substr(0, c.precision);
        pad(out, s, c);
        return;
    }
    // A bool prints as a word even with %d; only %c lets it through to the character case below.
    // Integers get here through {bool} or {BOOL}, and any value other than 0 counts as true.
    if (c.boolWords || c.boolCaps || (a.kind == ArgKind::boolean && c.conv != 'c')) {
        bool truth = a.kind == ArgKind::floating ? a.d != 0 : a.u != 0;
        std::string_view word = c.boolCaps ? (truth ? "YES" : "NO") : (truth ? "true" : "false");
        pad(out, word, c);
        return;
    }
    switch (c.conv) {
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            // The conversion needs a double, so integers are converted first. Unsigned values go
            // through `u`, because those from 2^63 up would turn negative through `i`.
            double v = a.kind == ArgKind::floating
                           ? a.d
                           : (a.isUnsigned ? static_cast<double>(a.u) : static_cast<double>(a.i));
            appendPrintf(out, numberSpec(c, "", c.conv), v);
            return;
        }
        case 'c': {
            unsigned char ch = static_cast<unsigned char>(a.u);
            // The explicit length of 1 keeps a zero byte in the output.
            pad(out, std::string_view(reinterpret_cast<const char*>(&ch), 1), c);
            return;
        }
        case 'd':
        case 'i':
            // The compile-time check refuses a floating-point argument for %d, so this serves only
            // direct callers of formatLogMessage().
            if (a.kind == ArgKind::floating) {
                appendPrintf(out, numberSpec(c, "", 'g'), a.d);
            } else if (a.isUnsigned) {
                // Printing with 'u' keeps large unsigned values positive: the highest 64-bit value
                // gives 18446744073709551615, not -1.
                appendPrintf(out, numberSpec(c, "ll", 'u'), static_cast<unsigned long long>(a.u));
            } else {
                appendPrintf(out, numberSpec(c, "ll", 'd'), static_cast<long long>(a.i));
            }
            return;
        default:  // u o x X: the bits of the value as given
            if (a.kind == ArgKind::floating) {
                appendPrintf(out, numberSpec(c, "", 'g'), a.d);
            } else {
                appendPrintf(out, numberSpec(c, "ll", c.conv), static_cast<unsigned long long>(a.u));
            }
            return;
    }
}

std::mutex sinkMutex;
// Call with sinkMutex held. The slot is created on first use, so logging also works while other
// static objects are still being constructed.
std::shared_ptr<LogSink>& sinkSlot() {
    static std::shared_ptr<LogSink> sink;
    return sink;
}

void appendEscaped(std::string& out, std::string_view text) {
    for (char ch : text) {
        unsigned char u = static_cast<unsigned char>(ch);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
        if (u >= 0x20 && u != 0x7f) {
            out += ch;
        } else if (ch == '\t') {
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += hexDigit(u >> 4);
            out += hexDigit(u);
        }
    }
}

// write() may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; any other error drops the rest, as there is nowhere left to report
// it.
void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

const char* programName() {
    const char* name = program_invocation_short_name;
    return name && *name ? name : "tulvo";
}

}  // namespace

// The views cover string literals, so they stay valid and end in a NUL, which
// StreamLogSink::write() needs when it passes data() to "%s".
std::string_view logLevelName(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::notice:
            return "notice";
        case LogLevel::error:
            return "error";
        case LogLevel::fault:
            return "fault";
    }
    return "notice";
}

namespace detail {

void logFormatDoesNotMatchItsArguments() {}

std::string formatLogMessage(std::string_view fmt, std::span<const LogArg> args) {
    std::string out;
    // Only an estimate to save reallocations; the string grows when values are longer.
    out.reserve(fmt.size() + 16 * args.size());
    std::size_t arg = 0;
    std::size_t pos = 0;
    while (pos < fmt.size()) {
        std::size_t percent = fmt.find('%', pos);
        if (percent == std::string_view::npos) {
            out += fmt.substr(pos);
            break;
        }
        out += fmt.substr(pos, percent - pos);
        pos = percent;
        if (pos + 1 < fmt.size() && fmt[pos + 1] == '%') {
            out += '%';
            pos += 2;
            continue;
        }
        Conversion c;
        std::size_t next = pos;
        // Only the '%' is copied here and the rest follows as plain text, so "%y" comes out as
        // "%y" and a final '%' is kept. No argument is used up.
        if (!parseConversion(fmt, next, c)) {
            out += '%';
            ++pos;
            continue;
        }
        if (arg < args.size()) appendValue(out, c, args[arg]);
        // Counts even when the argument is missing, so every conversion after the last argument
        // renders as nothing, without padding.
        ++arg;
        pos = next;
    }
    return out;
}

}  // namespace detail

// The descriptor is borrowed: the sink never closes it.
StreamLogSink::StreamLogSink(int fd) noexcept : fd_(fd) {}

void StreamLogSink::write(const LogRecord& record) noexcept {
    try {
        using namespace std::chrono;
        auto since = record.time.time_since_epoch();
        std::time_t seconds = static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since).count());
        auto micros = duration_cast<microseconds>(since).count() % 1000000;
        if (micros < 0) micros += 1000000;
        std::tm tm{};
        localtime_r(&seconds, &tm);
        char stamp[64];
        std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        char zone[16];
        std::strftime(zone, sizeof zone, "%z", &tm);
        char head[160];
        // `n` bounds the stamp, so a failed strftime(), which returns 0, prints as nothing. A very
        // long program name is cut to fit the buffer.
        std::snprintf(head, sizeof head, "%.*s.%06" PRId64 "%s %s %s[%ld] ", static_cast<int>(n), stamp,
                      static_cast<std::int64_t>(micros), zone, logLevelName(record.level).data(),
                      programName(), static_cast<long>(::getpid()));
        std::string line = head;
        // Subsystem and category are escaped like the message, so a line break in them can't split
        // the record either.
        appendEscaped(line, record.subsystem);
        line += ':';
        appendEscaped(line, record.category);
        line += ": ";
        appendEscaped(line, record.message);
        line += '\n';
        // One mutex for all StreamLogSink objects, so lines from different threads don't mix even
        // when two sinks share a descriptor. The line is built before locking to keep the wait
        // short.
        static std::mutex writeMutex;
        std::lock_guard lock(writeMutex);
        writeAll(fd_, line.data(), line.size());
    } catch (...) {
    }
}

JournalLogSink::JournalLogSink(std::shared_ptr<LogSink> fallback) : fallback_(std::move(fallback)) {}

void JournalLogSink::write(const LogRecord& record) noexcept {
    try {
        std::string fields[9];
        fields[0] = "MESSAGE=";
        // Not escaped, unlike on the stream: each field is sent with its length, so line breaks
        // stay part of the message.
        fields[0] += record.message;
        fields[1] = "PRIORITY=" + std::to_string(journalPriority(record.level));
        fields[2] = "SUBSYSTEM=";
        fields[2] += record.subsystem;
        fields[3] = "CATEGORY=";
        fields[3] += record.category;
        fields[4] = std::string("SYSLOG_IDENTIFIER=") + programName();
        std::size_t count = 5;
        if (record.location.line != 0) {
            fields[count++] = std::string("CODE_FILE=") + record.location.file;
            fields[count++] = "CODE_LINE=" + std::to_string(record.location.line);
            fields[count++] = std::string("CODE_FUNC=") + record.location.function;
        }
        iovec iov[9];
        // The entries point into `fields`, which must not change or go away before the send.
        for (std::size_t i = 0; i < count; ++i) {
            iov[i].iov_base = fields[i].data();
            iov[i].iov_len = fields[i].size();
        }
        // sd_journal_sendv() reports success when the journal's socket does not exist at all,
        // so look for the socket first.
        struct stat st;
        if (::stat(kJournalSocket, &st) == 0 && S_ISSOCK(st.st_mode) &&
            sd_journal_sendv(iov, static_cast<int>(count)) >= 0)
            return;
    } catch (...) {
    }
    // Also reached when building the fields threw. Without a fallback the record is dropped.
    if (fallback_) fallback_->write(record);
}

void setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex);
    // A null sink leaves the slot empty, and the next logSink() fills it with the default.
    sinkSlot() = std::move(sink);
}

std::shared_ptr<LogSink> logSink() {
    std::lock_guard lock(sinkMutex);
    auto& slot = sinkSlot();
    if (!slot) slot = std::make_shared<JournalLogSink>();
    // Returns a shared copy, so a sink replaced by another thread lives on until the writes
    // already using it are done.
    return slot;
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::send(LogLevel level, std::string_view format, std::span<const detail::LogArg> args,
                  const LogSite& location) const noexcept {
    try {
        std::string message = detail::formatLogMessage(format, args);
        LogRecord record;
        record.level = level;
        record.subsystem = subsystem_;
        record.category = category_;
        // The record only views `message` and the logger's own strings, so a sink that keeps
        // records beyond write() must copy the text.
        record.message = message;
        record.time = std::chrono::system_clock::now();
        record.location = location;
        logSink()->write(record);
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace tulvo::platform
