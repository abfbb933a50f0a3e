// The parts of tulvo-netd that decide without touching the system: on-demand rules, settings
// checks, profile documents, what others see of a profile's text and how refusals are logged.
#include "ConfigurationRegistry.hpp"
#include "OnDemand.hpp"
#include "RefusalLog.hpp"
#include "Store.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TunnelNetwork.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace tulvo::netd {
namespace {

using netext::InterfaceTypeMatch;
using netext::OnDemandRule;
using netext::OnDemandRuleAction;

// The rules are tried in order and the first match ends the search. "Cafe" is not in the first
// rule's list, so it falls to the second Wi-Fi rule, whose empty list takes any network name. A
// Wi-Fi network without a name goes the same way, as no listed name equals it. When no rule
// matches, the answer is nullopt, which is not the same as a rule that says ignore.
TEST(OnDemand, TheFirstMatchingRuleDecides) {
    const std::vector<OnDemandRule> rules = {
        {OnDemandRuleAction::disconnect, InterfaceTypeMatch::wifi, {"Home", "Office"}},
        {OnDemandRuleAction::connect, InterfaceTypeMatch::wifi, {}},
        {OnDemandRuleAction::ignore, InterfaceTypeMatch::ethernet, {}},
    };
    struct Case {
        const char* name;
        NetworkInfo network;
        std::optional<OnDemandRuleAction> expected;
    };
    const std::vector<Case> cases = {
        {"trusted Wi-Fi", {InterfaceType::wifi, "wlan0", "Office"}, OnDemandRuleAction::disconnect},
        {"other Wi-Fi", {InterfaceType::wifi, "wlan0", "Cafe"}, OnDemandRuleAction::connect},
        {"Wi-Fi without a name", {InterfaceType::wifi, "wlan0", ""}, OnDemandRuleAction::connect},
        {"Ethernet", {InterfaceType::ethernet, "eth0", ""}, OnDemandRuleAction::ignore},
        {"cellular matches nothing", {InterfaceType::cellular, "wwan0", ""}, std::nullopt},
        {"no network", {InterfaceType::none, "", ""}, std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(evaluateRules(rules, tc.network), tc.expected);
    }
    // A rule with SSIDs never matches outside Wi-Fi, even when it names any interface.
    EXPECT_EQ(evaluateRules({{OnDemandRuleAction::connect, InterfaceTypeMatch::any, {"Home"}}},
                            {InterfaceType::ethernet, "eth0", "Home"}),
              std::nullopt);
    // With no SSIDs listed, "any" matches even an interface of no particular kind.
    EXPECT_EQ(evaluateRules({{OnDemandRuleAction::connect, InterfaceTypeMatch::any, {}}},
                            {InterfaceType::other, "x", ""}),
              OnDemandRuleAction::connect);
}

TEST(Settings, PlansSplitDefaultRoutesAndRefuseBadInput) {
    netext::TunnelNetworkSettings s;
    s.tunnelRemoteAddress = "203.0.113.9";
    s.ipv4Settings = netext::IPv4Settings{
        {"10.0.0.2"}, {"255.255.255.0"}, {netext::IPv4Route::defaultRoute(), {"10.1.2.3", "255.255.0.0"}}};
    s.ipv6Settings = netext::IPv6Settings{{"fd00::2"}, {128}, {netext::IPv6Route::defaultRoute()}};
    std::string error;
    auto plan = planSettings(s, 7, &error);
    ASSERT_TRUE(plan) << error;
    std::vector<std::string> routes;
    for (const auto& r : plan->routes)
        routes.push_back(r.destination.text() + "/" + std::to_string(r.prefix));
    EXPECT_EQ(routes,
              (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "10.1.0.0/16", "::/1", "8000::/1"}));
    ASSERT_TRUE(plan->remote);
    EXPECT_EQ(plan->remote->text(), "203.0.113.9");
    EXPECT_EQ(plan->addresses[0].prefix, 24);

    s.tunnelRemoteAddress = "127.0.0.1";  // no host route for loopback
    // Loopback settings still give a plan; only its remote is empty.
    EXPECT_FALSE(planSettings(s, 7, &error)->remote);

    // Each case spoils one field of settings that were accepted above, so a refusal can only come
    // from that field.
    struct Case {
        const char* name;
        std::function<void(netext::TunnelNetworkSettings&)> spoil;
    };
    const std::vector<Case> cases = {
        {"mask with holes", [](auto& t) { t.ipv4Settings->subnetMasks = {"255.0.255.0"}; }},
        {"missing mask", [](auto& t) { t.ipv4Settings->subnetMasks.clear(); }},
        {"IPv6 address as IPv4", [](auto& t) { t.ipv4Settings->addresses = {"fd00::1"}; }},
        {"route to a name",
         [](auto& t) {
             t.ipv4Settings->includedRoutes = {{"example.org", "255.0.0.0"}};
         }},
        {"prefix past 128", [](auto& t) { t.ipv6Settings->networkPrefixLengths = {129}; }},
        {"bad DNS server",
         [](auto& t) {
             t.dnsSettings = netext::DNSSettings{{"dns.example"}, {}, {}};
         }},
        {"tiny MTU", [](auto& t) { t.mtu = 40; }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh copy for each case keeps one case's damage out of the next.
        auto spoilt = s;
        tc.spoil(spoilt);
        // Cleared so that the text left by the case before cannot pass for this one's: a refusal
        // must set its own message.
        error.clear();
        EXPECT_FALSE(planSettings(spoilt, 7, &error));
        EXPECT_FALSE(error.empty());
    }
}

// The identifier follows from the file name, not the contents: office.json keeps its identifier
// although the second document has another name and no configuration, while home.json gets a
// different one. An empty object is a valid document.
TEST(Profiles, DocumentsGetStableIdentifiersAndTheExtensionByDefault) {
    auto a = profileFrom(
        R"({"name":"Office","providerConfiguration":{"WgQuickConfig":"[Interface]"},"onDemandEnabled":true})",
        "office.json", TulvoIdentifiers::extensionBundleID);
    auto again = profileFrom(R"({"name":"Renamed"})", "office.json", TulvoIdentifiers::extensionBundleID);
    auto other = profileFrom(R"({})", "home.json", TulvoIdentifiers::extensionBundleID);
    EXPECT_TRUE(isIdentifier(a.identifier));
    EXPECT_EQ(a.identifier, again.identifier);
    EXPECT_NE(a.identifier, other.identifier);
    // The document says nothing of these first two, so they are defaults; on-demand comes from its
    // onDemandEnabled.
    EXPECT_TRUE(a.isProfileInstalled);
    EXPECT_TRUE(a.isEnabled);
    EXPECT_TRUE(a.isOnDemandEnabled);
    EXPECT_EQ(a.protocolConfiguration->providerBundleIdentifier, TulvoIdentifiers::extensionBundleID);
    // A field of the wrong type, here a number as the name, throws instead of being replaced by a
    // default.
    EXPECT_THROW(profileFrom(R"({"name":3})", "x.json", "e"), netext::wire::ProtocolError);
}

// Only the values of PrivateKey and PresharedKey are replaced; a PublicKey stays readable. A
// replaced line is written anew as "name = value": the name keeps its letter case, but
// indentation, a trailing comment and a carriage return go. Lines without such a key stay as they
// are, and no newline is added to a last line that had none.
TEST(Profiles, OthersSeeTheTextWithKeysOfZeroBytes) {
    const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    // 43 characters and one padding sign make 44, the same length as key and the base64 form of 32
    // bytes. Empty or malformed values become this too, so the shown text does not tell whether a
    // usable key was set.
    const std::string zero = std::string(43, 'A') + "=";
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"no keys", "[Interface]\nAddress = 10.0.0.2/32\n", "[Interface]\nAddress = 10.0.0.2/32\n"},
        {"both keys, other lines as written",
         "[Interface]\nPrivateKey = " + key + "\n  # note\n[Peer]\nPublicKey = " + key +
             "\nPresharedKey = " + key,
         "[Interface]\nPrivateKey = " + zero + "\n  # note\n[Peer]\nPublicKey = " + key +
             "\nPresharedKey = " + zero},
        {"any letter case, spacing, comment and line break",
         "privatekey=" + key + " # old\r\n\tPRESHAREDKEY\t=  " + key + "\r",
         "privatekey = " + zero + "\nPRESHAREDKEY = " + zero + "\n"},
        {"empty or broken values", "PrivateKey =\nPresharedKey = not a key",
         "PrivateKey = " + zero + "\nPresharedKey = " + zero},
        {"a key name inside a comment or another value",
         "# PrivateKey = " + key + "\nPostUp = PrivateKey = " + key,
         "# PrivateKey = " + key + "\nPostUp = PrivateKey = " + key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(withoutSecretKeys(c.text), c.shown);
    }
}

// The caller passes the time in, so the test steps through seconds without sleeping. Each user has
// a second of their own, which starts with a logged line.
TEST(RefusalLog, OneLineAUserASecondAndTheCountHeldBack) {
    std::vector<std::string> lines;
    RefusalLog log([&](const std::string& line) { lines.push_back(line); });
    const auto t0 = RefusalLog::Clock::time_point(std::chrono::hours(1));
    using std::chrono::milliseconds;
    // Refusals at 0 to 99 ms: the first is logged and the other 99 are counted.
    for (int i = 0; i < 100; ++i) log.refused(1000, "too many connections", t0 + milliseconds(i));
    // Another user's refusal is logged although uid 1000's second still runs; its own second lasts
    // until 1100 ms.
    log.refused(1001, "too many connections", t0 + milliseconds(100));
    EXPECT_EQ(lines, (std::vector<std::string>{"connection of uid 1000 refused: too many connections",
                                               "connection of uid 1001 refused: too many connections"}));
    // While the second lasts nothing more is logged; once it is over, the count held back.
    EXPECT_TRUE(log.flush(t0 + milliseconds(999)));
    // The flush at 999 ms wrote nothing, but returned true because there is still something to
    // wait for.
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(log.flush(t0 + milliseconds(1000)));  // uid 1001's second is not over yet
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "99 more connection(s) of uid 1000 refused: too many connections");
    // By 1100 ms uid 1001's second is over too. Nothing was held back for that user, so no line is
    // written, and false says that no further flush is needed.
    EXPECT_FALSE(log.flush(t0 + milliseconds(1100)));
    EXPECT_EQ(lines.size(), 3u);

    // A refusal in the next second goes out at once, with what was held back since the last line.
    for (int i = 0; i < 3; ++i) log.refused(1000, "too many connections", t0 + milliseconds(1200 + i));
    // The refusal at 1200 ms was logged at once, so the summary written by flush did not start a
    // new second. Those at 1201 and 1202 ms were held. This one comes 1100 ms after the last line
    // with no flush between, so it carries the count of 2 itself.
    log.refused(1000, "too many connections", t0 + milliseconds(2300));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4],
              "connection of uid 1000 refused: too many connections (and 2 more of this user's not logged "
              "before)");
}

}  // namespace
}  // namespace tulvo::netd
