// The checked readers and the line framing shared by tulvo-netd and its clients.
#include "../src/common/Wire.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

#include <gtest/gtest.h>

namespace tulvo::netext::wire {
namespace {

// Gives the message of a ProtocolError, or "" when the text was accepted. An accepted text then
// fails the caller's search for the expected words. Other exceptions pass through and fail the
// test.
std::string readError(const std::string& text, const std::function<void(const Json&)>& read) {
    try {
        read(parseObject(text));
    } catch (const ProtocolError& e) {
        return e.what();
    }
    return "";
}

TEST(Wire, MalformedConfigurationsAreRefusedWithoutEchoingInput) {
    // Put into several inputs where a value is wrong, so that an error text quoting its input is
    // caught by the second check below.
    const std::string marker = "MARK3R";
    struct Case {
        const char* name;
        std::string json;
        const char* expected;  // part of the error text
    };
    // Several cases sit right at a rule's edge. 1.0 is refused although its value is whole, since
    // it is not written as an integer. An SSID of 33 bytes is one over the limit. The 40 nested
    // arrays are no object either, yet the expected text shows that depth is what gets reported.
    const std::vector<Case> cases = {
        {"not JSON", "{" + marker, "not valid JSON"},
        {"missing flag", R"({"isOnDemandEnabled":false})", "isEnabled is missing"},
        {"null flag", R"({"isEnabled":null,"isOnDemandEnabled":false})", "isEnabled must be true or false"},
        {"string flag", R"({"isEnabled":")" + marker + R"(","isOnDemandEnabled":false})",
         "isEnabled must be true or false"},
        {"rule action",
         R"({"isEnabled":true,"isOnDemandEnabled":true,"onDemandRules":[{"action":")" + marker +
             R"(","interfaceTypeMatch":0}]})",
         "onDemandRules[0].action must be"},
        {"interface type out of range",
         R"({"isEnabled":true,"isOnDemandEnabled":true,"onDemandRules":[{"action":"connect","interfaceTypeMatch":4}]})",
         "interfaceTypeMatch is out of range"},
        {"interface type fractional",
         R"({"isEnabled":true,"isOnDemandEnabled":true,"onDemandRules":[{"action":"connect","interfaceTypeMatch":1.0}]})",
         "interfaceTypeMatch must be an integer"},
        {"SSID longer than 32 bytes",
         R"({"isEnabled":true,"isOnDemandEnabled":true,"onDemandRules":[{"action":"connect","interfaceTypeMatch":2,"ssidMatch":[")" +
             std::string(33, 's') + R"("]}]})",
         "holds a string that is too long"},
        {"nested provider configuration",
         R"({"isEnabled":true,"isOnDemandEnabled":false,"protocol":{"providerBundleIdentifier":"p","providerConfiguration":{"k":{"x":")" +
             marker + R"("}}}})",
         "may hold only strings, numbers and true or false"},
        {"too deep", std::string(40, '[') + std::string(40, ']'), "nests too deeply"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto error = readError(tc.json, [](const Json& j) { configurationFrom(Reader(j, "configuration")); });
        // Only part of the message is compared, so the words around it may change freely.
        EXPECT_NE(error.find(tc.expected), std::string::npos) << error;
        EXPECT_EQ(error.find(marker), std::string::npos) << error;
    }
}

TEST(Wire, ConfigurationsAndSettingsSurviveTheRoundTrip) {
    Configuration c;
    c.identifier = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
    // Non-ASCII letters, quotes and a slash test the escaping on the way out and its undoing on
    // the way in.
    c.localizedDescription = "Büro \"quoted\" / slashed";
    c.isEnabled = true;
    c.isOnDemandEnabled = true;
    c.onDemandRules =
        std::vector<OnDemandRule>{{OnDemandRuleAction::disconnect, InterfaceTypeMatch::wifi, {"Home"}},
                                  {OnDemandRuleAction::ignore, InterfaceTypeMatch::ethernet, {}}};
    // One value of each kind: string, bool, integer and fraction. Equality also compares the kind
    // held, so -7 coming back as a floating-point number would fail.
    c.protocolConfiguration = TunnelProviderProtocol{
        TulvoIdentifiers::extensionBundleID,
        "WireGuard",
        {{"TunnelID", std::string("x")}, {"Flag", true}, {"Count", std::int64_t{-7}}, {"Ratio", 0.5}}};
    // Going through text, not just through Json values, puts the writer and the parser under test
    // as well.
    auto back = configurationFrom(Reader(parseObject(dump(toJson(c))), "configuration"));
    EXPECT_EQ(back, c);

    Configuration bare;  // no rules and no protocol stay absent, not empty
    auto bareBack = configurationFrom(Reader(parseObject(dump(toJson(bare))), "configuration"));
    EXPECT_FALSE(bareBack.onDemandRules.has_value());
    EXPECT_FALSE(bareBack.protocolConfiguration.has_value());

    TunnelNetworkSettings s;
    s.tunnelRemoteAddress = "192.0.2.1";
    s.ipv4Settings = IPv4Settings{{"10.0.0.2"}, {"255.255.255.0"}, {IPv4Route::defaultRoute()}};
    s.ipv6Settings = IPv6Settings{{"fd00::2"}, {120}, {IPv6Route::defaultRoute(), {"fd01::", 64}}};
    // The two domain lists differ on purpose: one is absent, the other present but empty. The
    // checks below require that difference to survive.
    s.dnsSettings = DNSSettings{{"10.0.0.1"}, std::nullopt, std::vector<std::string>{}};
    s.mtu = 1420;
    auto sBack = settingsFrom(Reader(parseObject(dump(toJson(s))), "settings"));
    EXPECT_EQ(sBack, s);
    EXPECT_FALSE(sBack.dnsSettings->searchDomains.has_value());
    EXPECT_TRUE(sBack.dnsSettings->matchDomains.has_value());

    // Zero, 0xff and a newline would be cut short, be invalid UTF-8 or end the line if sent raw,
    // so the encoding has to hide them.
    Bytes bytes{0, 1, 2, 0xff, '\n'};
    EXPECT_EQ(decodeBytes(encodeBytes(bytes), "data"), bytes);
    EXPECT_THROW(decodeBytes("@@@", "data"), ProtocolError);
}

TEST(Wire, ALineIsOneJSONObjectAndNothingAfterIt) {
    using namespace std::string_literals;
    const std::string request = R"({"id":1,"op":"hello"})";
    // The s suffix matters for the NUL cases. A plain literal would be taken as a C string, so
    // "\0garbage" would add nothing and the case would test the bare request.
    const struct {
        const char* name;
        std::string line;
        bool read;
    } cases[] = {
        {"the object alone", request, true},
        {"white space after it", request + " \t", true},
        {"a NUL and more bytes after it", request + "\0garbage"s, false},
        {"a NUL alone after it", request + "\0"s, false},
        {"a NUL inside a string", R"({"id":1,"op":"hel)"s + "\0"s + R"(lo"})", false},
        {"text after it", request + " garbage", false},
        {"a second object after it", request + request, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.read) {
            // Looking up "op" shows that the object was really read, not merely that nothing was
            // thrown.
            EXPECT_EQ(parseObject(c.line)["op"], "hello");
        } else {
            EXPECT_THROW(parseObject(c.line), ProtocolError);
        }
    }
}

TEST(Wire, IntegersAreExact) {
    // a is 2^53 - 1. b is 2^64 - 1, which does not fit a signed 64-bit integer and would become -1
    // if simply cast. d is whole but written as a fraction.
    auto doc = parseObject(R"({"a":9007199254740991,"b":18446744073709551615,"c":-5,"d":2.0})");
    Reader r(doc, "");
    // The value equals the upper bound, so the bounds are inclusive.
    EXPECT_EQ(r.integer("a", 0, 9007199254740991), 9007199254740991);
    EXPECT_THROW(r.integer("b", 0, INT64_MAX), ProtocolError);
    EXPECT_THROW(r.integer("c", 0, 10), ProtocolError);
    EXPECT_THROW(r.integer("d", 0, 10), ProtocolError);
    // An absent key is no error for the optional reader, and the result is empty, not 0.
    EXPECT_FALSE(r.optionalInteger("missing", 0, 1).has_value());
}

TEST(Wire, LineBufferSplitsJoinsAndDropsOversizedLines) {
    // The limit of 8 bytes is small enough for short strings to cross it.
    LineBuffer buffer(8);
    std::vector<std::string> lines;
    int oversized = 0;
    auto feed = [&](const std::string& s) {
        buffer.feed(
            s.data(), s.size(), [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++oversized; });
    };
    feed("ab");
    // "ab" and "c" join into "abc" across two chunks, "de" loses its carriage return, and the
    // empty line is not handed on.
    feed("c\nde\r\n\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de"}));
    // Nine bytes pass the limit of 8, and the line is reported at once.
    feed("123456789");  // too long before its newline arrives
    EXPECT_EQ(oversized, 1);
    // The discarded line is still open until its newline comes, so the buffer counts as partial.
    EXPECT_TRUE(buffer.partial());
    // "0123" is the tail of the discarded line: it is dropped without a second report, and reading
    // resumes with "ok".
    feed("0123\nok\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"abc", "de", "ok"}));
    // Ten bytes and their newline arrive together. The line is reported once, and "fine" behind it
    // is not lost.
    feed("0123456789\nfine\n");  // too long within one chunk
    EXPECT_EQ(oversized, 2);
    EXPECT_EQ(lines.back(), "fine");
    // The last chunk ended with a newline, so nothing is left waiting.
    EXPECT_FALSE(buffer.partial());
}

}  // namespace
}  // namespace tulvo::netext::wire
