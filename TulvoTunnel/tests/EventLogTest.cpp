// The provider's event log: identifiers, the 200 newest, redaction before shortening.
#include <gmock/gmock.h>

#include "TulvoTunnel/EventLog.hpp"

namespace tulvo {
namespace {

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

TEST(EventLog, InvalidUTF8IsRepairedWhenShortened) {
    EXPECT_EQ(prefixOfCharacters("ab", 300), "ab");
    const std::string bad = std::string(350, 'x') + "\xff";
    EXPECT_EQ(prefixOfCharacters(bad, 300), std::string(300, 'x'));
    EXPECT_EQ(prefixOfCharacters(std::string(299, 'x') + "\xff" + "yz", 300),
              std::string(299, 'x') + "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tulvo
