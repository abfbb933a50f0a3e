// The provider's event logs: identifiers, the 200 newest, redaction before shortening, one log per
// tunnel.
#include <gmock/gmock.h>

#include "TulvoTunnel/EventLog.hpp"

namespace tulvo {
namespace {

// 201 events are recorded, one more than is kept, so id 1 falls out and ids 2 to 201 remain,
// oldest first and without gaps.
TEST(EventLog, KeepsTheNewest200WithIdsFromOne) {
    EventLog log;
    EXPECT_TRUE(log.events().empty());
    EXPECT_EQ(log.record(TunnelEvent::Kind::started, "first").id, 1u);
    for (int i = 2; i <= 201; ++i) log.record(TunnelEvent::Kind::warning, "event " + std::to_string(i));
    const auto events = log.events();
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(events.front().id, 2u);
    EXPECT_EQ(events.back().id, 201u);
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i].id, events[i - 1].id + 1);
}

// A text of exactly 300 characters stays whole and one of 400 is cut. The emoji part shows the
// unit: 300 families are 7500 bytes and 2100 code points, yet count as 300 characters.
TEST(EventLog, ShortensToThreeHundredCharactersNotBytes) {
    EventLog log;
    EXPECT_EQ(log.record(TunnelEvent::Kind::warning, std::string(400, 'a')).message, std::string(300, 'a'));
    EXPECT_EQ(log.record(TunnelEvent::Kind::warning, std::string(300, 'b')).message, std::string(300, 'b'));

    // A family emoji is one character made of seven code points (25 bytes).
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91"
        "\xA6";
    std::string many;
    for (int i = 0; i < 310; ++i) many += family;
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += family;
    EXPECT_EQ(log.record(TunnelEvent::Kind::warning, many).message, expected);
}

// The message has 280 letters, a space and a 44-character key, 325 in all. Cut first, it would
// keep 19 characters of the key. Redacted first, it is 291 characters long and needs no cut.
TEST(EventLog, RedactsBeforeShortening) {
    EventLog log;
    const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    // Shortening first would keep the key's first characters, which no redaction would then find.
    const std::string message = std::string(280, 'a') + " " + key;
    const auto event = log.record(TunnelEvent::Kind::error, message);
    EXPECT_EQ(event.message, std::string(280, 'a') + " (redacted)");
    EXPECT_EQ(event.message.find("AQID"), std::string::npos);
    EXPECT_EQ(event.kind, TunnelEvent::Kind::error);
}

// Reduces events to their ids, so a whole selection and its order can be compared at once.
std::vector<std::uint64_t> ids(const std::vector<TunnelEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
}

// Ids are shared by all logs, while the limit of 200 applies to each log. The quiet tunnel gets 1,
// the busy one 2 to 251, and the quiet one then 252.
TEST(EventLogs, EachTunnelKeepsItsOwnNewest200InOneNumbering) {
    EventLogs logs;
    auto busy = logs.forTunnel("busy");
    auto quiet = logs.forTunnel("quiet");
    EXPECT_EQ(quiet->record(TunnelEvent::Kind::started, "quiet 1").id, 1u);
    for (int i = 0; i < 250; ++i) busy->record(TunnelEvent::Kind::warning, "busy");
    EXPECT_EQ(quiet->record(TunnelEvent::Kind::stopped, "quiet 2").id, 252u);

    // The busy tunnel pushes out only its own events.
    EXPECT_EQ(ids(logs.events(std::vector<std::string>{"quiet"})), (std::vector<std::uint64_t>{1, 252}));
    const auto busyEvents = logs.events(std::vector<std::string>{"busy"});
    ASSERT_EQ(busyEvents.size(), 200u);
    // 250 busy events less the 200 kept leaves out ids 2 to 51, so the oldest one still held is
    // 52.
    EXPECT_EQ(busyEvents.front().id, 52u);
    EXPECT_EQ(busyEvents.back().id, 251u);
    // Several tunnels merge in the order of their events, the newest 200 of them.
    const auto both = logs.events();
    ASSERT_EQ(both.size(), 200u);
    // The limit applies to the merged list as well: 252 from the quiet tunnel and the newest 199
    // busy ones, 53 to 251. Event 1 is still in its own log but too old for this view.
    EXPECT_EQ(both.front().id, 53u);
    EXPECT_EQ(both.back().id, 252u);
    // The order in which the keys are given has no effect on the result.
    EXPECT_EQ(logs.events(std::vector<std::string>{"quiet", "busy"}), both);
    EXPECT_TRUE(logs.events(std::vector<std::string>{"unknown"}).empty());
    // The same key gives the same log.
    EXPECT_EQ(logs.forTunnel("quiet"), quiet);
}

// Logs leave in two ways: by forget, and by giving way when there are more than maximumLogs. Which
// log gives way depends on when it was last asked for and not on when it was created.
TEST(EventLogs, ForgottenAndOldestLogsGo) {
    EventLogs logs;
    logs.forTunnel("gone")->record(TunnelEvent::Kind::started, "x");
    logs.forget("gone");
    EXPECT_TRUE(logs.events().empty());

    logs.forTunnel("first")->record(TunnelEvent::Kind::started, "first");
    logs.forTunnel("second")->record(TunnelEvent::Kind::started, "second");
    logs.forTunnel("first");  // started again: now the most recent
    // first and second are already there, so counting from 2 fills up to exactly maximumLogs. The
    // next new key is one too many and pushes out second, because first was asked for again.
    for (std::size_t i = 2; i < EventLogs::maximumLogs; ++i)
        logs.forTunnel("t" + std::to_string(i))->record(TunnelEvent::Kind::started, "t");
    logs.forTunnel("one more")->record(TunnelEvent::Kind::started, "one more");
    EXPECT_TRUE(logs.events(std::vector<std::string>{"second"}).empty());
    EXPECT_EQ(logs.events(std::vector<std::string>{"first"}).size(), 1u);
    EXPECT_EQ(logs.events(std::vector<std::string>{"one more"}).size(), 1u);
}

// A byte that is not UTF-8 counts as one character and comes out as the replacement character. In
// the first long text it lies beyond the limit and is cut off; in the other it is character 300
// and is kept, while "yz" is dropped.
TEST(EventLog, InvalidUTF8IsRepairedWhenShortened) {
    EXPECT_EQ(prefixOfCharacters("ab", 300), "ab");
    const std::string bad = std::string(350, 'x') + "\xff";
    EXPECT_EQ(prefixOfCharacters(bad, 300), std::string(300, 'x'));
    EXPECT_EQ(prefixOfCharacters(std::string(299, 'x') + "\xff" + "yz", 300),
              std::string(299, 'x') + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tulvo
