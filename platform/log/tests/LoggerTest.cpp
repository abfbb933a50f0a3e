/*
 * Checks the logger from format string to written line. The fixture installs a capturing sink for
 * the whole process, so each log call can be compared with the record it produced: its masked or
 * formatted message, level, names and call site. Two further groups call the format check and the
 * formatter directly, which lets them pass formats that a Logger call would not compile. The last
 * test sends records through a pipe and inspects the exact bytes that the stream sink writes.
 */
#include "platform/log/Logger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace tulvo::platform {
namespace {

// Owns its strings, so a record can be examined after write() has returned.
struct Captured {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
    unsigned line;
};

class CaptureSink : public LogSink {
  public:
    // Being noexcept, a failed allocation here ends the test program rather than reaching the
    // logger.
    void write(const LogRecord& r) noexcept override {
        std::lock_guard lock(mutex);
        records.push_back({r.level, std::string(r.subsystem), std::string(r.category), std::string(r.message),
                           r.location.line});
    }
    std::mutex mutex;
    std::vector<Captured> records;
};

// The sink is process-wide state: SetUp points it at this fixture's sink, and TearDown puts the
// default back so that later tests don't write here.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override { setLogSink(sink); }
    void TearDown() override { setLogSink(nullptr); }
    // The newest message. An empty list is reported as a failure and gives an empty string,
    // because back() on an empty vector is undefined.
    std::string last() {
        EXPECT_FALSE(sink->records.empty());
        return sink->records.empty() ? std::string() : sink->records.back().message;
    }
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    Logger log{"org.tulvo.Tulvo", "provider"};
};

TEST_F(LoggerTest, MasksPrivateValuesAndKeepsPublicOnes) {
    const std::string host = "vpn.example.net";
    std::string_view scope = "scoped to en0";
    // Mixes std::string, string_view and long arguments. The host is masked and the rest is marked
    // public, so only the first conversion turns into <private>.
    log.info("lookup of %{private}s (%{public}s): %{public}ld address(es), %{public}ld discarded", host,
             scope, 2L, 0L);
    EXPECT_EQ(last(), "lookup of <private> (scoped to en0): 2 address(es), 0 discarded");

    // Unmarked strings are private, unmarked numbers public; numbers can be made private.
    log.info("%s / %d / %{private}d / %{public}@", "secret", 42, 7, "visible");
    EXPECT_EQ(last(), "<private> / 42 / <private> / visible");

    // Text that already looks redacted gets no special treatment: the whole argument is masked.
    log.error("%{public}s: %{private}s", "warning", "peer [redacted] changed");
    EXPECT_EQ(last(), "warning: <private>");
}

TEST_F(LoggerTest, FormatsNumbersBooleansAndLiterals) {
    struct Case {
        std::string expected;
        std::string actual;
    };
    // Results are gathered here and compared in one loop at the end, so one mismatch doesn't hide
    // the others.
    std::vector<Case> cases;
    // Reads the newest record, so each run() has to follow its own log call directly.
    auto run = [&](std::string expected) { cases.push_back({std::move(expected), last()}); };
    log.info("MTU %{public}hu", std::uint16_t{1420});
    run("MTU 1420");
    log.info("%{public}lld ms", std::int64_t{-2500});
    run("-2500 ms");
    // The unsigned maxima would print as -1 if they were taken for signed values.
    log.info("%{public}u", std::numeric_limits<std::uint32_t>::max());
    run("4294967295");
    log.info("%{public}llu", std::numeric_limits<std::uint64_t>::max());
    run("18446744073709551615");
    // The smallest 64-bit value has no positive counterpart, so a formatter that simply negated it
    // would overflow.
    log.info("%{public}ld", std::numeric_limits<std::int64_t>::min());
    run("-9223372036854775808");
    log.info("transport up %{bool,public}d", true);
    run("transport up true");
    // The two spellings differ in output: bool gives true or false, while BOOL gives YES for 1.
    // Integers are accepted as well as real booleans.
    log.info("%{bool}d %{BOOL}d %{bool}d", 0, 1, false);
    run("false YES false");
    log.info("100%% done, %x %X %o", 255, 255u, 8);
    run("100% done, ff FF 10");
    // Width 5 pads on the left, the minus sign pads on the right, and a leading zero pads with
    // zeros: 5 becomes 005.
    log.info("[%5d] [%-4d] [%03d]", 42, 7, 5);
    run("[   42] [7   ] [005]");
    log.info("%.2f s", 1.5);
    run("1.50 s");
    // Precision and width come after the braces. Precision 3 cuts abcdef to abc; width 6 puts four
    // spaces before ab.
    log.info("[%{public}.3s] [%{public}6s]", "abcdef", "ab");
    run("[abc] [    ab]");
    log.info("no conversions at all");
    run("no conversions at all");
    // A null C string is rendered as text instead of being read.
    const char* none = nullptr;
    log.info("%{public}s", none);
    run("(null)");
    log.info("%{public}s", "Grüße 🌍");
    run("Grüße 🌍");
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST_F(LoggerTest, RecordCarriesLevelSubsystemCategoryAndCallSite) {
    Logger events("org.tulvo.Tulvo", "events");
    struct Case {
        LogLevel level;
        // A plain function pointer is enough, since the lambdas below capture nothing.
        void (*call)(const Logger&);
    };
    const Case cases[] = {
        {LogLevel::debug, [](const Logger& l) { l.debug("d"); }},
        {LogLevel::info, [](const Logger& l) { l.info("i"); }},
        {LogLevel::notice, [](const Logger& l) { l.notice("n"); }},
        {LogLevel::error, [](const Logger& l) { l.error("e"); }},
        {LogLevel::fault, [](const Logger& l) { l.fault("f"); }},
    };
    for (const auto& c : cases) c.call(events);
    // Fatal on purpose: the loop below indexes records by the position of each case.
    ASSERT_EQ(sink->records.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(sink->records[i].level, cases[i].level);
        EXPECT_EQ(sink->records[i].subsystem, "org.tulvo.Tulvo");
        EXPECT_EQ(sink->records[i].category, "events");
        EXPECT_GT(sink->records[i].line, 0u);
    }
    // Must stay on the line directly above the call, or the expected number no longer matches.
    unsigned expectedLine = __LINE__ + 1;
    events.log(LogLevel::notice, "here");
    EXPECT_EQ(sink->records.back().line, expectedLine);
}

TEST(LogFormatCheck, AcceptsValidFormatsAndRejectsMistakes) {
    using detail::ArgKind;
    // Short names for the table: each row pairs a format with the argument kinds it is given and
    // the verdict expected.
    constexpr ArgKind S = ArgKind::string, I = ArgKind::integer, B = ArgKind::boolean, F = ArgKind::floating;
    struct Case {
        const char* format;
        std::vector<ArgKind> kinds;
        bool valid;
    };
    const Case cases[] = {
        {"plain", {}, true},
        {"%{public}s: %{private}s", {S, S}, true},
        {"%{public}ld and %{public}hu and %{public}lld", {I, I, I}, true},
        {"transport up %{bool,public}d", {B}, true},
        {"%{ public , bool }d", {I}, true},
        {"100%%", {}, true},
        {"%.2f", {F}, true},
        {"%s", {}, false},                   // too few arguments
        {"%s", {S, S}, false},               // too many
        {"%{pubilc}s", {S}, false},          // misspelt modifier
        {"%{public,private}s", {S}, false},  // contradictory
        {"%{public}s", {I}, false},          // a number for a string
        {"%{public}d", {S}, false},          // a string for a number
        {"%{public", {S}, false},            // unterminated modifier
        {"%", {}, false},                    // dangling percent
        {"%*d", {I, I}, false},              // star width is not supported
        {"%{bool}f", {F}, false},
        {"%p", {I}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::checkLogFormat(c.format, c.kinds), c.valid) << c.format;
    }
}

TEST(LogFormatRuntime, MalformedFormatIsCopiedAndMissingArgumentsRenderNothing) {
    // The compile-time check keeps these out of Logger calls; the formatter still copes.
    detail::LogArg one = detail::makeLogArg(5);
    // One bad conversion makes the formatter return the whole format unchanged, and the argument
    // goes unused.
    EXPECT_EQ(detail::formatLogMessage("a %{bogus}d b %", std::span(&one, 1)), "a %{bogus}d b %");
    // The first conversion takes the only argument; the second renders as nothing, but the space
    // between them stays.
    EXPECT_EQ(detail::formatLogMessage("%d %d", std::span(&one, 1)), "5 ");
}

TEST(StreamLogSink, WritesOneEscapedLinePerRecord) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        StreamLogSink sink(fds[1]);
        LogRecord r;
        r.level = LogLevel::error;
        r.subsystem = "org.tulvo.Tulvo";
        r.category = "resolver";
        // A raw newline could pass for a second record and the escape byte could steer a terminal.
        // Both must come out as visible escapes, while the tab is kept as it is.
        r.message = "first\nforged line\r\x1b[31m\tend";
        r.time = std::chrono::system_clock::now();
        sink.write(r);
        // The record is reused, so subsystem, category and time carry over to the second line.
        r.level = LogLevel::debug;
        r.message = "second";
        sink.write(r);
    }
    ::close(fds[1]);
    // The write end is closed by now, so read() returns 0 after the last byte instead of blocking.
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);

    // "YYYY-MM-DD HH:MM:SS.uuuuuu+zzzz" then the level, the process, subsystem:category and the text.
    auto stampOk = [](std::string_view line) {
        // In this pattern d stands for a digit and + for either sign of the zone offset; other
        // characters must match exactly. Its 31 characters are the offset at which the text is
        // compared below.
        const std::string_view shape = "dddd-dd-dd dd:dd:dd.dddddd+dddd";
        if (line.size() < shape.size()) return false;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            char c = line[i];
            bool ok = shape[i] == 'd'   ? (c >= '0' && c <= '9')
                      : shape[i] == '+' ? (c == '+' || c == '-')
                                        : c == shape[i];
            if (!ok) return false;
        }
        return true;
    };
    const std::string process =
        std::string(program_invocation_short_name) + "[" + std::to_string(::getpid()) + "]";
    // The newline inside the first message is escaped, so the first raw one ends the first record.
    std::size_t split = out.find('\n');
    ASSERT_NE(split, std::string::npos) << out;
    std::string first = out.substr(0, split), second = out.substr(split + 1);
    EXPECT_TRUE(stampOk(first)) << first;
    EXPECT_EQ(first.substr(31),
              " error " + process + " org.tulvo.Tulvo:resolver: first\\nforged line\\r\\x1b[31m\tend")
        << first;
    EXPECT_TRUE(stampOk(second)) << second;
    // Clamped because substr throws when the start lies past the end, as it would for a line too
    // short to hold a stamp.
    EXPECT_EQ(second.substr(std::min<std::size_t>(31, second.size())),
              " debug " + process + " org.tulvo.Tulvo:resolver: second\n");
    // Exactly one newline per record shows that none leaked from the message text.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

}  // namespace
}  // namespace tulvo::platform
