// tulvo-netd end to end: the test provider drives every call of the provider channel while the
// app-side client drives the socket, inside a network namespace per test.
#include "NetdHarness.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "tests/support/session_bus.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <thread>

namespace tulvo::netext::testing {
namespace {

// Copies the bytes one for one, a NUL included, so a reply can be compared with the exact string
// that was sent.
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Gives the settings in the daemon's own wire form. Tests send it in two ways: dumped to text
// under TestSettings, for the provider to use while it starts, or as an object inside a "settings"
// message to a running one.
Json settingsJson(const TunnelNetworkSettings& s) {
    return wire::toJson(s);
}

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// Keeps the order and the length of the log. An entry without "call" becomes an empty string
// instead of being dropped, so positions counted from the end still match the log.
std::vector<std::string> calls(const std::vector<Json>& log) {
    std::vector<std::string> out;
    for (const auto& e : log) out.push_back(e.value("call", ""));
    return out;
}

TunnelNetworkSettings fullTunnelSettings() {
    TunnelNetworkSettings s;
    s.tunnelRemoteAddress = "127.0.0.1";
    s.ipv4Settings = IPv4Settings{{"10.9.0.2"}, {"255.255.255.0"}, {IPv4Route::defaultRoute()}};
    s.ipv6Settings = IPv6Settings{{"fd00::2"}, {120}, {IPv6Route::defaultRoute()}};
    s.mtu = 1380;
    return s;
}

// Walks one session from save to stop and checks each stage from three sides: the status the
// client sees, the calls the provider logged, and what `ip` reports in the namespace. The stages
// build on each other, so the steps that later ones need are ASSERTs.
TEST_F(NetdTest, StartSettingsMessagesReassertingAndStopFollowTheProtocol) {
    // The settings travel as JSON text because a provider configuration takes flat values; a
    // nested value there is refused as an invalid request, as the test of malformed requests
    // shows.
    auto c = save(makeConfiguration("main", {{"TestSettings", settingsJson(fullTunnelSettings()).dump()}}));
    ASSERT_FALSE(c.identifier.empty());
    EXPECT_EQ(client().status(c.identifier), Status::disconnected);

    // start() returns an optional error, so ASSERT_FALSE means that the request was accepted. That
    // is not yet a connection, which is why the status is awaited separately below.
    ASSERT_FALSE(start(c.identifier, Dictionary{{"WgQuickConfig", std::string("[Interface]\n")}}));
    // Compared with disconnected and not with connecting, since the provider may already have
    // finished its start by the time this line runs.
    EXPECT_NE(client().status(c.identifier), Status::disconnected);  // connecting at least
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));

    auto log = providerLog("main");
    // Guards the indexing below: log[0] and log[1] must exist before they are read.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0]["call"], "start");
    EXPECT_EQ(log[0]["options"]["WgQuickConfig"], "[Interface]\n");
    EXPECT_EQ(log[0]["protocol"]["providerConfiguration"]["TunnelID"],
              std::get<std::string>(c.protocolConfiguration->providerConfiguration.at("TunnelID")));
    EXPECT_EQ(log[0]["protocol"]["serverAddress"], "WireGuard");
    EXPECT_EQ(log[0]["interfaceName"], "utun0");  // known before any settings
    // The interface has its name from the start, but the provider holds no descriptor for it until
    // settings have been applied; the entry at index 1 shows the change.
    EXPECT_EQ(log[0]["tunBeforeSettings"], "");
    EXPECT_EQ(log[1]["call"], "settingsApplied");
    EXPECT_TRUE(log[1]["error"].is_null());
    EXPECT_EQ(log[1]["tun"], "utun0");  // the descriptor is ours before the completion runs

    auto addr = ip({"addr", "show", "dev", "utun0"});
    EXPECT_TRUE(contains(addr, "10.9.0.2/24")) << addr;
    EXPECT_TRUE(contains(addr, "fd00::2/120")) << addr;
    EXPECT_TRUE(contains(addr, "mtu 1380")) << addr;
    EXPECT_TRUE(contains(addr, ",UP")) << addr;
    auto routes = ip({"route", "show", "dev", "utun0"});
    EXPECT_TRUE(contains(routes, "0.0.0.0/1")) << routes;
    EXPECT_TRUE(contains(routes, "128.0.0.0/1")) << routes;
    auto routes6 = ip({"-6", "route", "show", "dev", "utun0"});
    EXPECT_TRUE(contains(routes6, "::/1")) << routes6;
    EXPECT_TRUE(contains(routes6, "8000::/1")) << routes6;

    // App messages: bytes in, bytes or nothing out.
    std::string hello = "not json, echoed";
    // Sent through the client directly because the message() helper takes JSON, and this text must
    // not be JSON: the daemon has to pass on bytes it cannot interpret.
    auto echoed = await<Result<std::optional<Bytes>>>([&](auto done) {
        client().sendProviderMessage(c.identifier, Bytes(hello.begin(), hello.end()), done);
    });
    ASSERT_TRUE(echoed.ok());
    // Two separate questions: ok() says that the message was answered, has_value() whether the
    // answer carried data. The "none" command below gives the first without the second.
    ASSERT_TRUE(echoed.value().has_value());
    EXPECT_EQ(text(*echoed.value()), hello);
    auto none = message(c.identifier, {{"cmd", "none"}});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());

    ASSERT_TRUE(message(c.identifier, {{"cmd", "reasserting"}, {"value", true}}).ok());
    // The answer to the message does not promise that the status change has reached the client, so
    // the status is awaited. Doing so before the next message also makes sure that each change
    // gets its own entry in the history.
    ASSERT_TRUE(waitForStatus(c.identifier, Status::reasserting));
    ASSERT_TRUE(message(c.identifier, {{"cmd", "reasserting"}, {"value", false}}).ok());
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));

    ASSERT_FALSE(stop(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    // providerLog() returned a copy earlier on, so the log has to be read again to see the stop.
    log = providerLog("main");
    EXPECT_EQ(log.back()["call"], "stop");
    EXPECT_EQ(log.back()["reason"], static_cast<int>(StopReason::userInitiated));
    EXPECT_TRUE(contains(ip({"link", "show", "utun0"}), "does not exist"));
    // Looks at the whole routing table, since the device is gone and can no longer be used to
    // select routes.
    EXPECT_FALSE(contains(ip({"route"}), "0.0.0.0/1"));

    // An exact comparison: a status that is skipped, repeated or out of order fails it. The first
    // entry is the state before the start, and connected stands there twice because the tunnel
    // returns to it after reasserting.
    EXPECT_EQ(
        statusHistory(c.identifier),
        (std::vector<Status>{Status::disconnected, Status::connecting, Status::connected, Status::reasserting,
                             Status::connected, Status::disconnecting, Status::disconnected}));
    EXPECT_FALSE(lastError(c.identifier));
}

// Sends a series of settings to one running provider. The cases depend on their order: each one's
// absent list names what the case before it, or an earlier one, had installed, so a case cannot be
// moved or removed without adjusting its neighbours.
TEST_F(NetdTest, NetworkSettingsAreAppliedReplacedAndRemoved) {
    addPhysicalNetwork();
    auto c = save(makeConfiguration("settings"));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));

    struct Case {
        const char* name;
        // A JSON null stands for no settings and removes what is in place.
        Json settings;
        bool accepted;
        std::vector<std::string> present;  // in `ip addr`, `ip route` or `ip -6 route` of the namespace
        std::vector<std::string> absent;
    };
    TunnelNetworkSettings split;
    split.tunnelRemoteAddress = "198.51.100.7";
    split.ipv4Settings = IPv4Settings{
        {"10.1.2.3"}, {"255.0.0.0"}, {{"10.1.2.3", "255.0.0.0"}, {"192.168.50.9", "255.255.255.0"}}};
    // Has no IPv4 part and a loopback remote end, so applying it must take away the IPv4 address,
    // the IPv4 routes and the host route of the split case. Settings replace the earlier ones as a
    // whole; they are not merged.
    TunnelNetworkSettings v6only;
    v6only.tunnelRemoteAddress = "127.0.0.1";
    v6only.ipv6Settings = IPv6Settings{{"fd01::1"}, {64}, {{"fd02::", 48}}};
    TunnelNetworkSettings routesOnly;
    routesOnly.tunnelRemoteAddress = "127.0.0.1";
    routesOnly.ipv4Settings = IPv4Settings{{}, {}, {{"172.16.0.0", "255.240.0.0"}}};
    routesOnly.dnsSettings = DNSSettings{{"10.0.0.53"}, std::nullopt, std::vector<std::string>{}};
    TunnelNetworkSettings badMask = split;
    badMask.ipv4Settings->subnetMasks = {"255.0.255.0"};

    const std::vector<Case> cases = {
        {"split tunnel with a host route for the remote end",
         settingsJson(split),
         true,
         {"inet 10.1.2.3/8", "10.0.0.0/8 dev utun0", "192.168.50.0/24 dev utun0",
          "198.51.100.7 via 10.77.0.1 dev " + physicalLink()},
         {}},
        {"IPv6 only replaces the IPv4 settings",
         settingsJson(v6only),
         true,
         {"inet6 fd01::1/64", "fd02::/48 dev utun0"},
         {"10.1.2.3", "192.168.50.0/24", "198.51.100.7"}},
        {"routes without addresses (DNS unavailable is only a warning)",
         settingsJson(routesOnly),
         true,
         {"172.16.0.0/12 dev utun0"},
         {"fd01::1", "fd02::/48"}},
        {"a mask with holes is refused and changes nothing",
         settingsJson(badMask),
         false,
         {"172.16.0.0/12 dev utun0"},
         {"10.1.2.3"}},
        {"no settings remove them all", Json(nullptr), true, {}, {"172.16.0.0/12"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = message(c.identifier, {{"cmd", "settings"}, {"settings", tc.settings}});
        // Says only that the provider answered. Whether the settings were taken stands in the
        // "error" member of its reply, which is null on success.
        ASSERT_TRUE(r.ok());
        auto reply = Json::parse(text(*r.value()));
        // Comparing two booleans covers both directions: an accepted case must have no error, a
        // refused one must have one.
        EXPECT_EQ(reply["error"].is_null(), tc.accepted) << reply.dump();
        if (!tc.accepted) {
            EXPECT_EQ(reply["error"]["code"], static_cast<int>(NetdErrorCode::settingsFailed));
        }
        // Plain `ip route` lists IPv4, so the IPv6 table is fetched separately. Joining the three
        // outputs lets a case name its strings without saying where each belongs.
        std::string all = ip({"addr", "show", "dev", "utun0"}) + ip({"route"}) + ip({"-6", "route"});
        for (const auto& p : tc.present) EXPECT_TRUE(contains(all, p)) << p << "\n" << all;
        for (const auto& a : tc.absent) EXPECT_FALSE(contains(all, a)) << a << "\n" << all;
    }

    // The last case removed everything, so the split settings are applied anew. The host route has
    // to be seen here first, or its absence after the stop would prove nothing.
    ASSERT_TRUE(message(c.identifier, {{"cmd", "settings"}, {"settings", settingsJson(split)}}).ok());
    ASSERT_TRUE(contains(ip({"route"}), "198.51.100.7"));
    ASSERT_FALSE(stop(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    EXPECT_FALSE(contains(ip({"route"}), "198.51.100.7"));  // the host route outside the tunnel goes too
    EXPECT_TRUE(contains(ip({"link", "show", "utun0"}), "does not exist"));
}

// These starts are accepted and fail afterwards, so the error comes from lastError() and not from
// start(). The provider's own errors carry the extension's identifier as their domain; a crash,
// which the provider cannot report, is reported by the daemon under netdErrorDomain.
TEST_F(NetdTest, FailedAndStoreOnlyStartsEndDisconnectedWithTheirError) {
    struct Case {
        const char* name;
        Dictionary providerConfiguration;
        std::optional<Dictionary> options;
        const char* domain;
        std::int64_t code;
    };
    // A store-only start does not lead to a connection even when it works: it ends disconnected
    // with code 10, and with code 11 when storing failed, so the code tells the two apart.
    const std::vector<Case> cases = {
        {"the provider fails the start",
         {{"TestStart", std::string("fail")}},
         std::nullopt,
         TulvoIdentifiers::extensionBundleID,
         5},
        {"a store-only start",
         {},
         Dictionary{{"StoreOnly", true}, {"WgQuickConfig", std::string("x")}},
         TulvoIdentifiers::extensionBundleID,
         10},
        {"a store-only start that fails",
         {{"TestStoreOnly", std::string("failed")}},
         Dictionary{{"StoreOnly", true}},
         TulvoIdentifiers::extensionBundleID,
         11},
        {"the provider crashes while starting",
         {{"TestStart", std::string("crash")}},
         std::nullopt,
         netdErrorDomain,
         static_cast<std::int64_t>(NetdErrorCode::providerFailed)},
    };
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A name per case (fail0, fail1 and so on) gives each its own configuration, status
        // history and provider log, so nothing carries over from the case before.
        auto c = save(makeConfiguration("fail" + std::to_string(n++), tc.providerConfiguration));
        ASSERT_FALSE(start(c.identifier, tc.options));
        // Waiting for disconnected would return at once, because that is also the status before
        // the start. Three entries mean that the tunnel has left that state and come back to it.
        ASSERT_TRUE(eventually([&] { return statusHistory(c.identifier).size() >= 3; }));
        EXPECT_EQ(statusHistory(c.identifier),
                  (std::vector<Status>{Status::disconnected, Status::connecting, Status::disconnected}));
        auto error = lastError(c.identifier);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, tc.domain);
        EXPECT_EQ(error->code, tc.code);
        EXPECT_TRUE(contains(ip({"link"}), "utun") == false) << ip({"link"});
    }

    // The last error stays until a later one replaces it, through a clean connect and stop.
    auto c = save(makeConfiguration("kept", {{"TestStart", std::string("fail")}}));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(eventually([&] { return lastError(c.identifier).has_value(); }));
    // Without this key the same configuration connects normally. It is changed and saved again,
    // not made anew, so that lastError() is still asked about the configuration that failed.
    c.protocolConfiguration->providerConfiguration.erase("TestStart");
    c = save(c);
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    ASSERT_FALSE(stop(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    // Code 5 comes from the first, failed start. Neither the clean connection nor the stop by the
    // user has cleared it.
    auto kept = lastError(c.identifier);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->code, 5);
}

// In contrast to the test before, the refusal is the answer to start() itself, and the disabled
// configuration is still disconnected afterwards.
TEST_F(NetdTest, StartsThatCannotProceedAreRefusedAtOnce) {
    auto disabled = makeConfiguration("disabled");
    disabled.isEnabled = false;
    auto foreign = makeConfiguration("foreign");
    foreign.protocolConfiguration->providerBundleIdentifier = "org.example.other";
    auto d = save(disabled);
    auto f = save(foreign);
    struct Case {
        const char* name;
        std::string identifier;
        NetdErrorCode code;
    };
    const std::vector<Case> cases = {
        {"disabled", d.identifier, NetdErrorCode::configurationDisabled},
        {"another provider", f.identifier, NetdErrorCode::configurationInvalid},
        {"unknown", "00000000-0000-4000-8000-000000000000", NetdErrorCode::configurationNotFound},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto error = start(tc.identifier);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, netdErrorDomain);
        EXPECT_EQ(error->code, static_cast<std::int64_t>(tc.code));
    }
    EXPECT_EQ(client().status(d.identifier), Status::disconnected);
    // A message to a configuration that is not running is an error. This differs from a message
    // whose provider dies while handling it, which is answered successfully but without data.
    auto r = message(f.identifier, {{"cmd", "info"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, static_cast<std::int64_t>(NetdErrorCode::notConnected));
}

// Compares two users of one daemon: the fixture's client, and the user nobody, for whom each call
// starts the test client as a separate process. A profile serves as the configuration that both
// may see.
TEST_F(NetdTest, AnotherUserCanNeitherSeeNorDriveSomeoneElsesConfiguration) {
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before the next request reaches the daemon.
    std::ofstream(dir() + "/profiles/office.json")
        << R"({"name":"Office","providerConfiguration":{"WgQuickConfig":"[Interface]"}})";
    auto mine = save(makeConfiguration("mine"));
    ASSERT_FALSE(start(mine.identifier));
    ASSERT_TRUE(waitForStatus(mine.identifier, Status::connected));
    std::string profileID;
    auto all =
        await<Result<std::vector<Configuration>>>([&](auto done) { client().loadAllConfigurations(done); });
    ASSERT_TRUE(all.ok());
    // The daemon picks the profile's identifier, so it has to be looked up in the list by its
    // flag.
    for (const auto& c : all.value())
        if (c.isProfileInstalled) profileID = c.identifier;
    ASSERT_FALSE(profileID.empty());

    auto listed = asNobody({"loadAll"});
    ASSERT_TRUE(listed.contains("identifiers")) << listed.dump();
    // Compared as a whole array: the test fails if the profile is missing as well as if the other
    // user's configuration shows up.
    EXPECT_EQ(listed["identifiers"], Json::array({profileID}));  // the profile's, not mine

    // Each operation is answered with "not found" and not "permission denied", so the reply does
    // not reveal that the configuration exists. For the profile, which this user can see, the
    // refusal below does say permission denied.
    for (const char* op : {"load", "start", "stop", "message", "remove", "lastError"}) {
        SCOPED_TRACE(op);
        auto r = asNobody({op, mine.identifier});
        ASSERT_TRUE(r.contains("error")) << r.dump();
        EXPECT_EQ(r["error"]["code"], static_cast<int>(NetdErrorCode::configurationNotFound));
    }
    EXPECT_EQ(asNobody({"startWithOptions", profileID})["error"]["code"],
              static_cast<int>(NetdErrorCode::permissionDenied));
    EXPECT_EQ(asNobody({"simulateSleep"})["error"]["code"],
              static_cast<int>(NetdErrorCode::permissionDenied));

    // Their own configuration is theirs alone, and may not push mine aside.
    auto theirs = asNobody({"save"});
    ASSERT_TRUE(theirs.contains("identifier")) << theirs.dump();
    std::string theirID = theirs["identifier"];
    // A user's own second start replaces their first tunnel, as
    // OneTunnelAtATimeAndEnablingOneDisablesTheOthers shows. Across users it is refused as busy,
    // and the next two checks make sure that the running tunnel still has its status and a
    // provider that answers.
    auto r = asNobody({"start", theirID});
    EXPECT_EQ(r["error"]["code"], static_cast<int>(NetdErrorCode::busy)) << r.dump();
    EXPECT_EQ(client().status(mine.identifier), Status::connected);
    EXPECT_TRUE(message(mine.identifier, {{"cmd", "info"}}).ok());
}

// Follows a tunnel ID through the two places where it matters: saving a configuration that names
// it, and store or delete requests sent to a running provider. The accepted save in the first part
// supplies the configuration that the second part runs.
TEST_F(NetdTest, ATunnelIDAndItsStoredCopyBelongToItsOwnerAlone) {
    const std::string profileTunnel = "5A0B7C1E-2D3F-4A5B-8C6D-7E8F9A0B1C2D";
    std::ofstream(dir() + "/profiles/office.json")
        << R"({"name":"Office","providerConfiguration":{"WgQuickConfig":"[Interface]","TunnelID":")"
        << profileTunnel << R"("}})";
    auto mine = save(makeConfiguration("mine"));
    const std::string myTunnel =
        std::get<std::string>(mine.protocolConfiguration->providerConfiguration.at("TunnelID"));
    std::string myTunnelLower = myTunnel;
    // The ID is compared without regard to case, so a lower-case copy has to be refused too. The
    // lambda takes an unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    std::transform(myTunnelLower.begin(), myTunnelLower.end(), myTunnelLower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    const std::string theirTunnel = "0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F";

    // Saving: another user's or a profile's tunnel ID is refused, in either case; a fresh one is not.
    struct SaveCase {
        const char* name;
        std::string tunnelID;
        bool refused;
    };
    const std::vector<SaveCase> saves = {
        {"root's tunnel ID", myTunnel, true},
        {"root's tunnel ID in lower case", myTunnelLower, true},
        {"a profile's tunnel ID", profileTunnel, true},
        {"a tunnel ID of their own", theirTunnel, false},
    };
    // Set by the one case that is not refused; everything below that acts for the other user needs
    // it.
    std::string theirID;
    for (const auto& tc : saves) {
        SCOPED_TRACE(tc.name);
        auto r = asNobody({"save", tc.tunnelID});
        if (tc.refused) {
            ASSERT_TRUE(r.contains("error")) << r.dump();
            EXPECT_EQ(r["error"]["domain"], netdErrorDomain);
            EXPECT_EQ(r["error"]["code"], static_cast<int>(NetdErrorCode::permissionDenied));
        } else {
            ASSERT_TRUE(r.contains("identifier")) << r.dump();
            theirID = r["identifier"];
        }
    }
    // Two entries also show that the three refused saves left nothing behind.
    EXPECT_EQ(asNobody({"loadAll"})["identifiers"].size(), 2u);  // theirs and the profile's
    // Root does not take over theirs either, while root's own saves keep working.
    auto taken = makeConfiguration("taken", {{"TunnelID", theirTunnel}});
    // Calls the client directly, since the save() helper returns a plain Configuration and has no
    // way to hand back the expected error.
    auto refused = await<Result<Configuration>>([&](auto done) { client().saveConfiguration(taken, done); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(NetdErrorCode::permissionDenied));
    mine.localizedDescription = "mine, renamed";
    // Saving a configuration again under the tunnel ID it already holds is not a conflict with
    // itself.
    EXPECT_EQ(save(mine).localizedDescription, "mine, renamed");

    // Store requests through their own running tunnel reach the provider only for their own ID; the
    // others are answered as the provider answers an ID it cannot use. Anything else passes.
    auto store = [](const std::string& tunnelID, std::optional<std::string> text) {
        // Without text the request is a delete of the stored copy, with text it stores it; both
        // name the tunnel ID they act on.
        return WireCodec::encode(ProviderRequest::store(tunnelID, std::move(text)));
    };
    // Encoded with the same codec as the real answers, so the replies below can be compared byte
    // for byte.
    const std::string notValid =
        WireCodec::encode(ProviderResponse::failure("The tunnel identifier is not valid."));
    ASSERT_EQ(asNobody({"start", theirID}), Json({{"ok", true}}));
    // The start was only accepted so far. The ping is repeated until its echo comes back, which
    // shows that the provider is running and reachable; an answer without "data" compares unequal
    // and leads to another try.
    ASSERT_TRUE(eventually([&] { return asNobody({"send", theirID, "ping"})["data"] == "ping"; }));
    struct MessageCase {
        const char* name;
        std::string message;
        // True when the message must reach the provider, which shows in the echo of the very same
        // text. False when the daemon has to answer by itself with the failure above.
        bool relayed;
    };
    const std::vector<MessageCase> messages = {
        {"a store under root's tunnel ID", store(myTunnel, "[Interface]\n"), false},
        {"a store under root's tunnel ID in lower case", store(myTunnelLower, "[Interface]\n"), false},
        {"a delete of root's stored copy", store(myTunnel, std::nullopt), false},
        {"a store under the profile's tunnel ID", store(profileTunnel, "[Interface]\n"), false},
        {"a store under an unknown tunnel ID", store("7D6C5B4A-3928-4716-9504-F3E2D1C0B0A9", "x"), false},
        {"a store under a malformed tunnel ID", store("not-a-uuid", "x"), false},
        {"a store under their own tunnel ID", store(theirTunnel, "[Interface]\n"), true},
        {"a delete of their own stored copy", store(theirTunnel, std::nullopt), true},
        {"a status request", WireCodec::encode(ProviderRequest::status()), true},
        {"not a request at all", "plain bytes", true},
    };
    for (const auto& tc : messages) {
        SCOPED_TRACE(tc.name);
        auto r = asNobody({"send", theirID, tc.message});
        ASSERT_TRUE(r.contains("data")) << r.dump();
        EXPECT_EQ(r["data"], tc.relayed ? tc.message : notValid);  // the test provider echoes these
    }

    // Root is not held to its own tunnel IDs.
    ASSERT_FALSE(start(mine.identifier));
    ASSERT_TRUE(waitForStatus(mine.identifier, Status::connected));
    // One request stores under the other user's ID, the other deletes under root's own. Both must
    // come back as echoes, so both have reached the provider.
    for (const auto& message : {store(theirTunnel, "[Interface]\n"), store(myTunnel, std::nullopt)}) {
        auto r = await<Result<std::optional<Bytes>>>([&](auto done) {
            client().sendProviderMessage(mine.identifier, Bytes(message.begin(), message.end()), done);
        });
        ASSERT_TRUE(r.ok()) << r.error().localizedDescription;
        ASSERT_TRUE(r.value());
        EXPECT_EQ(text(*r.value()), message);
    }
}

// Sends all the bad requests over one connection, one after the other. Each must yield exactly one
// error line and leave the stream in step, because the next case is read from the same socket and
// buffer.
TEST_F(NetdTest, MalformedAndOversizedRequestsGetAnErrorAndTheDaemonKeepsServing) {
    int fd = connectRaw(socketPath());
    ASSERT_GE(fd, 0);
    std::string buffer;
    // Planted in most of the bad requests and searched for in each reply: an error must not repeat
    // what the client sent.
    const std::string marker = "SECRET-0x5eed";
    // Some cases depend on size: 200 nested arrays for depth, and 300 * 1024 = 307200 bytes of
    // padding for length. The NUL is appended as a character to a std::string, which keeps it and
    // what follows; inside a C string literal it would end the text.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "not json " + marker},
        {"not an object", "[1,2,3]"},
        {"identifier of the wrong type", R"({"id":")" + marker + R"(","op":"hello"})"},
        {"fractional identifier", R"({"id":1.5,"op":"hello"})"},
        {"negative identifier", R"({"id":-1,"op":"hello"})"},
        {"operation missing", R"({"id":1})"},
        {"unknown operation", R"({"id":2,"op":")" + marker + R"("})"},
        {"wrong type inside a configuration", R"({"id":3,"op":"save","configuration":{"isEnabled":")" +
                                                  marker + R"(","isOnDemandEnabled":false}})"},
        {"nested value in a dictionary",
         R"({"id":4,"op":"save","configuration":{"isEnabled":true,"isOnDemandEnabled":false,"protocol":{"providerBundleIdentifier":"x","providerConfiguration":{"k":[")" +
             marker + R"("]}}}})"},
        {"too deep", std::string(200, '[') + std::string(200, ']')},
        {"oversized", R"({"id":5,"op":"hello","pad":")" + std::string(300 * 1024, 'a') + marker + R"("})"},
        {"bad base64", R"({"id":6,"op":"sendMessage","identifier":"x","data":"*)" + marker + R"(*"})"},
        {"a NUL and more bytes after the request", std::string(R"({"id":7,"op":"hello"})") + '\0' + marker},
    };
    for (const auto& [name, line] : cases) {
        SCOPED_TRACE(name);
        writeAll(fd, line + "\n");
        std::string reply = readLine(fd, buffer);
        // The last argument turns exceptions off. A reply that does not parse gives a discarded
        // value, which is not an object, so the next line fails and prints the raw text.
        auto j = Json::parse(reply, nullptr, false);
        ASSERT_TRUE(j.is_object()) << reply;
        ASSERT_TRUE(j.contains("error")) << reply;
        EXPECT_FALSE(contains(reply, marker)) << reply;
        // Two codes are allowed because a request can be bad in its form and also name a
        // configuration that does not exist, as the one with the identifier "x" does.
        EXPECT_TRUE(j["error"]["code"] == static_cast<int>(NetdErrorCode::invalidRequest) ||
                    j["error"]["code"] == static_cast<int>(NetdErrorCode::configurationNotFound))
            << reply;
    }
    // The same connection still works after the oversized and the NUL cases, so the daemon has
    // skipped exactly to the end of each bad line.
    writeAll(fd, "{\"id\":9,\"op\":\"hello\"}\n");
    auto hello = Json::parse(readLine(fd, buffer), nullptr, false);
    EXPECT_EQ(hello["id"], 9);
    EXPECT_TRUE(hello.contains("result"));

    // A request left unfinished is cut off after the time limit.
    writeAll(fd, "{\"id\":10,\"op\":");
    // The raw socket gives up reading after 10 s, so the daemon's own limit has to run out before
    // that. The error line comes first, then the end of the connection.
    auto late = Json::parse(readLine(fd, buffer), nullptr, false);
    EXPECT_TRUE(late.contains("error")) << late.dump();
    EXPECT_EQ(readLine(fd, buffer), "");  // closed
    close(fd);

    // Clients that hang up without reading their answers and events.
    Json configuration = wire::toJson(makeConfiguration("hangup"));
    // Closing at once makes the daemon write to sockets whose other end is gone. Such a write
    // raises SIGPIPE, which ends a process by default, or fails with EPIPE; fifty rounds give both
    // the answers and the events a chance to hit it.
    for (int i = 0; i < 50; ++i) {
        int quitter = connectRaw(socketPath());
        ASSERT_GE(quitter, 0);
        writeAll(quitter, "{\"id\":1,\"op\":\"hello\"}\n" +
                              Json{{"id", 2}, {"op", "save"}, {"configuration", configuration}}.dump() +
                              "\n");
        close(quitter);
    }

    // The fixture's client still gets an answer, so the hang-ups have not ended the daemon.
    auto all =
        await<Result<std::vector<Configuration>>>([&](auto done) { client().loadAllConfigurations(done); });
    EXPECT_TRUE(all.ok());
}

// Kills the provider with SIGKILL, which it cannot handle, so there is no orderly stop and the
// daemon has to notice the end and clean up by itself.
TEST_F(NetdTest, AProviderKilledMidSessionLeavesTheTunnelDisconnectedWithAnError) {
    auto c = save(makeConfiguration("killed"));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    auto info = message(c.identifier, {{"cmd", "info"}});
    ASSERT_TRUE(info.ok());
    pid_t pid = Json::parse(text(*info.value()))["pid"];

    // A message in flight when the provider dies is answered without data.
    auto pending = std::async(std::launch::async, [&] {
        // message() blocks until it is answered, hence the second thread. The delay of 20 s is far
        // longer than the steps up to the kill, so the message is still open when the provider
        // dies.
        return message(c.identifier, {{"cmd", "delay"}, {"ms", 20000}});
    });
    // Waits until the provider has logged the message. Without this the kill could come before the
    // message arrives, and the test would no longer cover one in flight.
    ASSERT_TRUE(waitForLog("killed", [](const auto& log) { return log.back().value("cmd", "") == "delay"; }));
    kill(pid, SIGKILL);
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    auto late = pending.get();
    ASSERT_TRUE(late.ok());
    EXPECT_FALSE(late.value().has_value());
    auto error = lastError(c.identifier);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, netdErrorDomain);
    EXPECT_EQ(error->code, static_cast<std::int64_t>(NetdErrorCode::providerFailed));
    EXPECT_TRUE(contains(ip({"link", "show", "utun0"}), "does not exist"));

    // The daemon serves on, with a new provider.
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    auto again = message(c.identifier, {{"cmd", "info"}});
    ASSERT_TRUE(again.ok());
    // A different process ID proves that a new provider was started.
    EXPECT_NE(Json::parse(text(*again.value()))["pid"], pid);
}

TEST_F(NetdTest, AProviderThatDoesNotFinishStoppingIsEnded) {
    auto c = save(makeConfiguration("stuck", {{"TestStop", std::string("hang")}}));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    ASSERT_FALSE(stop(c.identifier));
    // Can be checked without waiting: the provider hangs in its stop, so the tunnel stays in this
    // state until the daemon ends the process.
    EXPECT_EQ(client().status(c.identifier), Status::disconnecting);
    // The daemon's patience with a hanging provider must be shorter than the 30 s that
    // waitForStatus() allows.
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    EXPECT_FALSE(lastError(c.identifier));  // it was asked to stop: not a failure
    EXPECT_TRUE(contains(ip({"link", "show", "utun0"}), "does not exist"));
}

TEST_F(NetdTest, ACancelFromTheProviderEndsTheTunnelWithItsError) {
    auto c = save(makeConfiguration("cancel"));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    // The code given here travels through the provider's cancel and comes back from lastError()
    // below, next to the provider's own domain. The stop that follows is logged with the reason
    // providerFailed.
    ASSERT_TRUE(message(c.identifier, {{"cmd", "cancel"}, {"code", 6}}).ok());
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    EXPECT_EQ(providerLog("cancel").back()["reason"], static_cast<int>(StopReason::providerFailed));
    auto error = lastError(c.identifier);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, TulvoIdentifiers::extensionBundleID);
    EXPECT_EQ(error->code, 6);
    EXPECT_EQ(error->localizedDescription, "cancelled by test");

    // Without an error the stop gives no reason, and the last error stays.
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    ASSERT_TRUE(message(c.identifier, {{"cmd", "cancel"}}).ok());
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    EXPECT_EQ(providerLog("cancel").back()["reason"], static_cast<int>(StopReason::none));
    // Still the 6 from the first cancel: ending without an error does not clear the stored one.
    EXPECT_EQ(lastError(c.identifier)->code, 6);
}

// Checks the two ways in which someone else could change what the daemon executes: a folder open
// to all lets anyone swap the file although the file itself is protected, and a group-writable
// file can be changed in place.
TEST_F(NetdTest, AProviderOthersMayChangeIsNeverRun) {
    struct Case {
        const char* name;
        mode_t folderMode;
        mode_t fileMode;
    };
    const std::vector<Case> cases = {
        {"in a folder everybody may write", 0777, 0755},
        {"writable by its group", 0755, 0775},
    };
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The counter goes up here, so the folder and the configuration of one round differ in
        // number: the first round uses the folder unsafe0 and the configuration unsafe1. The log
        // is looked up under the configuration's name.
        std::string folder = dir() + "/unsafe" + std::to_string(n++);
        mkdir(folder.c_str(), 0755);
        testsupport::runChecked({"cp", providerPath(), folder + "/provider"});
        // The modes are set explicitly after the copy, because those given by mkdir and cp are cut
        // down by the process's umask, which could remove the very write bits under test.
        chmod(folder.c_str(), tc.folderMode);
        chmod((folder + "/provider").c_str(), tc.fileMode);
        // The provider's path is a command-line argument, so another provider needs a new daemon.
        stopDaemon();
        startDaemon({"--provider", folder + "/provider"});

        auto c = save(makeConfiguration("unsafe" + std::to_string(n)));
        auto refused = start(c.identifier);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->code, static_cast<std::int64_t>(NetdErrorCode::providerUnavailable));
        EXPECT_TRUE(providerLog("unsafe" + std::to_string(n)).empty());  // it never ran
        auto props = await<Result<std::vector<ExtensionProperties>>>([&](auto done) {
            client().requestExtensionProperties(TulvoIdentifiers::extensionBundleID, done);
        });
        ASSERT_TRUE(props.ok());
        ASSERT_EQ(props.value().size(), 1u);
        // The extension is still listed, but as not enabled, so an app can tell a refused provider
        // from an unknown identifier, for which the list is empty.
        EXPECT_FALSE(props.value()[0].isEnabled);
        // Shared with both callbacks, so that one which comes after the test has given up still
        // finds a live promise.
        auto failed = std::make_shared<std::promise<Error>>();
        ActivationDelegate d;
        d.didFailWithError = [failed](const Error& e) { failed->set_value(e); };
        // An unexpected success delivers an empty error. The checks below then fail at once
        // instead of after the wait of 10 s.
        d.didFinishWithResult = [failed](ActivationResult) { failed->set_value(Error{}); };
        client().submitActivation(TulvoIdentifiers::extensionBundleID, "1", "1", d);
        auto f = failed->get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto e = f.get();
        EXPECT_EQ(e.domain, activationErrorDomain);
        EXPECT_EQ(e.code, ActivationErrorCode::codeSignatureInvalid);
    }
}

// Replaces resolvconf with a script that records its arguments and its standard input, which makes
// the calls visible without touching the machine's resolver.
TEST_F(NetdTest, DnsGoesThroughResolvconfAndLeavesWithTheTunnel) {
    std::string calls = dir() + "/resolvconf.calls";
    std::string fake = dir() + "/resolvconf";
    // Both commands append, so the file holds the calls in order: a line with the arguments, then
    // whatever was piped in. The later -d call is therefore found behind the -a call.
    std::ofstream(fake) << "#!/bin/sh\necho \"args $*\" >> " << calls << "\ncat >> " << calls << "\n";
    chmod(fake.c_str(), 0755);
    stopDaemon();
    startDaemon({"--dns", "resolvconf", "--resolvconf", fake});

    TunnelNetworkSettings s;
    s.tunnelRemoteAddress = "127.0.0.1";
    s.ipv4Settings = IPv4Settings{{"10.4.0.2"}, {"255.255.255.0"}, {}};
    s.dnsSettings =
        DNSSettings{{"10.4.0.53", "fd04::53"}, std::vector<std::string>{"corp.example"}, std::nullopt};
    auto c = save(makeConfiguration("dns", {{"TestSettings", settingsJson(s).dump()}}));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    auto read = [&] { return run({"cat", calls}); };
    // An exact match on the whole file: one call so far, the servers in the order given and the
    // search domain last.
    EXPECT_EQ(read(), "args -a utun0\nnameserver 10.4.0.53\nnameserver fd04::53\nsearch corp.example\n");
    ASSERT_FALSE(stop(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    EXPECT_TRUE(contains(read(), "args -d utun0\n"));
}

// Compares the complete list before and after a restart, from two clients: the fixture's, and one
// that stays connected while the daemon goes away. The configurations use varied values so that a
// loss in storing them shows up.
TEST_F(NetdTest, TheDaemonRestartedKeepsItsConfigurations) {
    auto a = makeConfiguration("a");
    a.isOnDemandEnabled = true;
    // The order of the rules matters and has to survive as well. "Büro" checks that a network name
    // outside ASCII is stored unchanged.
    a.onDemandRules = std::vector<OnDemandRule>{
        {OnDemandRuleAction::disconnect, InterfaceTypeMatch::wifi, {"Home", "Büro"}},
        {OnDemandRuleAction::connect, InterfaceTypeMatch::wifi, {}},
        {OnDemandRuleAction::ignore, InterfaceTypeMatch::ethernet, {}}};
    // An integer among the string values, to see that its type is kept and not turned into text.
    a.protocolConfiguration->providerConfiguration["Number"] = std::int64_t{42};
    auto b = makeConfiguration("b");
    b.isEnabled = false;
    save(a);
    save(b);
    // A client that stays across the restart hears of it and reconnects by itself.
    ClientOptions watcherOptions;
    watcherOptions.socketPath = socketPath();
    // A short delay, so that the watcher is back well within the time that eventually() allows.
    watcherOptions.reconnectDelay = std::chrono::milliseconds(50);
    Client watcher(nullptr, watcherOptions);
    // Atomic because the handler may run on a thread of the client while the test polls the value.
    std::atomic<int> changes{0};
    watcher.setConfigurationsChangedHandler([&] { ++changes; });
    ASSERT_TRUE(await<Result<std::vector<Configuration>>>([&](auto done) {
                    watcher.loadAllConfigurations(done);
                }).ok());  // connected before the restart
    auto before =
        await<Result<std::vector<Configuration>>>([&](auto done) { client().loadAllConfigurations(done); });
    ASSERT_TRUE(before.ok());
    ASSERT_EQ(before.value().size(), 2u);

    stopDaemon();
    startDaemon();
    auto after =
        await<Result<std::vector<Configuration>>>([&](auto done) { client().loadAllConfigurations(done); });
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value(), before.value());
    EXPECT_TRUE(eventually([&] { return changes >= 2; }));  // lost, then back
    EXPECT_TRUE(
        eventually([&] { return watcher.status(after.value()[0].identifier) == Status::disconnected; }));
    auto seen =
        await<Result<std::vector<Configuration>>>([&](auto done) { watcher.loadAllConfigurations(done); });
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen.value(), before.value());
    struct stat st {};
    ASSERT_EQ(stat((dir() + "/state").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions. 0700 keeps the
    // stored configurations to the daemon's own user.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// SIGKILL gives the daemon no chance to remove anything. The route to the remote end lies on the
// physical link and not on the tunnel device, so it outlives both the daemon and the provider and
// is left for the next start to clean up.
TEST_F(NetdTest, ADaemonThatDiedMidSessionCleansUpOnItsNextStart) {
    addPhysicalNetwork();
    TunnelNetworkSettings s;
    s.tunnelRemoteAddress = "198.51.100.8";
    s.ipv4Settings = IPv4Settings{{"10.3.0.2"}, {"255.255.255.255"}, {IPv4Route::defaultRoute()}};
    auto c = save(makeConfiguration("crash", {{"TestSettings", settingsJson(s).dump()}}));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    // The route must be there before the kill, or its absence at the end would say nothing about
    // the cleanup.
    ASSERT_TRUE(contains(ip({"route"}), "198.51.100.8 via 10.77.0.1"));
    stopDaemon(SIGKILL);
    // The provider notices and ends; the device goes with it, the outside host route stays.
    ASSERT_TRUE(eventually([&] { return contains(ip({"link", "show", "utun0"}), "does not exist"); }));
    startDaemon();
    // The new process did not add this route itself, so it can know of it only from what the
    // earlier one left behind.
    EXPECT_TRUE(eventually([&] { return !contains(ip({"route"}), "198.51.100.8"); })) << ip({"route"});
    EXPECT_TRUE(waitForStatus(c.identifier, Status::disconnected));
}

// Drives the rules first with a real route change, then with simulated networks, which take the
// place of the real one although the Ethernet route is still there.
TEST_F(NetdTest, OnDemandRulesConnectAndDisconnectWithTheNetwork) {
    addPhysicalNetwork(false);
    auto c = makeConfiguration("ondemand");
    c.isOnDemandEnabled = true;
    // The order decides: on the network "Home" both Wi-Fi rules match and the first must win, so
    // the tunnel goes down. "Cafe" does not match the name in the first rule and falls through to
    // the second, which connects.
    c.onDemandRules =
        std::vector<OnDemandRule>{{OnDemandRuleAction::disconnect, InterfaceTypeMatch::wifi, {"Home"}},
                                  {OnDemandRuleAction::connect, InterfaceTypeMatch::wifi, {}},
                                  {OnDemandRuleAction::connect, InterfaceTypeMatch::ethernet, {}}};
    c = save(c);
    // No default route: no network, nothing happens.
    EXPECT_FALSE(eventually([&] { return client().status(c.identifier) != Status::disconnected; },
                            std::chrono::milliseconds(500)));

    // A default route over Ethernet appears: the rules connect the tunnel, without options.
    testsupport::runChecked({"ip", "-n", netns().name(), "route", "add", "default", "via", "10.77.0.1"});
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    auto log = providerLog("ondemand");
    ASSERT_FALSE(log.empty());
    // Nobody called start(), so there are no options to hand over and the provider sees null.
    EXPECT_TRUE(log[0]["options"].is_null());

    auto simulate = [&](std::optional<SimulatedNetwork> n) {
        // An ASSERT inside a lambda leaves the lambda and not the test, so a failed simulation is
        // recorded and the test runs on.
        ASSERT_FALSE(await<std::optional<Error>>([&](auto done) { client().simulateNetwork(n, done); }));
    };
    simulate(SimulatedNetwork{"wifi", "wlan0", "Home"});  // trusted network: disconnect
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    // A stop by a rule carries no reason, unlike one by the user, which is logged as
    // userInitiated.
    EXPECT_EQ(providerLog("ondemand").back()["reason"], static_cast<int>(StopReason::none));
    simulate(SimulatedNetwork{"wifi", "wlan0", "Cafe"});
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    simulate(SimulatedNetwork{"none", "", ""});
    EXPECT_EQ(client().status(c.identifier), Status::connected);  // no rule says to disconnect

    // With on demand off nothing starts it.
    ASSERT_FALSE(stop(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::disconnected));
    c.isOnDemandEnabled = false;
    save(c);
    simulate(SimulatedNetwork{"wifi", "wlan0", "Cafe"});
    // A check that something does not happen: it takes the full 500 ms when all is well and ends
    // early only if the tunnel leaves disconnected. "Cafe" is the network that connected it
    // before, so switching on demand off is what makes the difference.
    EXPECT_FALSE(eventually([&] { return client().status(c.identifier) != Status::disconnected; },
                            std::chrono::milliseconds(500)));
}

// Sets up a race between two starts of one configuration: the one its rules trigger on saving,
// without options, and the user's, with options. Whichever gets ahead, the tunnel that stays must
// have the user's options.
TEST_F(NetdTest, AStartsOptionsWinOverTheOnDemandStartThatASaveBegan) {
    // The network has to be in place before the save, so that the rule matches at that moment and
    // the save itself sets off the first start.
    ASSERT_FALSE(await<std::optional<Error>>([&](auto done) {
        client().simulateNetwork(SimulatedNetwork{"ethernet", "eth0", ""}, done);
    }));
    auto c = makeConfiguration("raced");
    c.isOnDemandEnabled = true;
    c.onDemandRules = std::vector<OnDemandRule>{{OnDemandRuleAction::connect, InterfaceTypeMatch::any, {}}};
    c = save(c);  // its on-demand start, with no options, begins at once
    const Dictionary options{{"WgQuickConfig", std::string("[Interface]\n")}};
    ASSERT_FALSE(start(c.identifier, options));
    // The tunnel that runs is the one with the start's options.
    Json info;
    // Asks again until the options match, because meanwhile a message may be refused, go
    // unanswered or reach the provider of the first start. The last answer is kept outside the
    // lambda so that a failure can print it.
    EXPECT_TRUE(eventually([&] {
        auto reply = message(c.identifier, {{"cmd", "info"}});
        if (!reply.ok() || !reply.value()) return false;
        info = Json::parse(text(*reply.value()), nullptr, false);
        return info.is_object() && info["options"] == wire::toJson(options);
    })) << info.dump();
    EXPECT_EQ(client().status(c.identifier), Status::connected);
}

TEST_F(NetdTest, SleepWaitsForTheProviderAndWakeFollows) {
    // The value says whether a provider had to be told; ok() with false is the normal result when
    // no tunnel is running.
    auto idle = await<Result<bool>>([&](auto done) { client().simulateSleep(done); });
    ASSERT_TRUE(idle.ok());
    EXPECT_FALSE(idle.value());  // no provider yet

    auto c = save(makeConfiguration("sleepy"));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    auto slept = await<Result<bool>>([&](auto done) { client().simulateSleep(done); });
    ASSERT_TRUE(slept.ok());
    EXPECT_TRUE(slept.value());
    auto names = calls(providerLog("sleepy"));
    // Needed before the subtraction below: size() is unsigned, so with a single entry size() - 2
    // would wrap around to a huge index.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "sleep");
    EXPECT_EQ(names.back(), "sleepCompleted");  // the answer came after the provider finished
    ASSERT_FALSE(await<std::optional<Error>>([&](auto done) { client().simulateWake(done); }));
    // Polled, because the answer to simulateWake() does not promise that the provider has already
    // logged the call.
    EXPECT_TRUE(waitForLog("sleepy", [](const auto& log) { return log.back()["call"] == "wake"; }));
    EXPECT_EQ(client().status(c.identifier), Status::connected);
}

TEST_F(NetdTest, LogindSleepIsRelayedUnderADelayInhibitor) {
    // A private system bus with a stand-in for logind on it.
    std::string busSocket = dir() + "/system_bus";
    std::string busConfig = dir() + "/bus.conf";
    std::ofstream(busConfig)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>unix:path="
        << busSocket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
           "<allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
           "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/>"
           "<allow receive_type=\"method_return\"/><allow receive_type=\"error\"/>"
           "<allow receive_type=\"signal\"/></policy></busconfig>\n";
    const testsupport::ChildProcess bus = testsupport::startBus(busConfig, busSocket);
    std::string address = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + busSocket;
    // Declared after the bus and therefore destroyed before it, since locals go in reverse order.
    testsupport::ChildProcess logind({fakeLogindPath()}, {address});
    ASSERT_TRUE(eventually([&] { return contains(logind.output(), "ready"); })) << logind.output();
    // The output keeps growing, so these are totals since the start: a second inhibitor shows as a
    // count of 2, not 1.
    auto count = [&](const std::string& what) {
        std::string out = logind.output();
        std::size_t n = 0;
        for (auto at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };

    // The monitor is an option for the next start, so the daemon that SetUp left running has to be
    // stopped first.
    stopDaemon();
    setDaemonSleepMonitor({address});
    startDaemon();
    // The inhibitor must be held from the start, before any tunnel exists. Taking it when sleep is
    // announced would be too late to delay it.
    ASSERT_TRUE(eventually([&] { return count("inhibitor taken") == 1; })) << logind.output();
    auto c = save(makeConfiguration("logind"));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));

    kill(logind.pid(), SIGUSR1);  // going to sleep
    ASSERT_TRUE(eventually([&] { return count("inhibitor released") == 1; })) << logind.output();
    // The inhibitor was let go only after the provider had finished.
    auto names = calls(providerLog("logind"));
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "sleep");
    EXPECT_EQ(names.back(), "sleepCompleted");

    kill(logind.pid(), SIGUSR2);  // woke
    EXPECT_TRUE(waitForLog("logind", [](const auto& log) { return log.back()["call"] == "wake"; }));
    // An inhibitor that was let go cannot delay the next sleep, so the daemon has to take a new
    // one after waking.
    EXPECT_TRUE(eventually([&] { return count("inhibitor taken") == 2; })) << logind.output();
    stopDaemon();
}

// Puts three files into the profiles folder, of which one is usable, and follows that one through
// listing, refused changes, a start and the removal of its file.
TEST_F(NetdTest, ProfileInstalledConfigurationsAreListedStartedAndProtected) {
    // The profile does not go through makeConfiguration(), so it has to name its log file itself
    // for providerLog("profile") to find it.
    std::string logFile = logPath("profile");
    std::ofstream(dir() + "/profiles/office.json")
        << R"({"name":"Office","serverAddress":"vpn.example.org","providerConfiguration":{"WgQuickConfig":"[Interface]\n","TestLog":")"
        << logFile << R"("}})";
    std::ofstream(dir() + "/profiles/open.json") << R"({"name":"Writable by all"})";
    // The mode is set explicitly, as the umask would otherwise keep the file from being writable
    // by all.
    chmod((dir() + "/profiles/open.json").c_str(), 0666);
    std::ofstream(dir() + "/profiles/broken.json") << R"({"name": )";

    auto all =
        await<Result<std::vector<Configuration>>>([&](auto done) { client().loadAllConfigurations(done); });
    ASSERT_TRUE(all.ok());
    // Only the good file counts. The one writable by all and the one cut off in the middle are
    // left out, and neither stops the good one from being listed.
    ASSERT_EQ(all.value().size(), 1u);
    auto p = all.value()[0];
    EXPECT_TRUE(p.isProfileInstalled);
    EXPECT_EQ(p.localizedDescription, "Office");
    // Found while this client was connected: its status came before the list did.
    EXPECT_EQ(client().status(p.identifier), Status::disconnected);
    // The file names no provider; the daemon fills in the app's own extension.
    EXPECT_EQ(p.protocolConfiguration->providerBundleIdentifier, TulvoIdentifiers::extensionBundleID);
    EXPECT_EQ(std::get<std::string>(p.protocolConfiguration->providerConfiguration.at("WgQuickConfig")),
              "[Interface]\n");

    // Even root, who may do everything else here, cannot save or remove it through the socket: a
    // profile is changed through its file.
    auto saved = await<Result<Configuration>>([&](auto done) { client().saveConfiguration(p, done); });
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().code, static_cast<std::int64_t>(NetdErrorCode::permissionDenied));
    auto removed =
        await<std::optional<Error>>([&](auto done) { client().removeConfiguration(p.identifier, done); });
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->code, static_cast<std::int64_t>(NetdErrorCode::permissionDenied));

    ASSERT_FALSE(start(p.identifier));
    ASSERT_TRUE(waitForStatus(p.identifier, Status::connected));
    auto log = providerLog("profile");
    EXPECT_TRUE(log[0]["options"].is_null());
    EXPECT_EQ(log[0]["protocol"]["serverAddress"], "vpn.example.org");

    // The profile goes away: its running tunnel is stopped as a removed configuration.
    std::remove((dir() + "/profiles/office.json").c_str());
    all = await<Result<std::vector<Configuration>>>([&](auto done) { client().loadAllConfigurations(done); });
    EXPECT_TRUE(all.value().empty());
    // Being gone from the list does not mean that the tunnel has already stopped, so the stop is
    // awaited in the log.
    EXPECT_TRUE(waitForLog("profile", [](const auto& calls) {
        return calls.back()["call"] == "stop" &&
               calls.back()["reason"] == static_cast<int>(StopReason::configurationRemoved);
    }));
    // The final status is invalid and not disconnected, because the configuration itself no longer
    // exists.
    EXPECT_TRUE(waitForStatus(p.identifier, Status::invalid));
}

// Separates two effects that are easy to confuse: saving an enabled configuration only switches
// the others off, while starting one actually ends the tunnel that is running.
TEST_F(NetdTest, OneTunnelAtATimeAndEnablingOneDisablesTheOthers) {
    auto a = save(makeConfiguration("first"));
    ASSERT_FALSE(start(a.identifier));
    ASSERT_TRUE(waitForStatus(a.identifier, Status::connected));
    auto b = save(makeConfiguration("second"));

    auto reloaded =
        await<Result<Configuration>>([&](auto done) { client().loadConfiguration(a.identifier, done); });
    ASSERT_TRUE(reloaded.ok());
    EXPECT_FALSE(reloaded.value().isEnabled);                     // the save of the second one disabled it
    EXPECT_EQ(client().status(a.identifier), Status::connected);  // but left it running

    ASSERT_FALSE(start(b.identifier));
    ASSERT_TRUE(waitForStatus(b.identifier, Status::connected));
    // Checked without waiting: the first tunnel must be down before the second one counts as
    // connected. The second getting the name utun0 again shows the same, since the first device
    // has to be gone for that.
    EXPECT_EQ(client().status(a.identifier), Status::disconnected);
    EXPECT_EQ(providerLog("first").back()["reason"], static_cast<int>(StopReason::superseded));
    EXPECT_EQ(providerLog("second")[0]["interfaceName"], "utun0");

    // Removing the running one stops it as removed.
    ASSERT_FALSE(
        await<std::optional<Error>>([&](auto done) { client().removeConfiguration(b.identifier, done); }));
    ASSERT_TRUE(waitForStatus(b.identifier, Status::invalid));
    EXPECT_EQ(providerLog("second").back()["reason"], static_cast<int>(StopReason::configurationRemoved));
    auto gone =
        await<Result<Configuration>>([&](auto done) { client().loadConfiguration(b.identifier, done); });
    EXPECT_FALSE(gone.ok());
}

// Sends a slow message and then a quick one. The quick answer has to arrive first, so neither the
// daemon nor the client may hold back messages until the one before is answered.
TEST_F(NetdTest, MessagesMayOverlap) {
    auto c = save(makeConfiguration("overlap"));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    std::string slow = Json{{"cmd", "delay"}, {"ms", 400}}.dump();
    std::string fast = "quick";
    std::mutex lock;
    std::vector<std::string> order;
    std::promise<void> both;
    std::atomic<int> left{2};
    auto record = [&](const std::string& what) {
        // The label is captured by value because the parameter refers to a temporary that is gone
        // by the time the answer arrives. The other variables are locals of the test, which waits
        // below for both answers.
        return [&, what](Result<std::optional<Bytes>> r) {
            {
                std::lock_guard g(lock);
                order.push_back(r.ok() ? what : "error");
            }
            // The decrement is atomic, so exactly one callback sees zero. That matters because
            // setting a promise twice throws.
            if (--left == 0) both.set_value();
        };
    };
    client().sendProviderMessage(c.identifier, Bytes(slow.begin(), slow.end()), record("slow"));
    client().sendProviderMessage(c.identifier, Bytes(fast.begin(), fast.end()), record("fast"));
    ASSERT_EQ(both.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Read without the lock: both callbacks have added their entry before the promise was set, and
    // the wait on its future makes those writes visible here. A failed message would appear as
    // "error" and break the comparison.
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST_F(NetdTest, ExtensionPropertiesAndActivation) {
    auto props = await<Result<std::vector<ExtensionProperties>>>(
        [&](auto done) { client().requestExtensionProperties(TulvoIdentifiers::extensionBundleID, done); });
    ASSERT_TRUE(props.ok());
    ASSERT_EQ(props.value().size(), 1u);
    auto installed = props.value()[0];
    EXPECT_TRUE(installed.isEnabled);
    EXPECT_FALSE(installed.isAwaitingUserApproval);
    EXPECT_FALSE(installed.bundleShortVersion.empty());
    auto other = await<Result<std::vector<ExtensionProperties>>>(
        [&](auto done) { client().requestExtensionProperties("org.example.none", done); });
    // Asking for an unknown extension is not an error; the list is simply empty.
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other.value().empty());

    // What one activation led to. Exactly one of result and error is filled in when it ends; both
    // stay empty if it does not end in time.
    struct Outcome {
        bool asked = false;
        bool approval = false;
        std::optional<ActivationResult> result;
        std::optional<Error> error;
    };
    // Turns the callbacks of an activation into one blocking call. The answer to a replacement
    // question is fixed in advance, and the outcome is shared with the callbacks so that a late
    // one still has somewhere to write.
    auto activate = [&](const std::string& version, ReplacementAction answer,
                        std::function<void()> onApproval = nullptr) {
        auto outcome = std::make_shared<Outcome>();
        auto done = std::make_shared<std::promise<void>>();
        ActivationDelegate d;
        d.actionForReplacingExtension = [outcome, answer](const ExtensionProperties&,
                                                          const ExtensionProperties&) {
            outcome->asked = true;
            return answer;
        };
        d.requestNeedsUserApproval = [outcome, onApproval] {
            outcome->approval = true;
            if (onApproval) onApproval();
        };
        d.didFinishWithResult = [outcome, done](ActivationResult r) {
            outcome->result = r;
            done->set_value();
        };
        d.didFailWithError = [outcome, done](const Error& e) {
            outcome->error = e;
            done->set_value();
        };
        client().submitActivation(TulvoIdentifiers::extensionBundleID, installed.bundleShortVersion, version,
                                  d);
        // An EXPECT because an ASSERT returns without a value, which does not compile in a lambda
        // that returns an Outcome.
        EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
        return *outcome;
    };

    // The version that is already installed raises no question, so the answer passed here is not
    // used.
    auto same = activate(installed.bundleVersion, ReplacementAction::replace);
    EXPECT_FALSE(same.asked);
    EXPECT_EQ(same.result, ActivationResult::completed);
    // Adding a digit gives a version string that differs from the installed one, whatever that is;
    // "7" would become "70". The difference is what leads to the question.
    auto replaced = activate(installed.bundleVersion + "0", ReplacementAction::replace);
    EXPECT_TRUE(replaced.asked);
    EXPECT_EQ(replaced.result, ActivationResult::completed);
    // The same version as just before, now answered with cancel. It is expected to count as a
    // replacement again, and refusing it ends the request with an error instead of a result.
    auto cancelled = activate(installed.bundleVersion + "0", ReplacementAction::cancel);
    ASSERT_TRUE(cancelled.error);
    EXPECT_EQ(cancelled.error->domain, activationErrorDomain);
    EXPECT_EQ(cancelled.error->code, ActivationErrorCode::requestCanceled);

    // With approval required, nothing runs until an administrator approves.
    stopDaemon();
    // Approval is a matter of how the daemon was started, so it takes a restart. The start below
    // is then refused as providerUnavailable until somebody approves.
    startDaemon({"--require-approval"});
    auto c = save(makeConfiguration("approval"));
    auto refused = start(c.identifier);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, static_cast<std::int64_t>(NetdErrorCode::providerUnavailable));
    auto approveCommand = [&] {
        // run() waits for the command to finish, and this is called from inside the client's
        // callback. A thread of its own lets the callback return at once while the approval
        // reaches the daemon over another connection.
        std::thread([this] { run({netdPath(), "approve", "--socket", socketPath()}); }).detach();
    };
    // The version is unchanged, so this time the approval and not a replacement is what the
    // request waits for. The callback gives it, and the activation then completes.
    auto approved = activate(installed.bundleVersion, ReplacementAction::replace, approveCommand);
    EXPECT_TRUE(approved.approval);
    EXPECT_EQ(approved.result, ActivationResult::completed);
    props = await<Result<std::vector<ExtensionProperties>>>(
        [&](auto done) { client().requestExtensionProperties(TulvoIdentifiers::extensionBundleID, done); });
    EXPECT_TRUE(props.value()[0].isEnabled);
    // The same configuration that was refused before the approval now starts, without having been
    // saved again.
    EXPECT_FALSE(start(c.identifier));
    EXPECT_TRUE(waitForStatus(c.identifier, Status::connected));
}

}  // namespace
}  // namespace tulvo::netext::testing
