/*
 * Drives the engine's log functions into a recording sink and checks which lines arrive, at what
 * level, with what text, and how repeats are folded. The fixture installs the sink with its own
 * record as context and replaces the log clock with a variable, so a test crosses the 30 s window
 * by changing that variable, without sleeping. A test logs and then takes the record, which
 * empties it, so a comparison covers just the lines since the previous one. The sink, the clock
 * and the repeat table outlive a single test, so the fixture resets them before and after.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logger/log.hpp"
#include "logger/wg_bridge.hpp"

namespace tulvo::engine {
namespace {

using namespace std::chrono_literals;

struct Captured {
    std::mutex lock;
    std::vector<std::pair<int32_t, std::string>> lines;
};

// The context is the pointer given to set_log_sink. The line is copied into a string, so the
// record does not depend on the pointer after the call.
void capture(void* context, int32_t level, const char* line) {
    auto* c = static_cast<Captured*>(context);
    std::lock_guard guard(c->lock);
    c->lines.emplace_back(level, line);
}

class LogBridge : public ::testing::Test {
  protected:
    Captured captured;
    std::chrono::nanoseconds now{1000s};

    void SetUp() override {
        reset_repeat_table_for_testing();
        // The lambda reads now through this, so a change to now takes effect at the next log call;
        // TearDown must clear it before the fixture is gone.
        set_log_clock([this] { return now; });
        set_log_sink(&capture, &captured, 4);
    }
    void TearDown() override {
        set_log_sink(nullptr, nullptr, -1);
        set_log_clock(nullptr);
        reset_repeat_table_for_testing();
    }
    std::vector<std::pair<int32_t, std::string>> take() {
        std::lock_guard guard(captured.lock);
        return std::exchange(captured.lines, {});
    }
    void info(const std::string& message) { log_event(LogLevel::info, kTargetUtun, message); }
};

using Lines = std::vector<std::pair<int32_t, std::string>>;

TEST_F(LogBridge, LevelsAndRegistration) {
    struct Case {
        bool with_callback;
        int32_t max_level;
        std::vector<int32_t> delivered;
    };
    const Case cases[] = {
        {true, 2, {0, 1, 2}}, {true, 7, {0, 1, 2, 3, 4}}, {true, -3, {}}, {false, 2, {}}, {true, 0, {0}},
    };
    for (const Case& c : cases) {
        // The clock stands still and the cases log the same texts, so without this reset a later
        // case could lose lines as repeats of an earlier one.
        reset_repeat_table_for_testing();
        set_log_sink(c.with_callback ? &capture : nullptr, &captured, c.max_level);
        for (LogLevel l :
             {LogLevel::error, LogLevel::warn, LogLevel::info, LogLevel::debug, LogLevel::trace}) {
            log_event(l, kTargetEngine, "level " + std::to_string(callback_level(l)));
        }
        std::vector<int32_t> got;
        for (auto& [level, line] : take()) {
            got.push_back(level);
            EXPECT_EQ(line, "tulvo_engine::engine: level " + std::to_string(level));
        }
        EXPECT_EQ(got, c.delivered) << "max level " << c.max_level;
    }
}

TEST_F(LogBridge, LineShape) {
    log_event(LogLevel::info, kTargetEngine, "WireGuard device started",
              {log_field("peers", 1), log_field("mtu", 1420)});
    // The message goes first wherever it stands among the fields. Without one its place stays
    // empty, hence the two spaces before a=1 below.
    const LogField late_message[] = {
        {"peers", "2"}, {"message", "configuration applied"}, {"key_changed", "false"}};
    on_log_event(LogLevel::info, kTargetEngine, late_message);
    const LogField no_message[] = {{"a", "1"}, {"b", "x y"}};
    on_log_event(LogLevel::warn, kTargetUdp, no_message);
    log_event(LogLevel::info, kTargetUtun, std::string("with\0nul", 8));
    EXPECT_EQ(take(), (Lines{{2, "tulvo_engine::engine: WireGuard device started peers=1 mtu=1420"},
                             {2, "tulvo_engine::engine: configuration applied peers=2 key_changed=false"},
                             {1, "tulvo_engine::udp:  a=1 b=x y"},
                             {2, "tulvo_engine::utun: with nul"}}));
}

TEST_F(LogBridge, NoEndpointErrorBecomesAWarning) {
    log_event(LogLevel::error, kWireGuardDeviceTarget, "No endpoint");
    log_event(LogLevel::error, kWireGuardDeviceTarget, "No endpoint", {log_field("peer", "x")});
    const std::string t(kWireGuardDeviceTarget);
    EXPECT_EQ(take(), (Lines{{1, t + ": dropping packets for a peer that has no endpoint"},
                             {1, t + ": dropping packets for a peer that has no endpoint peer=x"}}));
}

TEST_F(LogBridge, FoldsRepeatsWithinThirtySeconds) {
    // The lines fall at 1000, 1002, 1004, 1006 and 1008 s: the first is delivered, the other four
    // are counted. At 1035 s the window is over, so their summary comes out ahead of the new line.
    for (int i = 0; i < 5; ++i) {
        info("utun is readable again");
        now += 2s;
    }
    EXPECT_EQ(take().size(), 1u);
    now = 1035s;
    info("utun is readable again");
    EXPECT_EQ(take(),
              (Lines{{2, "tulvo_engine::utun: utun is readable again (repeated 4 more times in 30 s)"},
                     {2, "tulvo_engine::utun: utun is readable again"}}));
    // A line that comes back after its window without repeats in between gets no summary.
    now += 40s;
    info("utun is readable again");
    EXPECT_EQ(take(), (Lines{{2, "tulvo_engine::utun: utun is readable again"}}));
}

TEST_F(LogBridge, FlushSummarisesAndForgets) {
    log_event(LogLevel::warn, kTargetUdp, "x", {log_field("n", 1)});
    for (int i = 0; i < 3; ++i) log_event(LogLevel::warn, kTargetUdp, "x", {log_field("n", 1)});
    log_event(LogLevel::warn, kTargetUdp, "x", {log_field("n", 2)});  // a different text, folded apart
    EXPECT_EQ(take().size(), 2u);
    now += 29s;
    flush_repeated_log_lines();
    EXPECT_TRUE(take().empty());
    // At 1029 s the flush was one second early; at 1030 s the full 30 s have passed. The n=2 line
    // had no repeats, so it gets no summary.
    now += 1s;
    flush_repeated_log_lines();
    EXPECT_EQ(take(), (Lines{{1, "tulvo_engine::udp: x n=1 (repeated 3 more times in 30 s)"}}));
    log_event(LogLevel::warn, kTargetUdp, "x", {log_field("n", 1)});
    EXPECT_EQ(take(), (Lines{{1, "tulvo_engine::udp: x n=1"}}));
}

TEST_F(LogBridge, DebugIsNeverFoldedAndAFullTableStopsFolding) {
    for (int i = 0; i < 100; ++i) log_event(LogLevel::debug, kTargetEngine, "debug line");
    EXPECT_EQ(take().size(), 100u);
    for (int i = 0; i < 256; ++i) info("distinct " + std::to_string(i));
    EXPECT_EQ(take().size(), 256u);
    // The 256 distinct lines still fill the table, so this text finds no room and all three copies
    // are delivered.
    for (int i = 0; i < 3; ++i) info("one too many");
    EXPECT_EQ(take().size(), 3u);
}

TEST_F(LogBridge, ClockGoingBackwardsKeepsTheLineFolded) {
    info("clock");
    // The age of the first line becomes -100 s, which must count as inside the window, not as
    // expired.
    now -= 100s;
    info("clock");
    EXPECT_EQ(take().size(), 1u);
}

}  // namespace
}  // namespace tulvo::engine
