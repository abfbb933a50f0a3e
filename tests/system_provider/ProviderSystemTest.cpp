// The provider as the system runs it: tulvo-netd starts TulvoTunnel for a configuration whose peer
// is wireguard-go in another network namespace. Needs root, wireguard-go, wg, ip and ping.
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/UUID.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "platform/netext/Client.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/poll.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wireguard_go.hpp"

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::NetNamespace;

using testsupport::eventually;

// T comes first because it can't be deduced from the call and is named at each use, while Call is
// deduced from the lambda.
template <typename T, typename Call>
T await(Call call) {
    return testsupport::awaitCompletion<T>(std::move(call));
}

class ProviderSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        if (auto why = testsupport::netnsUnavailable()) GTEST_SKIP() << *why;
        const auto missing = testsupport::missingPrograms({"wireguard-go", "wg", "ip", "ping"});
        if (!missing.empty()) GTEST_SKIP() << "missing " << missing.front();

        // The socket and the test client lie where the user nobody reaches them, wherever the build is.
        char pattern[] = "/tmp/tulvo-provider-system-XXXXXX";
        // mkdtemp writes the generated name into pattern, which is why that is a local array and
        // is read again on the next line.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // mkdtemp creates the folder with mode 0700, which would keep nobody from reaching the
        // socket and the client inside it.
        chmod(dir.c_str(), 0755);
        testClient = dir / "netext_test_client";
        testsupport::installProgram(TULVO_TEST_CLIENT_PATH, testClient);

        // The provider stores its copies under our folder.
        provider = dir / "provider.sh";
        {
            std::ofstream script(provider);
            // exec replaces the shell, so the process started through this script becomes the
            // provider binary itself, under the same pid. providerProcess() relies on that when it
            // compares executables.
            script << "#!/bin/sh\nexec '" << TULVO_PROVIDER_PATH << "' --application-support '"
                   << (dir / "support").string() << "'\n";
        }
        chmod(provider.c_str(), 0755);

        ns.emplace("tpvs");
        peerNs.emplace("tpvp");
        link = std::make_unique<testsupport::VethPair>(*ns, "10.88.0.2/24", *peerNs, "10.88.0.1/24");
        // Gives the provider's side a default route over the veth link. The network change test
        // loses it by taking the link down and puts it back.
        ns->runChecked({"ip", "route", "add", "default", "via", "10.88.0.1"});

        clientKeys = testsupport::wgGenerateKeyPair();
        peerKeys = testsupport::wgGenerateKeyPair();
        peer.emplace(*peerNs, peerKeys.privateKey, 51820, "10.99.0.1/24");
        // The peer is told no endpoint for the client, so it can't open the conversation: the
        // first handshake has to come from the tunnel under test.
        peer->setPeer(clientKeys.publicKey, {"allowed-ips", "10.99.0.2/32"});

        startDaemon();
        // A failed ASSERT inside startDaemon returns from that function alone, so without this
        // check SetUp would go on to use a null client.
        if (HasFatalFailure()) return;

        netext::Configuration c;
        c.localizedDescription = "system test";
        c.isEnabled = true;
        // The tunnel ID goes into the provider configuration, and stored copies are filed under
        // its text. It is distinct from the identifier that the save below returns, by which the
        // client addresses the configuration.
        c.protocolConfiguration = netext::TunnelProviderProtocol{
            "org.tulvo.Tulvo.tunnel", "WireGuard", {{"TunnelID", tunnelID.uuidString()}}};
        auto saved = await<netext::Result<netext::Configuration>>(
            [&](auto done) { client->saveConfiguration(c, std::move(done)); });
        ASSERT_TRUE(saved.ok()) << saved.error().localizedDescription;
        id = saved.value().identifier;
    }

    void startDaemon() {
        // The argument vector starts with the namespace's exec prefix, so the daemon and whatever
        // it starts see the devices and routes of ns and not those of the host.
        daemon = std::make_unique<testsupport::ChildProcess>([&] {
            std::vector<std::string> argv = ns->execPrefix();
            for (const std::string& a :
                 {std::string(TULVO_NETD_PATH), std::string("--socket"), (dir / "netd.sock").string(),
                  std::string("--state-dir"), (dir / "state").string(), std::string("--profiles-dir"),
                  (dir / "profiles").string(), std::string("--provider"), provider.string(),
                  std::string("--group"), std::string("nogroup"), std::string("--no-sleep-monitor")}) {
                argv.push_back(a);
            }
            return argv;
        }());
        // The client is created after the socket file exists. If that doesn't happen, the daemon's
        // own output explains the failure.
        ASSERT_TRUE(eventually([&] { return fs::exists(dir / "netd.sock"); })) << daemon->output();
        netext::ClientOptions options;
        options.socketPath = (dir / "netd.sock").string();
        // The executor runs a completion at once on whichever thread hands it over, so the tests
        // need no event loop.
        client = std::make_unique<netext::Client>([](std::function<void()> f) { f(); }, options);
    }

    // Runs after a skipped or half-finished SetUp as well, hence the checks for a client, an id, a
    // daemon and a folder. The tunnel is stopped while the daemon can still answer, and the folder
    // goes last, after the processes that use it.
    void TearDown() override {
        if (client && !id.empty()) {
            // A failed or timed out stop must not keep the rest of the cleanup from running.
            try {
                await<std::optional<netext::Error>>(
                    [&](auto done) { client->stopTunnel(id, std::move(done)); });
            } catch (...) {
            }
        }
        client.reset();
        if (daemon) {
            // Stopping comes before reading, so the output includes what the processes print on
            // their way out, such as a report made at exit.
            daemon->stop();
            const std::string output = daemon->output();
            // A sanitizer report from the daemon or the provider fails the test.
            EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
            EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
            if (HasFailure()) std::cerr << "tulvo-netd and provider output:\n" << output << "\n";
        }
        // Released from the top down: the peer runs inside peerNs and the link spans both
        // namespaces, so the namespaces go after them.
        daemon.reset();
        peer.reset();
        link.reset();
        peerNs.reset();
        ns.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }

    std::string wgQuick() const {
        return "[Interface]\nPrivateKey = " + clientKeys.privateKey +
               "\nAddress = 10.99.0.2/32\n\n[Peer]\nPublicKey = " + peerKeys.publicKey +
               "\nAllowedIPs = 10.99.0.0/24\nEndpoint = 10.88.0.1:51820\nPersistentKeepalive = 5\n";
    }

    // An empty result means the start request was accepted, not that the tunnel is up; callers
    // follow it with waitForStatus. Passing nullopt for the options leaves the provider to its
    // stored copy.
    std::optional<netext::Error> start(std::optional<netext::Dictionary> options) {
        return await<std::optional<netext::Error>>(
            [&](auto done) { client->startTunnel(id, std::move(options), std::move(done)); });
    }
    std::optional<netext::Error> stop() {
        return await<std::optional<netext::Error>>(
            [&](auto done) { client->stopTunnel(id, std::move(done)); });
    }
    bool waitForStatus(netext::Status s) {
        return eventually([&] { return client->status(id) == s; });
    }
    // Sends one request through the daemon to the provider and decodes the answer. A failed call
    // and a reply without data both come back as nullopt, so pollers can simply try again.
    std::optional<ProviderResponse> message(const ProviderRequest& request) {
        const std::string text = WireCodec::encode(request);
        auto reply = await<netext::Result<std::optional<netext::Bytes>>>([&](auto done) {
            client->sendProviderMessage(id, netext::Bytes(text.begin(), text.end()), std::move(done));
        });
        if (!reply.ok() || !reply.value()) return std::nullopt;
        const auto& bytes = *reply.value();
        return WireCodec::decode<ProviderResponse>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    // An answer of another kind, such as an error, counts as no status.
    std::optional<TunnelRuntimeStatus> status() {
        auto r = message(ProviderRequest::status());
        if (!r || !r->is<ProviderResponse::Status>()) return std::nullopt;
        return r->as<ProviderResponse::Status>()->status;
    }
    // A failed request and an empty event list look alike here, so a test that needs events first
    // polls until some are there.
    std::vector<TunnelEvent> events() {
        auto r = message(ProviderRequest::events());
        if (!r || !r->is<ProviderResponse::Events>()) return {};
        return r->as<ProviderResponse::Events>()->events;
    }
    // Looks through the whole event list on each call. The empty default fragment is found in any
    // message, so leaving it out matches on the kind alone.
    bool hasEvent(TunnelEvent::Kind kind, const std::string& fragment = "") {
        for (const auto& e : events()) {
            if (e.kind == kind && e.message.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    // One packet with a one second wait keeps a failed attempt short; callers repeat it through
    // eventually when the tunnel needs time.
    bool pings() { return ns->run({"ping", "-c", "1", "-W", "1", "10.99.0.1"}).exitCode == 0; }
    // The provider process that tulvo-netd runs (0: none).
    pid_t providerProcess() const {
        // The exe link in /proc gives a resolved path, so the built path has to be made canonical
        // before the two can be equal.
        const fs::path built = fs::canonical(TULVO_PROVIDER_PATH);
        for (pid_t child : testsupport::childProcesses(daemon->pid())) {
            std::error_code ignored;
            // A child may exit between being listed and being read. The error code form then
            // yields an empty path, which doesn't match, instead of throwing.
            if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ignored) == built) return child;
        }
        return 0;
    }
    // Where the provider keeps its stored copy of a tunnel ID's text.
    fs::path copies() const { return dir / "support" / "org.tulvo.Tulvo.tunnel" / "TunnelConfigs"; }
    fs::path copyOf(const std::string& tunnel) const { return copies() / (tunnel + ".conf"); }
    std::vector<std::string> storedCopies() const {
        std::vector<std::string> out;
        std::error_code ignored;
        // Before the provider has created the folder, the error code overload gives an end
        // iterator, so the result is an empty list rather than an exception.
        for (const auto& entry : fs::directory_iterator(copies(), ignored))
            if (entry.path().extension() == ".conf") out.push_back(entry.path().stem().string());
        return out;
    }
    // One call of the test client as the user nobody; its answer.
    nlohmann::json asNobody(const std::vector<std::string>& arguments) {
        // setpriv switches user and group to 65534 and drops the supplementary groups; otherwise
        // the client would keep root's group memberships. The remaining arguments are the client
        // program, the socket and the command.
        std::vector<std::string> argv{"setpriv",        "--reuid=65534",     "--regid=65534",
                                      "--clear-groups", testClient.string(), (dir / "netd.sock").string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // With exceptions off, output that isn't JSON gives a discarded value. Its contains() is
        // false and it equals no expected object, so a broken answer fails a check or is polled
        // again.
        return nlohmann::json::parse(testsupport::runCommand(argv).output, nullptr, false);
    }
    // The events of their tunnel as the user nobody asks for them; none until it answers.
    std::vector<TunnelEvent> eventsAsNobody(const std::string& identifier) {
        const auto answer = asNobody({"send", identifier, WireCodec::encode(ProviderRequest::events())});
        if (!answer.contains("data") || !answer["data"].is_string()) return {};
        // tryDecode is used since this reply passed through another program's output; text that
        // doesn't decode counts as no events.
        const auto reply = WireCodec::tryDecode<ProviderResponse>(answer["data"].get<std::string>());
        if (!reply || !reply->is<ProviderResponse::Events>()) return {};
        return reply->as<ProviderResponse::Events>()->events;
    }
    // Health alone isn't enough: the first peer must also report a handshake age. The empty check
    // guards the index, and && keeps that order.
    bool healthyHandshake() {
        auto s = status();
        return s && s->health == TunnelHealth::healthy && !s->stats.peers.empty() &&
               s->stats.peers[0].lastHandshakeAgeSecs.has_value();
    }
    // Returns an empty string when there is no status or no interface name yet, so callers check
    // the result before using it.
    std::string tunnelDevice() {
        auto s = status();
        return s && s->interfaceName ? *s->interfaceName : std::string();
    }

    fs::path dir, provider, testClient;
    std::optional<NetNamespace> ns, peerNs;
    std::unique_ptr<testsupport::VethPair> link;
    testsupport::WgKeyPair clientKeys, peerKeys;
    std::optional<testsupport::WireguardGoPeer> peer;
    std::unique_ptr<testsupport::ChildProcess> daemon;
    std::unique_ptr<netext::Client> client;
    UUID tunnelID;
    // Identifier of root's saved configuration. While it is empty TearDown has nothing to stop, so
    // a test that removes the configuration clears it.
    std::string id;
};

TEST_F(ProviderSystem, ConnectsRecoversAndStopsCleanly) {
    ASSERT_EQ(start(netext::Dictionary{{"WgQuickConfig", wgQuick()}}), std::nullopt);
    ASSERT_TRUE(waitForStatus(netext::Status::connected));

    // The provider holds CAP_NET_ADMIN and CAP_NET_BIND_SERVICE and nothing else, in every thread,
    // and can gain nothing back; all that follows it does with no more.
    const pid_t running = providerProcess();
    ASSERT_NE(running, 0);
    // The mask as /proc prints it, in 16 hex digits: CAP_NET_ADMIN is bit 12 (0x1000) and
    // CAP_NET_BIND_SERVICE is bit 10 (0x400), together 0x1400.
    const std::string netAdminAndBindService = "0000000000001400";
    const auto threads = testsupport::processThreads(running);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(threads.empty());
    // Linux keeps capabilities per thread, so a look at the main thread wouldn't show what the
    // others hold.
    for (pid_t thread : threads) {
        SCOPED_TRACE("thread " + std::to_string(thread));
        EXPECT_EQ(testsupport::processStatus(running, "CapEff", thread), netAdminAndBindService);
        EXPECT_EQ(testsupport::processStatus(running, "CapPrm", thread), netAdminAndBindService);
        EXPECT_EQ(testsupport::processStatus(running, "CapInh", thread), "0000000000000000");
        EXPECT_EQ(testsupport::processStatus(running, "CapAmb", thread), "0000000000000000");
        EXPECT_EQ(testsupport::processStatus(running, "CapBnd", thread), netAdminAndBindService);
        EXPECT_EQ(testsupport::processStatus(running, "NoNewPrivs", thread), "1");
    }
    EXPECT_TRUE(eventually([&] { return pings(); })) << "no ping through the tunnel";
    EXPECT_TRUE(eventually([&] { return healthyHandshake(); })) << "no healthy handshake in the status";
    // Kept for the end of the test, where the status can no longer be asked for the name.
    const std::string device = tunnelDevice();
    ASSERT_THAT(device, ::testing::StartsWith("utun"));
    EXPECT_TRUE(hasEvent(TunnelEvent::Kind::started, "Tunnel started on " + device));
    EXPECT_TRUE(hasEvent(TunnelEvent::Kind::handshake, "Handshake completed with peer 1 (10.88.0.1:51820)"));

    // Reconnect.
    auto reply = message(ProviderRequest::reconnect());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, ProviderResponse::ok());
    EXPECT_TRUE(hasEvent(TunnelEvent::Kind::reconnect, "Reconnect requested"));
    EXPECT_TRUE(eventually([&] { return pings(); }));

    // Sleep and wake keep the tunnel.
    auto slept = await<netext::Result<bool>>([&](auto done) { client->simulateSleep(std::move(done)); });
    ASSERT_TRUE(slept.ok());
    EXPECT_TRUE(slept.value());
    await<std::optional<netext::Error>>([&](auto done) { client->simulateWake(std::move(done)); });
    EXPECT_TRUE(eventually([&] { return hasEvent(TunnelEvent::Kind::wake, "System woke; tunnel resumed"); }));
    EXPECT_TRUE(eventually([&] { return pings(); })) << "no ping after wake";

    // A network change: the physical link goes down and comes back.
    ns->runChecked({"ip", "link", "set", link->nameA(), "down"});
    EXPECT_TRUE(eventually([&] { return hasEvent(TunnelEvent::Kind::networkChanged, "no usable network"); }));
    ns->runChecked({"ip", "link", "set", link->nameA(), "up"});
    // Taking the link down removes the routes through it, and bringing it up restores just the
    // subnet route that belongs to its address. replace works whether or not a default route is
    // present.
    ns->run({"ip", "route", "replace", "default", "via", "10.88.0.1"});
    EXPECT_TRUE(eventually([&] {
        // The count starts anew on each poll because events() returns the whole list. Two are
        // needed: one for the loss, already seen above, and one for the return.
        int changes = 0;
        for (const auto& e : events()) changes += e.kind == TunnelEvent::Kind::networkChanged;
        return changes >= 2;
    }));
    EXPECT_TRUE(eventually([&] { return pings(); })) << "no ping after the network came back";

    // Stop removes the device and its routes.
    ASSERT_EQ(stop(), std::nullopt);
    ASSERT_TRUE(waitForStatus(netext::Status::disconnected));
    EXPECT_TRUE(eventually([&] { return ns->run({"ip", "link", "show", device}).exitCode != 0; }));
    // No route is left on it: the device is gone, and no route names it.
    EXPECT_EQ(ns->runChecked({"ip", "route", "show"}).find(device), std::string::npos);
    // The plain listing covers the main table; this one also covers routes placed in other tables,
    // including the local one.
    EXPECT_EQ(ns->runChecked({"ip", "route", "show", "table", "all"}).find(device), std::string::npos);
}

TEST_F(ProviderSystem, AStoredCopyServesAnOnDemandStart) {
    ASSERT_EQ(start(netext::Dictionary{{"WgQuickConfig", wgQuick()}}), std::nullopt);
    ASSERT_TRUE(waitForStatus(netext::Status::connected));
    // The text is handed over explicitly and filed under the tunnel ID that the configuration
    // carries, which is how the later start without options finds it.
    auto stored = message(ProviderRequest::store(tunnelID.uuidString(), wgQuick()));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, ProviderResponse::ok());
    ASSERT_EQ(stop(), std::nullopt);
    ASSERT_TRUE(waitForStatus(netext::Status::disconnected));

    const fs::path copy =
        dir / "support" / "org.tulvo.Tulvo.tunnel" / "TunnelConfigs" / (tunnelID.uuidString() + ".conf");
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    // The copy contains the private key, so its owner alone may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // No options: the provider connects from its stored copy.
    ASSERT_EQ(start(std::nullopt), std::nullopt);
    ASSERT_TRUE(waitForStatus(netext::Status::connected));
    EXPECT_TRUE(eventually([&] { return pings(); }));
}

TEST_F(ProviderSystem, AnotherUsersTunnelGetsNothingOfTheFirstUsers) {
    // Root's tunnel runs, records its events and leaves its stored copy.
    ASSERT_EQ(start(netext::Dictionary{{"WgQuickConfig", wgQuick()}}), std::nullopt);
    ASSERT_TRUE(waitForStatus(netext::Status::connected));
    ASSERT_TRUE(eventually([&] { return hasEvent(TunnelEvent::Kind::started); }));
    // Taken while root's tunnel still runs, since the provider is asked through it. The ids are
    // compared later with what the other user gets.
    const std::vector<TunnelEvent> rootEvents = events();
    ASSERT_EQ(stop(), std::nullopt);
    ASSERT_TRUE(waitForStatus(netext::Status::disconnected));

    // Their tunnel may not have the provider bind a port they may not bind themselves.
    auto saved = asNobody({"save", "0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F"});
    ASSERT_TRUE(saved.contains("identifier")) << saved.dump();
    const std::string theirs = saved["identifier"];
    std::string privileged = wgQuick();
    // The search finds the empty line before the peer section, so the port lands right after
    // Address and still belongs to [Interface].
    privileged.insert(privileged.find("\n[Peer]"), "ListenPort = 53\n");
    // The start itself is answered with ok; the refusal comes later from the provider and is read
    // through lastError, hence the polling.
    ASSERT_EQ(asNobody({"startWithText", theirs, privileged}), nlohmann::json({{"ok", true}}));
    EXPECT_TRUE(eventually([&] {
        const auto answer = asNobody({"lastError", theirs});
        return answer.contains("lastError") && answer["lastError"].is_object() &&
               answer["lastError"]["code"] == 2 &&
               answer["lastError"]["message"].get<std::string>().find("ListenPort 53 is below 1024") !=
                   std::string::npos;
    })) << asNobody({"lastError", theirs}).dump();
    // The H option drops the header line, so empty output means that no UDP socket in the
    // namespace uses port 53.
    EXPECT_EQ(ns->runChecked({"ss", "-uanH", "sport", "=", ":53"}), "");

    // Their events are theirs alone.
    ASSERT_EQ(asNobody({"startWithText", theirs, wgQuick()}), nlohmann::json({{"ok", true}}));
    std::vector<TunnelEvent> theirEvents;
    // The assignment inside the condition keeps the answer that ended the wait, so the events
    // compared below are the ones that were seen to be non-empty.
    ASSERT_TRUE(eventually([&] { return !(theirEvents = eventsAsNobody(theirs)).empty(); }));
    for (const auto& mine : rootEvents)
        for (const auto& seen : theirEvents) EXPECT_NE(mine.id, seen.id) << "they see: " << seen.message;

    // Root removes its configuration: the stored copy goes, and its tunnel ID serves no one else.
    ASSERT_EQ(await<std::optional<netext::Error>>(
                  [&](auto done) { client->removeConfiguration(id, std::move(done)); }),
              std::nullopt);
    const std::string removedID = id;
    // The configuration no longer exists, so TearDown must not try to stop it.
    id.clear();
    std::string taker;
    // The save is repeated because the tunnel ID isn't free until the provider has dropped the
    // copy. The file check comes after it, so a successful save with the copy still present would
    // fail the test.
    ASSERT_TRUE(eventually([&] {
        auto answer = asNobody({"save", tunnelID.uuidString()});
        if (answer.contains("identifier")) taker = answer["identifier"];
        return !taker.empty();
    }));
    EXPECT_FALSE(fs::exists(dir / "support" / "org.tulvo.Tulvo.tunnel" / "TunnelConfigs" /
                            (tunnelID.uuidString() + ".conf")));
    // Started without text, so a copy left under this tunnel ID would be the one source for a
    // connection. Error code 1 shows there was nothing to start from.
    ASSERT_EQ(asNobody({"start", taker}), nlohmann::json({{"ok", true}}));
    EXPECT_TRUE(eventually([&] {
        const auto answer = asNobody({"lastError", taker});
        return answer.contains("lastError") && answer["lastError"].is_object() &&
               answer["lastError"]["code"] == 1;
    })) << asNobody({"lastError", taker}).dump();
}

TEST_F(ProviderSystem, ATunnelsEventsHoldNoOtherTunnelsWhoeverAsks) {
    // Another user's tunnel runs first and records its events in the same provider.
    auto saved = asNobody({"save", UUID().uuidString()});
    ASSERT_TRUE(saved.contains("identifier")) << saved.dump();
    const std::string theirs = saved["identifier"];
    ASSERT_EQ(asNobody({"startWithText", theirs, wgQuick()}), nlohmann::json({{"ok", true}}));
    std::vector<TunnelEvent> theirEvents;
    ASSERT_TRUE(eventually([&] { return !(theirEvents = eventsAsNobody(theirs)).empty(); }));
    ASSERT_EQ(asNobody({"stop", theirs}), nlohmann::json({{"ok", true}}));

    // Root's tunnel: root may see every configuration, but its tunnel's events are its own.
    ASSERT_TRUE(eventually([&] { return !start(netext::Dictionary{{"WgQuickConfig", wgQuick()}}); }));
    ASSERT_TRUE(waitForStatus(netext::Status::connected));
    ASSERT_TRUE(eventually([&] { return hasEvent(TunnelEvent::Kind::started); }));
    const std::vector<TunnelEvent> rootEvents = events();
    // Both lists are non-empty by now, so the comparison can't pass for lack of events. It goes by
    // id, as two tunnels may well record the same message.
    for (const auto& seen : rootEvents)
        for (const auto& other : theirEvents) EXPECT_NE(seen.id, other.id) << "root sees: " << seen.message;
}

TEST_F(ProviderSystem, ATunnelIDLetGoTakesItsStoredCopyAlongAndLeavesNoOneTheKey) {
    // A copy that no configuration names (left by an earlier run) is swept by the provider when it
    // starts, before the tunnel it starts for.
    const std::string orphan = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
    // Placed before any start in this test, because the sweep happens when the provider starts and
    // a later file would miss it.
    fs::create_directories(copies());
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the provider can look.
    std::ofstream(copyOf(orphan)) << wgQuick();

    // Their tunnel runs on their text, which the provider keeps under its tunnel ID.
    const std::string before = "0F1E2D3C-4B5A-4697-A8B9-CADBECFD0E1F";
    auto saved = asNobody({"save", before});
    ASSERT_TRUE(saved.contains("identifier")) << saved.dump();
    const std::string theirs = saved["identifier"];
    ASSERT_EQ(asNobody({"startWithText", theirs, wgQuick()}), nlohmann::json({{"ok", true}}));
    EXPECT_TRUE(eventually([&] { return !fs::exists(copyOf(orphan)); })) << "the orphan was not swept";
    // Asks the peer itself and not the provider: a handshake time other than 0 proves that the key
    // in their text was really used.
    EXPECT_TRUE(eventually([&] {
        auto seen = peer->peer(clientKeys.publicKey);
        return seen && seen->latestHandshake != 0;
    })) << "the peer saw no handshake of their key";
    // Makes sure there is a copy to lose; without it, the check for its removal further down would
    // prove nothing.
    ASSERT_TRUE(fs::exists(copyOf(before)));
    ASSERT_EQ(asNobody({"stop", theirs}), nlohmann::json({{"ok", true}}));

    // They give it another tunnel ID: the old ID's copy goes, and until it has, the old ID is
    // theirs. Another user who names it then gets nothing of their key.
    const std::string after = "7D6C5B4A-3928-4716-9504-F3E2D1C0B0A9";
    ASSERT_EQ(asNobody({"retunnel", theirs, after}), nlohmann::json({{"ok", true}}));
    netext::Configuration taker;
    taker.localizedDescription = "taker";
    taker.isEnabled = true;
    taker.protocolConfiguration =
        netext::TunnelProviderProtocol{"org.tulvo.Tulvo.tunnel", "WireGuard", {{"TunnelID", before}}};
    std::string takerID;
    // Root tries to claim the old ID until it is let go. permissionDenied is the one refusal
    // accepted on the way; any other code is recorded as a failure, though the polling goes on.
    ASSERT_TRUE(eventually([&] {
        auto r = await<netext::Result<netext::Configuration>>(
            [&](auto done) { client->saveConfiguration(taker, std::move(done)); });
        if (!r.ok()) {
            EXPECT_EQ(r.error().code, static_cast<std::int64_t>(netext::NetdErrorCode::permissionDenied));
            return false;
        }
        // Taken only once the copy is gone.
        EXPECT_FALSE(fs::exists(copyOf(before)));
        takerID = r.value().identifier;
        return true;
    }));
    // No options are passed: if their text were still kept under the old ID, this start would
    // connect with their key instead of ending in the error below.
    ASSERT_EQ(await<std::optional<netext::Error>>(
                  [&](auto done) { client->startTunnel(takerID, std::nullopt, std::move(done)); }),
              std::nullopt);
    EXPECT_TRUE(eventually([&] {
        auto e = await<netext::Result<std::optional<netext::Error>>>(
            [&](auto done) { client->fetchLastDisconnectError(takerID, std::move(done)); });
        return e.ok() && e.value() && e.value()->code == 1;  // no configuration to start from
    }));

    // Turning tunnel IDs over with store-only starts leaves one copy, the current ID's; removing the
    // configuration leaves none.
    std::string current = after;
    // Three changes in a row show that copies don't pile up. In each round the ID changes first
    // and the start follows, so the new copy is filed under the new ID.
    for (const char* next : {"5A0B7C1E-2D3F-4A5B-8C6D-7E8F9A0B1C2D", "2C4E6A8B-0D1F-4A3C-9E5B-7A9C1E3F5B7D",
                             "6E8A0C2D-4F6B-4D8E-A0C2-E4F6A8B0C2D4"}) {
        SCOPED_TRACE(next);
        ASSERT_EQ(asNobody({"retunnel", theirs, next}), nlohmann::json({{"ok", true}}));
        current = next;
        ASSERT_EQ(asNobody({"startWithOptions", theirs}), nlohmann::json({{"ok", true}}));
        // Comparing with a one-element list checks two things at once: the copy of the current ID
        // has arrived and that of the previous one is gone. The directory order doesn't matter
        // with a single entry.
        EXPECT_TRUE(eventually([&] { return storedCopies() == std::vector<std::string>{current}; }))
            << ::testing::PrintToString(storedCopies());
    }
    ASSERT_EQ(asNobody({"remove", theirs}), nlohmann::json({{"ok", true}}));
    EXPECT_TRUE(eventually([&] { return storedCopies().empty(); }))
        << ::testing::PrintToString(storedCopies());
}

TEST_F(ProviderSystem, DeletingTheTunnelDeviceEndsTheTunnelWithItsCode) {
    ASSERT_EQ(start(netext::Dictionary{{"WgQuickConfig", wgQuick()}}), std::nullopt);
    ASSERT_TRUE(waitForStatus(netext::Status::connected));
    ASSERT_TRUE(eventually([&] { return pings(); }));
    const std::string device = tunnelDevice();
    ASSERT_FALSE(device.empty());
    // Removes the device from outside, without a stop request, so the disconnect has to come from
    // the provider noticing the loss.
    ns->runChecked({"ip", "link", "del", device});
    ASSERT_TRUE(waitForStatus(netext::Status::disconnected));
    auto error = await<netext::Result<std::optional<netext::Error>>>(
        [&](auto done) { client->fetchLastDisconnectError(id, std::move(done)); });
    // Three layers are checked in turn: the query worked, an error is recorded, and it carries the
    // provider's own domain and code. A plain stop would not tell these apart from a lost device.
    ASSERT_TRUE(error.ok());
    ASSERT_TRUE(error.value().has_value());
    EXPECT_EQ(error.value()->domain, "org.tulvo.Tulvo.tunnel");
    EXPECT_EQ(error.value()->code, 9);
}

TEST_F(ProviderSystem, ASilentPeerTurnsStaleAndComesBack) {
    ASSERT_EQ(start(netext::Dictionary{{"WgQuickConfig", wgQuick()}}), std::nullopt);
    ASSERT_TRUE(waitForStatus(netext::Status::connected));
    // Staleness has to follow a working session, otherwise a tunnel that was slow to connect could
    // be mistaken for one that went silent.
    ASSERT_TRUE(eventually([&] { return healthyHandshake(); }));
    // The peer forgets us: no more answers, and the session runs out.
    peer->removePeer(clientKeys.publicKey);
    // WireGuard keeps using a session for up to 180 seconds after its handshake, so the health can
    // take minutes to turn; 300 seconds leaves room beyond that.
    EXPECT_TRUE(eventually(
        [&] {
            auto s = status();
            return s && s->health == TunnelHealth::stale;
        },
        300s))
        << "the health never turned stale";
    // Same entry as in SetUp, again without an endpoint, so the recovery depends on the client's
    // side starting a new handshake.
    peer->setPeer(clientKeys.publicKey, {"allowed-ips", "10.99.0.2/32"});
    EXPECT_TRUE(eventually([&] { return healthyHandshake(); }, 120s)) << "the health did not come back";
    EXPECT_TRUE(eventually([&] { return pings(); }));
}

}  // namespace
}  // namespace tulvo
