// One tulvo-netd shared by two users, root and nobody: what one of them can reach of the other's
// through it, and what one of them can do to the service the other uses.
#include "NetdHarness.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/WGKey.hpp"
#include "TulvoKit/WireCodec.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tulvo::netext::testing {
namespace {

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

std::string tunnelIDOf(const Configuration& c) {
    return std::get<std::string>(c.protocolConfiguration->providerConfiguration.at("TunnelID"));
}

std::vector<Json> callsIn(const std::vector<Json>& log, const std::string& call) {
    std::vector<Json> out;
    for (const auto& entry : log)
        if (entry.value("call", "") == call) out.push_back(entry);
    return out;
}

std::set<std::string> asSet(const Json& list) {
    std::set<std::string> out;
    for (const auto& item : list) out.insert(item.get<std::string>());
    return out;
}

std::string request(int id, const std::string& op, Json arguments = Json::object()) {
    arguments["id"] = id;
    arguments["op"] = op;
    return arguments.dump() + "\n";
}

TEST_F(NetdTest, ATunnelIDLetGoStaysItsOwnersUntilTheProviderHasDroppedItsCopy) {
    // A configuration removed, or given another tunnel ID, lets its tunnel ID go: the provider is
    // told (started for it), though no app asked it to delete its copy. With a remove, what it
    // recorded of the configuration goes too; with another ID, the configuration stays.
    struct Case {
        const char* name;
        std::string tunnel;
        std::optional<std::string> renamedTo;  // none: removed
    };
    const Case cases[] = {
        {"removed", "3C1B2A09-8F7E-4D6C-9B5A-4F3E2D1C0B0A", std::nullopt},
        {"given another tunnel ID", "5A0B7C1E-2D3F-4A5B-8C6D-7E8F9A0B1C2D",
         std::string("7D6C5B4A-3928-4716-9504-F3E2D1C0B0A9")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        setProviderBehaviour({{"messages", "echo"}, {"forget", "silent"}});
        auto saved = asNobody({"save", tc.tunnel});
        ASSERT_TRUE(saved.contains("identifier")) << saved.dump();
        const std::string theirs = saved["identifier"];
        const std::size_t forgets = providerCalls("forget").size();
        ASSERT_EQ(asNobody(tc.renamedTo ? std::vector<std::string>{"retunnel", theirs, *tc.renamedTo}
                                        : std::vector<std::string>{"remove", theirs}),
                  Json({{"ok", true}}));
        ASSERT_TRUE(eventually([&] { return providerCalls("forget").size() == forgets + 1; }));
        EXPECT_EQ(providerCalls("forget").back(),
                  Json({{"call", "forget"},
                        {"identifier", tc.renamedTo ? Json(nullptr) : Json(theirs)},
                        {"tunnelID", tc.tunnel}}));

        // Until the provider has dropped it, the tunnel ID stays theirs.
        auto taken = makeConfiguration("taken", {{"TunnelID", tc.tunnel}});
        auto refused =
            await<Result<Configuration>>([&](auto done) { client().saveConfiguration(taken, done); });
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(NetdErrorCode::permissionDenied));

        // A restart tells the provider again; once it has answered, the tunnel ID is free, and a sweep
        // keeps no copy of it.
        setProviderBehaviour({{"messages", "echo"}});
        stopDaemon();
        startDaemon();
        EXPECT_TRUE(eventually([&] { return providerCalls("forget").size() == forgets + 2; }));
        EXPECT_TRUE(eventually([&] {
            auto sweeps = providerCalls("sweep");
            if (sweeps.empty()) return false;
            const auto keep = asSet(sweeps.back()["keep"]);
            return keep.count(tc.tunnel) == 0 && (!tc.renamedTo || keep.count(*tc.renamedTo) == 1);
        }));
        EXPECT_TRUE(eventually([&] {
            return await<Result<Configuration>>([&](auto done) { client().saveConfiguration(taken, done); })
                .ok();
        }));
    }

    // A running tunnel is stopped as removed, and its configuration is forgotten as well.
    auto mine = save(makeConfiguration("mine"));
    ASSERT_FALSE(start(mine.identifier));
    ASSERT_TRUE(waitForStatus(mine.identifier, Status::connected));
    ASSERT_FALSE(
        await<std::optional<Error>>([&](auto done) { client().removeConfiguration(mine.identifier, done); }));
    EXPECT_TRUE(waitForLog("mine", [](const auto& log) {
        return !log.empty() && log.back()["call"] == "stop" &&
               log.back()["reason"] == static_cast<int>(StopReason::configurationRemoved);
    }));
    EXPECT_TRUE(eventually([&] {
        auto calls = providerCalls("forget");
        return std::any_of(calls.begin(), calls.end(), [&](const Json& c) {
            return c["identifier"] == mine.identifier && c["tunnelID"] == tunnelIDOf(mine);
        });
    }));
}

TEST_F(NetdTest, TheProvidersStoredCopiesCountAgainstTheirOwnersStorage) {
    auto second = save(makeConfiguration("second"));
    auto mine = save(makeConfiguration("mine"));  // the enabled one
    const std::string theirTunnel = "0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F";
    const std::string theirOther = "3C1B2A09-8F7E-4D6C-9B5A-4F3E2D1C0B0A";
    const std::string orphan = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
    ASSERT_TRUE(asNobody({"save", theirOther}).contains("identifier"));
    auto theirs = asNobody({"save", theirTunnel});  // the enabled one
    ASSERT_TRUE(theirs.contains("identifier")) << theirs.dump();

    // The provider started after a restart (here for their tunnel) sweeps the copies no one names
    // and reports those it keeps, before it starts a tunnel.
    stopDaemon();
    setProviderBehaviour({{"messages", "echo"},
                          {"copies",
                           {{tunnelIDOf(mine), 100000},
                            {tunnelIDOf(second), 250000},
                            {theirTunnel, 350000},
                            {theirOther, 10},
                            {orphan, 5}}}});
    const std::size_t sweepsBefore = providerCalls("sweep").size();
    startDaemon({"--max-storage-per-user", "400000"});
    const std::string theirID = theirs["identifier"];
    ASSERT_EQ(asNobody({"start", theirID}), Json({{"ok", true}}));
    ASSERT_TRUE(waitForStatus(theirID, Status::connected));
    ASSERT_EQ(providerCalls("sweep").size(), sweepsBefore + 1);
    EXPECT_EQ(asSet(providerCalls("sweep").back()["keep"]),
              (std::set<std::string>{tunnelIDOf(mine), tunnelIDOf(second), theirTunnel, theirOther}));

    // A store request of theirs counts against their storage alone: 350000 of their 400000 bytes
    // are taken.
    const std::string big = WireCodec::encode(ProviderRequest::store(theirOther, std::string(100000, 'y')));
    const auto answer = asNobody({"send", theirID, big});
    ASSERT_TRUE(answer.contains("data")) << answer.dump();
    EXPECT_TRUE(contains(answer["data"], "\"failure\"")) << answer["data"];
    EXPECT_TRUE(contains(answer["data"], "bytes that tulvo-netd keeps for one user")) << answer["data"];
    const std::string small =
        WireCodec::encode(ProviderRequest::store(theirOther, std::string("[Interface]\n")));
    EXPECT_EQ(asNobody({"send", theirID, small})["data"], small);  // relayed

    // Root's copies take 350000 of its 400000 bytes: a configuration of 100000 more is refused, and
    // so is a start whose text would grow a copy past the bound; a text that shrinks it is not.
    auto tooMuch = await<Result<Configuration>>([&](auto done) {
        client().saveConfiguration(makeConfiguration("padded", {{"Pad", std::string(100000, 'x')}}), done);
    });
    ASSERT_FALSE(tooMuch.ok()) << "a configuration past the bound was saved";
    EXPECT_EQ(tooMuch.error().code, static_cast<std::int64_t>(NetdErrorCode::limitReached));
    EXPECT_TRUE(contains(tooMuch.error().localizedDescription,
                         "more than the 400000 bytes that tulvo-netd keeps for one user"))
        << tooMuch.error().localizedDescription;
    auto grows = start(mine.identifier, Dictionary{{"WgQuickConfig", std::string(200000, 'x')}});
    ASSERT_TRUE(grows);
    EXPECT_EQ(grows->code, static_cast<std::int64_t>(NetdErrorCode::limitReached));
    EXPECT_TRUE(callsIn(providerLog("mine"), "start").empty());
    const auto shrinks = start(mine.identifier, Dictionary{{"WgQuickConfig", std::string(50000, 'x')}});
    ASSERT_FALSE(shrinks) << shrinks->localizedDescription;
    ASSERT_TRUE(waitForStatus(mine.identifier, Status::connected));
}

TEST_F(NetdTest, TheProviderLearnsWhoseTunnelItRunsAndWhoAsks) {
    netns().runChecked({"sysctl", "-q", "-w", "net.ipv4.ip_unprivileged_port_start=2000"});
    std::ofstream(profilesDir() + "/office.json") << Json{
        {"name", "Office"},
        {"providerConfiguration",
         {{"WgQuickConfig", "[Interface]\n"},
          {"TestLog", logPath("office")}}}}.dump();
    auto listed = asNobody({"loadAll"});
    ASSERT_EQ(listed["identifiers"].size(), 1u) << listed.dump();
    const std::string office = listed["identifiers"][0];

    // Their own tunnel: its text may not name a port below the one users may bind, and what the
    // provider answers them is of that tunnel alone (not of the profile's they may see too).
    auto saved = asNobody({"save", "0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F"});
    ASSERT_TRUE(saved.contains("identifier")) << saved.dump();
    const std::string theirs = saved["identifier"];
    ASSERT_EQ(asNobody({"start", theirs}), Json({{"ok", true}}));
    const std::string events = WireCodec::encode(ProviderRequest::events());
    ASSERT_TRUE(eventually([&] { return asNobody({"send", theirs, events})["data"] == events; }));
    auto starts = providerCalls("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["identifier"], theirs);
    EXPECT_EQ(starts[0]["lowestListenPort"], 2000);
    auto messages = providerCalls("message");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(asSet(messages.back()["visible"]), (std::set<std::string>{theirs}));
    ASSERT_EQ(asNobody({"stop", theirs}), Json({{"ok", true}}));

    // The profile's text and root's are the administrator's; root may see everything, and what the
    // provider answers root of a tunnel is of that tunnel alone.
    ASSERT_TRUE(eventually([&] { return asNobody({"start", office}) == Json({{"ok", true}}); }));
    ASSERT_TRUE(waitForLog("office", [](const auto& log) { return !callsIn(log, "start").empty(); }));
    EXPECT_EQ(callsIn(providerLog("office"), "start")[0]["lowestListenPort"], 0);
    ASSERT_EQ(asNobody({"stop", office}), Json({{"ok", true}}));
    auto mine = save(makeConfiguration("mine"));
    ASSERT_TRUE(eventually([&] { return !start(mine.identifier); }));
    ASSERT_TRUE(waitForStatus(mine.identifier, Status::connected));
    ASSERT_TRUE(message(mine.identifier, {{"cmd", "info"}}).ok());
    const auto log = providerLog("mine");
    EXPECT_EQ(callsIn(log, "start")[0]["identifier"], mine.identifier);
    EXPECT_EQ(callsIn(log, "start")[0]["lowestListenPort"], 0);
    EXPECT_EQ(callsIn(log, "message").back()["visible"], Json::array({mine.identifier}));
}

TEST_F(NetdTest, RootSeesStopsAndTurnsOffEveryUsersConfigurationButNeitherReadsItsKeysNorDrivesItElse) {
    const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    const std::string text = "[Interface]\nPrivateKey = " + key + "\nAddress = 10.8.0.2/32\n";
    auto saved = asNobody({"saveOnDemand", "0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F", text});
    ASSERT_TRUE(saved.contains("identifier")) << saved.dump();
    const std::string theirs = saved["identifier"];
    auto network = [&] {
        ASSERT_FALSE(await<std::optional<Error>>([&](auto done) {
            client().simulateNetwork(SimulatedNetwork{"ethernet", "eth0", ""}, done);
        }));
    };
    auto staysDown = [&] {
        network();
        return !eventually([&] { return client().status(theirs) != Status::disconnected; },
                           std::chrono::milliseconds(500));
    };
    network();  // their tunnel connects on demand, and root sees it do so
    ASSERT_TRUE(waitForStatus(theirs, Status::connected));

    // Root sees it, with keys of zero bytes in its text.
    auto all =
        await<Result<std::vector<Configuration>>>([&](auto done) { client().loadAllConfigurations(done); });
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.value().size(), 1u);
    const Configuration seen = all.value()[0];
    const std::string shown =
        std::get<std::string>(seen.protocolConfiguration->providerConfiguration.at("WgQuickConfig"));
    EXPECT_FALSE(contains(shown, key)) << shown;
    EXPECT_EQ(shown, "[Interface]\nPrivateKey = " + std::string(43, 'A') + "=\nAddress = 10.8.0.2/32\n");

    // Root may not start, change or remove it.
    auto started = start(theirs);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->code, static_cast<std::int64_t>(NetdErrorCode::permissionDenied));
    auto removed =
        await<std::optional<Error>>([&](auto done) { client().removeConfiguration(theirs, done); });
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->code, static_cast<std::int64_t>(NetdErrorCode::permissionDenied));
    auto renamed = seen;
    renamed.localizedDescription = "root's now";
    auto changed =
        await<Result<Configuration>>([&](auto done) { client().saveConfiguration(renamed, done); });
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().code, static_cast<std::int64_t>(NetdErrorCode::permissionDenied));

    // Root stops it: it stays stopped, across network changes and a restart, until its owner starts it.
    ASSERT_FALSE(stop(theirs));
    ASSERT_TRUE(waitForStatus(theirs, Status::disconnected));
    EXPECT_TRUE(staysDown()) << "on demand brought back the tunnel root stopped";
    stopDaemon();
    startDaemon();
    EXPECT_TRUE(staysDown()) << "on demand brought back the tunnel root stopped, after a restart";
    ASSERT_EQ(asNobody({"start", theirs}), Json({{"ok", true}}));
    ASSERT_TRUE(waitForStatus(theirs, Status::connected));
    ASSERT_EQ(asNobody({"stop", theirs}), Json({{"ok", true}}));  // their own stop holds nothing down
    ASSERT_TRUE(waitForStatus(theirs, Status::disconnected));
    network();
    ASSERT_TRUE(waitForStatus(theirs, Status::connected));

    // Root's own tunnel pushes theirs aside, and theirs stays down after root's ends.
    auto mine = save(makeConfiguration("mine"));
    ASSERT_FALSE(start(mine.identifier));
    ASSERT_TRUE(waitForStatus(mine.identifier, Status::connected));
    EXPECT_EQ(client().status(theirs), Status::disconnected);
    ASSERT_FALSE(stop(mine.identifier));
    ASSERT_TRUE(waitForStatus(mine.identifier, Status::disconnected));
    EXPECT_TRUE(staysDown()) << "on demand brought back the tunnel root's start pushed aside";

    // Root turns it off; the rest stays as its owner saved it.
    ASSERT_EQ(asNobody({"start", theirs}), Json({{"ok", true}}));
    ASSERT_TRUE(waitForStatus(theirs, Status::connected));
    auto off = seen;
    off.isEnabled = false;
    off.isOnDemandEnabled = false;
    auto turnedOff = await<Result<Configuration>>([&](auto done) { client().saveConfiguration(off, done); });
    ASSERT_TRUE(turnedOff.ok()) << turnedOff.error().localizedDescription;
    ASSERT_TRUE(waitForStatus(theirs, Status::disconnected));
    const Json stored = asNobody({"load", theirs})["configuration"];
    EXPECT_EQ(stored["isEnabled"], false);
    EXPECT_EQ(stored["isOnDemandEnabled"], false);
    EXPECT_EQ(stored["localizedDescription"], "theirs");
    EXPECT_EQ(stored["protocol"]["providerConfiguration"]["WgQuickConfig"], text);
    off.isEnabled = true;
    auto turnedOn = await<Result<Configuration>>([&](auto done) { client().saveConfiguration(off, done); });
    ASSERT_FALSE(turnedOn.ok());
    EXPECT_EQ(turnedOn.error().code, static_cast<std::int64_t>(NetdErrorCode::permissionDenied));
}

TEST_F(NetdTest, AProfilesKeysReachNoOneButRoot) {
    const std::string privateKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    const std::string presharedKey = "ERERERERERERERERERERERERERERERERERERERERERE=";
    const std::string peerKey = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
    const std::string text = "[Interface]\r\nprivatekey=" + privateKey +
                             "  # the administrator's\r\nAddress = 10.8.0.2/32\r\nListenPort = 51820\r\n\r\n"
                             "[Peer]\r\nPublicKey = " +
                             peerKey + "\r\nPresharedKey = " + presharedKey +
                             "\r\nEndpoint = vpn.example.org:51820\r\nAllowedIPs = 0.0.0.0/0\r\n";
    std::ofstream(profilesDir() + "/office.json")
        << Json{{"name", "Office"},
                {"providerConfiguration", {{"WgQuickConfig", text}, {"TestLog", logPath("office")}}}}
               .dump();

    // Others get a text that reads as the same configuration, with keys of zero bytes in place of
    // the administrator's.
    TunnelConfig expected = TunnelConfig::fromWgQuick(text, "Office");
    const WGKey zero = *WGKey::fromBase64(std::string(43, 'A') + "=");
    expected.interface.privateKey = zero;
    expected.peers.at(0).presharedKey = zero;
    auto listed = asNobody({"loadAll"});
    ASSERT_EQ(listed["configurations"].size(), 1u) << listed.dump();
    const Json configuration = listed["configurations"][0];
    const std::string office = configuration["identifier"];
    for (const Json& seen : {configuration, asNobody({"load", office})["configuration"]}) {
        const std::string shown = seen["protocol"]["providerConfiguration"]["WgQuickConfig"];
        EXPECT_EQ(shown.find(privateKey), std::string::npos) << shown;
        EXPECT_EQ(shown.find(presharedKey), std::string::npos) << shown;
        EXPECT_EQ(TunnelConfig::fromWgQuick(shown, "Office"), expected) << shown;
    }

    // Root gets the text whole, and so does the provider, whoever starts the tunnel.
    auto all =
        await<Result<std::vector<Configuration>>>([&](auto done) { client().loadAllConfigurations(done); });
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.value().size(), 1u);
    EXPECT_EQ(std::get<std::string>(
                  all.value()[0].protocolConfiguration->providerConfiguration.at("WgQuickConfig")),
              text);
    ASSERT_EQ(asNobody({"start", office}), Json({{"ok", true}}));
    ASSERT_TRUE(waitForLog("office", [](const auto& log) { return !callsIn(log, "start").empty(); }));
    EXPECT_EQ(
        callsIn(providerLog("office"), "start")[0]["protocol"]["providerConfiguration"]["WgQuickConfig"],
        text);
}

TEST_F(NetdTest, WhatOneUserStoresIsBoundedWithAClearError) {
    stopDaemon();
    startDaemon({"--max-storage-per-user", "1000000"});
    auto padded = [&](const std::string& name, std::size_t bytes) {
        return makeConfiguration(name, {{"Pad", std::string(bytes, 'x')}});
    };
    std::vector<Configuration> kept;
    for (int i = 0; i < 4; ++i) kept.push_back(save(padded("big" + std::to_string(i), 240000)));
    auto tooMuch = await<Result<Configuration>>(
        [&](auto done) { client().saveConfiguration(padded("too much", 240000), done); });
    ASSERT_FALSE(tooMuch.ok());
    EXPECT_EQ(tooMuch.error().code, static_cast<std::int64_t>(NetdErrorCode::limitReached));
    EXPECT_TRUE(contains(tooMuch.error().localizedDescription,
                         "more than the 1000000 bytes that tulvo-netd keeps for one user"))
        << tooMuch.error().localizedDescription;
    auto all =
        await<Result<std::vector<Configuration>>>([&](auto done) { client().loadAllConfigurations(done); });
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all.value().size(), 4u);
    // Another user's storage is theirs.
    EXPECT_TRUE(asNobody({"save"}).contains("identifier"));

    // Over a lower bound, what is there stays, may be saved again and shrink, but not grow.
    stopDaemon();
    startDaemon({"--max-storage-per-user", "500000"});
    EXPECT_EQ(save(kept[0]).identifier, kept[0].identifier);
    auto grown = kept[1];
    grown.protocolConfiguration->providerConfiguration["More"] = std::string(10, 'y');
    auto refused = await<Result<Configuration>>([&](auto done) { client().saveConfiguration(grown, done); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, static_cast<std::int64_t>(NetdErrorCode::limitReached));
    auto shrunk = kept[2];
    shrunk.protocolConfiguration->providerConfiguration.erase("Pad");
    EXPECT_EQ(save(shrunk).identifier, kept[2].identifier);
}

TEST_F(NetdTest, LargeAnswersGoOutAsTheyAreReadWhileOthersAreServed) {
    stopDaemon();
    startDaemon({"--max-storage-per-user", "25000000"});
    // More than the daemon would ever queue for one connection.
    const int count = 90;
    for (int i = 0; i < count; ++i)
        save(makeConfiguration("c" + std::to_string(i),
                               {{"Pad", std::string(240000, static_cast<char>('a' + i % 26))}}));

    // Connections that ask for all of it and read nothing for now.
    std::vector<int> readers;
    for (int i = 0; i < 4; ++i) {
        int fd = connectRaw(socketPath());
        ASSERT_GE(fd, 0);
        writeAll(fd, request(1, "loadAll"));
        readers.push_back(fd);
    }
    // Another user is served while those answers wait for their readers.
    auto theirs = asNobody({"loadAll"});
    EXPECT_EQ(theirs["identifiers"], Json::array()) << theirs.dump();
    // Each answer then arrives whole.
    for (int fd : readers) {
        std::string buffer;
        auto answer = Json::parse(readLine(fd, buffer), nullptr, false);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["id"], 1);
        EXPECT_EQ(answer["result"]["configurations"].size(), static_cast<std::size_t>(count));
        close(fd);
    }
}

TEST_F(NetdTest, ARefusedConnectionReadsItsRefusalAndACleanEnd) {
    std::vector<int> accepted;
    bool refused = false;
    for (int i = 0; i < 40 && !refused; ++i) {
        int fd = connectRaw(socketPath());
        ASSERT_GE(fd, 0);
        writeAll(fd, request(1, "hello"));
        std::string buffer;
        auto answer = Json::parse(readLine(fd, buffer), nullptr, false);
        ASSERT_TRUE(answer.is_object());
        if (answer.contains("result")) {
            accepted.push_back(fd);
            continue;
        }
        refused = true;
        EXPECT_TRUE(answer["id"].is_null());
        EXPECT_EQ(answer["error"]["code"], static_cast<int>(NetdErrorCode::limitReached));
        EXPECT_EQ(answer["error"]["message"], "Too many connections.");
        // The connection then ends as a connection ends, not with a reset.
        char byte;
        errno = 0;
        EXPECT_EQ(read(fd, &byte, 1), 0) << std::strerror(errno);
        close(fd);
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(accepted.size(), 16u);
    for (int fd : accepted) close(fd);
}

TEST_F(NetdTest, UsersWhoFillTheSharedBoundOfConnectionsLeaveRootItsOwn) {
    // Eight users with sixteen connections each hold the 128 that users other than root share (the
    // fixture's own client, root's, holds one more).
    std::vector<HeldConnections> held;
    for (uid_t uid = 60101; uid <= 60108; ++uid) {
        held.push_back(holdConnections(uid, 16));
        EXPECT_EQ(held.back().answer, Json({{"held", 16}, {"refused", 0}})) << "uid " << uid;
    }
    EXPECT_EQ(holdConnections(65534, 1).answer, Json({{"held", 0}, {"refused", 1}}));
    // Root still gets in, and is served.
    int fd = connectRaw(socketPath());
    ASSERT_GE(fd, 0);
    writeAll(fd, request(1, "hello"));
    std::string buffer;
    const Json answer = Json::parse(readLine(fd, buffer), nullptr, false);
    close(fd);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    reconnectClient();
    EXPECT_TRUE(await<Result<std::vector<Configuration>>>([&](auto done) {
                    client().loadAllConfigurations(done);
                }).ok());
}

TEST_F(NetdTest, RefusedConnectionsAreLoggedAtABoundedRateWithTheCountHeldBack) {
    struct stat journal {};
    if (stat("/run/systemd/journal/socket", &journal) == 0)
        GTEST_SKIP() << "tulvo-netd logs to the journal here, not to the output this test reads";
    const uid_t uid = 60200;
    auto held = holdConnections(uid, 16);
    ASSERT_EQ(held.answer["held"], 16);
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(holdConnections(uid, 300).answer, Json({{"held", 0}, {"refused", 300}}));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun).count();

    // Each refusal is counted once: in a line of its own or in a count of those held back.
    const std::string refused = "connection of uid " + std::to_string(uid) + " refused: ";
    const std::string countedAfter = " more connection(s) of uid " + std::to_string(uid) + " refused: ";
    int lines = 0;
    long counted = 0;
    EXPECT_TRUE(eventually([&] {
        lines = 0;
        counted = 0;
        std::istringstream output(daemonOutput());
        for (std::string line; std::getline(output, line);) {
            if (auto at = line.find(countedAfter); at != std::string::npos) {
                ++lines;
                counted += std::stol(line.substr(line.rfind(' ', at - 1) + 1));
            } else if (contains(line, refused)) {
                ++lines;
                ++counted;
                if (auto more = line.find("(and "); more != std::string::npos)
                    counted += std::stol(line.substr(more + 5));
            }
        }
        return counted >= 300;
    })) << counted
        << " refusals counted in " << lines << " lines";
    EXPECT_EQ(counted, 300);
    // At most a line at once and a line of the count held back in each second.
    EXPECT_LE(lines, 2 * (seconds + 2)) << "in " << seconds << " s";
}

TEST_F(NetdTest, AConnectionClosedForSendingGetsItsPendingAnswers) {
    auto c = save(makeConfiguration("half"));
    ASSERT_FALSE(start(c.identifier));
    ASSERT_TRUE(waitForStatus(c.identifier, Status::connected));
    const std::string delay = R"({"cmd":"delay","ms":300})";
    int fd = connectRaw(socketPath());
    ASSERT_GE(fd, 0);
    writeAll(fd, request(1, "hello") +
                     request(2, "sendMessage",
                             {{"identifier", c.identifier},
                              {"data", wire::encodeBytes(Bytes(delay.begin(), delay.end()))}}) +
                     request(3, "loadAll"));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    std::map<int, Json> answers;
    std::string buffer;
    for (std::string line = readLine(fd, buffer); !line.empty(); line = readLine(fd, buffer)) {
        auto j = Json::parse(line, nullptr, false);
        if (j.contains("id") && j["id"].is_number_integer()) answers[j["id"].get<int>()] = j;
    }
    close(fd);
    ASSERT_EQ(answers.size(), 3u);
    ASSERT_TRUE(answers[2]["result"]["data"].is_string()) << answers[2].dump();
    const Bytes reply = wire::decodeBytes(answers[2]["result"]["data"], "data");
    EXPECT_EQ(Json::parse(std::string(reply.begin(), reply.end())), Json({{"delayed", true}}));
}

}  // namespace
}  // namespace tulvo::netext::testing
