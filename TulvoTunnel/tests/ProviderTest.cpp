// The provider: configuration sources at start, completion once, session replacement, stop, sleep
// and wake order, and the answers to the app's messages.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <unistd.h>

#include <filesystem>

#include "SessionFixture.hpp"
#include "TulvoTunnel/PacketTunnelProvider.hpp"

namespace tulvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drives a PacketTunnelProvider through starts, stops, sleep, wake and app messages against
// FakeSystem, which answers from its fields and records what it is asked. The fixture supplies the
// environment, the descriptor scan and the interface choice, so sessions run on virtual time with
// /dev/null as the tunnel descriptor, while the configuration store is a real folder under the
// temporary directory. Starts and stops queue work that world.settle carries out, so tests settle
// before they look. Events are read from the provider's logs, which outlast the sessions that
// wrote them.
const char* const tunnelID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Plays the operating system's side. Tests set the answers before a start and read the recorded
// calls after it.
struct FakeSystem : ProviderSystem {
    std::optional<netext::TunnelProviderProtocol> protocol;
    std::optional<std::string> interfaceName = std::string("utun9");
    std::optional<std::string> identifier;
    // With 0 no port lies below the limit, so tests that do not set it can use any ListenPort.
    std::uint16_t lowestPort = 0;
    std::vector<TunnelNetworkSettings> applied;
    std::vector<bool> reasserting;
    std::vector<netext::Error> cancels;

    std::optional<netext::TunnelProviderProtocol> protocolConfiguration() override { return protocol; }
    std::optional<std::string> virtualInterfaceName() override { return interfaceName; }
    std::optional<std::string> configurationIdentifier() override { return identifier; }
    std::uint16_t lowestListenPort() override { return lowestPort; }
    void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> s,
                                  std::function<void(std::optional<netext::Error>)> done) override {
        // Absent settings are accepted but not recorded, so applied counts real settings only.
        if (s) applied.push_back(*s);
        // Reports success before returning, so applying settings never holds up a start here.
        done(std::nullopt);
    }
    void setReasserting(bool r) override { reasserting.push_back(r); }
    void cancelTunnelWithError(const netext::Error& e) override { cancels.push_back(e); }
};

class Provider : public ::testing::Test {
  protected:
    // Declared before the provider and so destroyed after it: the provider runs on this
    // io_context, and the hooks set in SetUp call into this object.
    VirtualWorld world;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    std::shared_ptr<PacketTunnelProvider> provider;
    // The process id keeps test processes running side by side out of each other's folder.
    fs::path base = fs::temp_directory_path() / ("tulvo-provider-" + std::to_string(getpid()));
    int openDuplicates = 0;

    void SetUp() override {
        // Process ids come round again, so a folder left by an earlier run may be there.
        fs::remove_all(base);
        provider = std::make_shared<PacketTunnelProvider>(world.io.get_executor(), system);
        provider->applicationSupport = base;
        provider->makeEnvironment = [this] { return world.environment(); };
        // An empty result keeps the test process's own descriptors out of the start. The interface
        // choice below ignores it anyway.
        provider->scanDescriptors = [] { return UtunDiscovery{}; };
        provider->selectInterface = [this](const UtunDiscovery&, const std::optional<std::string>& name,
                                           EventLog&) {
            ++openDuplicates;
            // A real descriptor, opened anew each time, because the provider closes what it gets
            // here. A shared or invented number could close something else.
            return UtunDiscovery::Interface{::open("/dev/null", O_RDONLY | O_CLOEXEC),
                                            name.value_or("utun9")};
        };
        system->protocol =
            netext::TunnelProviderProtocol{"org.tulvo.Tulvo.tunnel", "vpn.example", {{"TunnelID", tunnelID}}};
    }
    void TearDown() override {
        // Stops and settles before the folder goes, so that no queued job still uses the store.
        // Reason 1 also serves when no session is running.
        provider->stopTunnel(1, [] {});
        world.settle();
        fs::remove_all(base);
    }

    // Opened afresh on the provider's folder at each call, so checks see what is on disk and not a
    // cached state.
    ConfigStore store() { return ConfigStore::open(base); }

    struct Completion {
        bool called = false;
        std::optional<ProviderError> error;
        // What the session knew at the moment the completion ran, which lets a test check the
        // order of the two steps.
        bool startReportedWhenCalled = false;
    };
    // Starts the tunnel and takes it as far as it will go. The result is shared with the
    // completion handler, which may run after this function has returned. The first path is pushed
    // only after settling, because the session's path stream has to exist by then.
    std::shared_ptr<Completion> start(std::optional<ConfigSource::Dictionary> options, bool pushPath = true) {
        auto c = std::make_shared<Completion>();
        provider->startTunnel(std::move(options), [this, c](std::optional<ProviderError> e) {
            c->called = true;
            c->error = std::move(e);
            // Read directly instead of through world.on, which would run the io_context from
            // inside one of its own handlers. Everything here is on one thread. A start that
            // failed may have no session to ask.
            if (auto s = provider->currentSession()) c->startReportedWhenCalled = s->startReported;
        });
        world.settle();
        // paths is null as long as no session has been set up, as after a start that found no
        // configuration.
        if (pushPath && world.paths) {
            world.paths->push(wiredPath());
            world.settle();
        }
        return c;
    }
    ConfigSource::Dictionary appOptions(const std::string& text) { return {{"WgQuickConfig", text}}; }

    // Sends a request and gives the reply as text, with a marker when there is none. visible names
    // the configurations whose events the sender may see; leaving it out sets no limit.
    std::string answer(const std::string& request,
                       std::optional<std::vector<std::string>> visible = std::nullopt) {
        auto bytes = world.run(
            provider->answer(std::vector<std::uint8_t>(request.begin(), request.end()), std::move(visible)));
        if (!bytes) return "<none>";
        return std::string(bytes->begin(), bytes->end());
    }
    // Messages of one kind in recorded order, from the logs of all configurations together.
    std::vector<std::string> events(TunnelEvent::Kind kind) {
        std::vector<std::string> out;
        for (const auto& e : provider->eventLogs()->events())
            if (e.kind == kind) out.push_back(e.message);
        return out;
    }
};

TEST_F(Provider, AStartWithoutConfigurationCompletesWithCodeOne) {
    auto c = start(std::nullopt);
    ASSERT_TRUE(c->called);
    ASSERT_TRUE(c->error.has_value());
    EXPECT_EQ(c->error->code, 1);
    EXPECT_EQ(c->error->domain, "org.tulvo.Tulvo.tunnel");
    // The failure is recorded even though no session ever existed to record it.
    EXPECT_THAT(events(TunnelEvent::Kind::error), ElementsAre(TunnelError::missingConfiguration().message()));
    EXPECT_EQ(provider->currentSession(), nullptr);
}

TEST_F(Provider, StoreOnlyStartsEndWithTenOrEleven) {
    // The text is stored and no tunnel comes up. The start therefore has to end with an error even
    // when storing worked: code 10 stands for that, 11 for a failure to store.
    auto ok = start(ConfigSource::Dictionary{{"StoreOnly", true},
                                             {"WgQuickConfig", configText({{"192.0.2.10:51820", 25}})}});
    ASSERT_TRUE(ok->called);
    EXPECT_EQ(ok->error->code, 10);
    EXPECT_TRUE(store().read(*UUID::fromUUIDString(tunnelID)).has_value());
    EXPECT_EQ(provider->currentSession(), nullptr);

    // Takes away the tunnel ID, and the next start brings no text, so there is neither a place to
    // store nor anything to put there.
    system->protocol->providerConfiguration.clear();
    auto failed = start(ConfigSource::Dictionary{{"StoreOnly", true}});
    EXPECT_EQ(failed->error->code, 11);
}

TEST_F(Provider, ASuccessfulStartCompletesBeforeTheSessionLearnsOfIt) {
    auto c = start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    ASSERT_TRUE(c->called);
    EXPECT_FALSE(c->error.has_value());
    // The completion handler saw the session before it was told of the successful start. The check
    // on the strand below shows that it was told afterwards.
    EXPECT_FALSE(c->startReportedWhenCalled);
    auto session = provider->currentSession();
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(world.on(session, [](TunnelSession& s) { return s.startReported; }));
    ASSERT_EQ(system->applied.size(), 1u);
    EXPECT_EQ(system->applied[0].ipv4Settings->addresses, std::vector<std::string>{"10.0.0.2"});
    // The app's text was kept for on-demand starts.
    EXPECT_TRUE(store().read(*UUID::fromUUIDString(tunnelID)).has_value());
}

TEST_F(Provider, ANewStartSupersedesTheRunningSession) {
    start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    // Holds on to the first session, so that its phase can still be asked for once the provider
    // has let it go.
    auto first = provider->currentSession();
    auto c = start(appOptions(configText({{"192.0.2.11:51820", 25}})));
    EXPECT_FALSE(c->error.has_value());
    EXPECT_NE(provider->currentSession(), first);
    // Exactly one stop: the first session ended, and the second is still running.
    EXPECT_THAT(events(TunnelEvent::Kind::stopped), ElementsAre("Tunnel stopped (superseded)"));
    EXPECT_EQ(world.run(first->currentPhase()), TunnelSession::Phase::stopped);
}

TEST_F(Provider, AFailedStartStopsTheSessionAndClearsCurrent) {
    // The key cannot be parsed, so the start fails with code 2, before any engine is started.
    auto c = start(appOptions("[Interface]\nPrivateKey = nope\n"));
    ASSERT_TRUE(c->called);
    EXPECT_EQ(c->error->code, 2);
    // One failure gives one event, not one from the session and another from the provider.
    ASSERT_EQ(events(TunnelEvent::Kind::error).size(), 1u);
    EXPECT_THAT(events(TunnelEvent::Kind::error)[0],
                StartsWith("Tunnel failed to start: The WireGuard configuration is invalid: "));
    EXPECT_EQ(provider->currentSession(), nullptr);
}

TEST_F(Provider, TheUtunDuplicateIsClosedAfterTheEngineStartEvenWhenItFails) {
    // A non-empty startError makes the fake engine refuse the start.
    world.fake.engine.startError = "no";
    int fd = -1;
    // Replaces the fixture's choice so that the test learns the descriptor's number.
    provider->selectInterface = [&fd](const UtunDiscovery&, const std::optional<std::string>&, EventLog&) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return UtunDiscovery::Interface{fd, "utun9"};
    };
    auto c = start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    EXPECT_EQ(c->error->code, 5);
    // Needed for the next check to mean anything: if nothing had been opened, fd would still be -1
    // and fcntl would fail on that too.
    ASSERT_GE(fd, 0);
    // F_GETFD fails on a closed descriptor, which shows that the provider closed it although the
    // engine did not start.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST_F(Provider, StopWithReasonTenDeletesTheStoredCopyAndOtherReasonsKeepIt) {
    start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    bool stopped = false;
    provider->stopTunnel(1, [&] { stopped = true; });
    world.settle();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(store().read(*UUID::fromUUIDString(tunnelID)).has_value());
    EXPECT_THAT(events(TunnelEvent::Kind::stopped), ElementsAre("Tunnel stopped (stopped by user)"));

    // Without a session: still completes, and reason 10 removes the copy.
    LogCapture capture;
    // The flag is still true from the first stop, so it is cleared before it is used again.
    stopped = false;
    provider->stopTunnel(10, [&] { stopped = true; });
    world.settle();
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(store().read(*UUID::fromUUIDString(tunnelID)).has_value());
    EXPECT_TRUE(capture.sink->contains("stopTunnel reason 10"));
    EXPECT_TRUE(capture.sink->contains("stopTunnel done; "));
}

TEST_F(Provider, SleepAndWakeRunInOrderOnTheSessionThatWasCurrent) {
    start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    int sleeps = 0;
    provider->sleep([&] { ++sleeps; });
    // All three calls are made before anything settles, so they wait together. Their order has to
    // come from the provider's queue.
    provider->wake();
    provider->sleep([&] { ++sleeps; });
    world.settle();
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(world.fake.engine.suspends, 2);
    EXPECT_EQ(world.fake.engine.resumes, 1);
    // The counters alone would allow other orders, so the sequence is taken from the recorded
    // events.
    std::vector<std::string> order;
    for (const auto& e : provider->eventLogs()->events()) {
        if (e.kind == TunnelEvent::Kind::sleep || e.kind == TunnelEvent::Kind::wake)
            order.push_back(std::string(rawValue(e.kind)));
    }
    EXPECT_THAT(order, ElementsAre("sleep", "wake", "sleep"));
}

TEST_F(Provider, SleepWithoutASessionCompletesAtOnce) {
    bool done = false;
    provider->sleep([&] { done = true; });
    // No settle comes before this: without a session the completion runs inside the call to sleep.
    EXPECT_TRUE(done);
    // Nothing to wake. The call only has to return and leave no job that fails when settled.
    provider->wake();
    world.settle();
}

TEST_F(Provider, LifecycleJobsRunOneAfterAnother) {
    LifecycleQueue queue(world.io.get_executor());
    std::vector<std::string> order;
    auto clock = world.clock;
    for (int i = 0; i < 3; ++i) {
        // The captures live in the lambda object and are used again after the coroutine has been
        // suspended. The queue must therefore keep each job's callable until its coroutine has
        // ended.
        queue.enqueue([i, clock, &order]() -> asio::awaitable<void> {
            order.push_back("begin " + std::to_string(i));
            // Later jobs sleep for less: 3, 2, then 1 s. Had they run side by side, the last would
            // have ended first. One after another they take 6 s, within the 10 s allowed below.
            co_await clock->sleepFor(std::chrono::seconds(3 - i));
            order.push_back("end " + std::to_string(i));
        });
    }
    world.advanceSeconds(10);
    EXPECT_THAT(order, ElementsAre("begin 0", "end 0", "begin 1", "end 1", "begin 2", "end 2"));
}

TEST_F(Provider, OnceCallsTheHandlerOnceAndLogsASecondCall) {
    LogCapture capture;
    int calls = 0;
    Once<int> once([&](int v) { calls += v; });
    once.finish(1);
    // The second value is dropped and logged as a fault. Had it reached the handler, the sum would
    // be 6 and not 1.
    once.finish(5);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(capture.sink->contains("provider|fault|completion handler called twice"));
}

TEST_F(Provider, MessagesWithoutASession) {
    EXPECT_THAT(answer("not json"), HasSubstr("Unreadable request: "));
    // Valid JSON that matches no known request gets the same answer as text that is not JSON at
    // all.
    EXPECT_THAT(answer("{\"something\":\"else\"}"), HasSubstr("Unreadable request: "));
    EXPECT_EQ(answer(encodeRequestForTest("status")),
              encodeResponseForTest(ProviderResponse::failure("The tunnel is not running.")));
    EXPECT_EQ(answer(encodeRequestForTest("reconnect")),
              encodeResponseForTest(ProviderResponse::failure("The tunnel is not running.")));
    // A refused reconnect leaves no event behind.
    EXPECT_THAT(events(TunnelEvent::Kind::reconnect), IsEmpty());
    // Unlike status and reconnect, events are answered without a session, here with an empty list.
    EXPECT_EQ(answer(encodeRequestForTest("events")), encodeResponseForTest(ProviderResponse::events({})));
}

TEST_F(Provider, EventsOfEarlierSessionsStayAvailable) {
    start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    provider->stopTunnel(1, [] {});
    world.settle();
    EXPECT_EQ(answer(encodeRequestForTest("events")),
              encodeResponseForTest(ProviderResponse::events(provider->eventLogs()->events())));
    // The comparison above would also hold for two empty lists, so this makes sure that something
    // was kept.
    EXPECT_GE(provider->eventLogs()->events().size(), 2u);
}

TEST_F(Provider, EventsAreKeptPerConfigurationAndGoOnlyWhereTheSenderMaySee) {
    system->identifier = "A";
    start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    system->identifier = "B";
    start(appOptions(configText({{"192.0.2.11:51820", 25}})));  // supersedes A's tunnel
    system->identifier.reset();
    system->protocol->providerConfiguration.clear();
    start(std::nullopt);  // no configuration named, and no text: an error event of no one's tunnel

    // Asks for the events as a given sender and collects their messages. A reply of another kind
    // gives an empty list.
    auto texts = [&](std::optional<std::vector<std::string>> visible) {
        const auto reply = WireCodec::tryDecode<ProviderResponse>(
            answer(encodeRequestForTest("events"), std::move(visible)));
        std::vector<std::string> out;
        if (const auto* events = reply ? reply->as<ProviderResponse::Events>() : nullptr)
            for (const auto& e : events->events) out.push_back(e.message);
        return out;
    };
    const auto all = texts(std::nullopt);
    const auto onlyA = texts(std::vector<std::string>{"A"});
    const auto onlyB = texts(std::vector<std::string>{"B"});
    // The stop was caused by B's start but happened to A's tunnel, so it is filed under A alone.
    EXPECT_THAT(onlyA, ::testing::Contains("Tunnel stopped (superseded)"));
    EXPECT_THAT(onlyB, ::testing::Not(::testing::Contains("Tunnel stopped (superseded)")));
    EXPECT_THAT(onlyB, ::testing::Not(::testing::Contains(TunnelError::missingConfiguration().message())));
    EXPECT_THAT(all, ::testing::Contains(TunnelError::missingConfiguration().message()));
    // Each event belongs to A or to B, apart from the one error of the start that named no
    // configuration. Only a sender without a limit sees that one.
    EXPECT_EQ(onlyA.size() + onlyB.size() + 1, all.size());
    // An empty list means that nothing may be seen, the opposite of leaving the list out.
    EXPECT_THAT(texts(std::vector<std::string>{}), IsEmpty());
    // Neither the order of the names nor an unknown one, C, may change the reply, so the events
    // are not simply strung together in list order.
    EXPECT_EQ(answer(encodeRequestForTest("events"), std::vector<std::string>{"A", "B"}),
              answer(encodeRequestForTest("events"), std::vector<std::string>{"B", "A", "C"}));
}

TEST_F(Provider, ForgettingAConfigurationRemovesItsStoredCopyAndItsEventsAndATunnelIDAloneItsCopy) {
    system->identifier = "A";
    start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    provider->stopTunnel(1, [] {});
    world.settle();
    const UUID id = *UUID::fromUUIDString(tunnelID);
    ASSERT_TRUE(store().read(id).has_value());
    ASSERT_FALSE(provider->eventLogs()->events(std::vector<std::string>{"A"}).empty());
    // A tunnel ID let go alone: the copy goes, what was recorded of the configuration stays.
    std::optional<std::optional<std::string>> copyOnly;
    provider->forgetConfiguration(std::nullopt, std::string(tunnelID),
                                  [&](std::optional<std::string> f) { copyOnly = f; });
    // The outer optional tells whether the callback ran, the inner one carries the failure text.
    // Nothing was settled, so the callback ran within the call.
    ASSERT_TRUE(copyOnly.has_value());
    EXPECT_FALSE(copyOnly->has_value());
    EXPECT_FALSE(store().read(id).has_value());
    EXPECT_FALSE(provider->eventLogs()->events(std::vector<std::string>{"A"}).empty());

    const char* const otherTunnel = "6F9619FF-8B86-4D11-B42D-00C04FC964FF";
    // Writes the copy for tunnelID again, so the loop below has one to remove, and a second copy
    // that none of its rows names.
    for (const char* tunnel : {tunnelID, otherTunnel})
        ASSERT_EQ(answer(encodeStoreRequestForTest(tunnel, std::string("[Interface]\n"))),
                  encodeResponseForTest(ProviderResponse::ok()));

    struct Case {
        const char* name;
        std::string identifier;
        std::optional<std::string> tunnelID;
    };
    // All rows must succeed. Having nothing to remove, or an ID that cannot be a UUID, is not a
    // failure. The lower-case row removes the copy and events checked after the loop, so IDs are
    // matched without regard to case.
    const Case cases[] = {
        {"a configuration without a tunnel ID", "B", std::nullopt},
        {"a tunnel ID that is not one", "C", std::string("not-a-uuid")},
        {"the tunnel ID in lower case", "A", std::string("0f8fad5b-d9cb-469f-a165-70867728950e")},
        {"a tunnel ID without a stored copy", "D", std::string("1B4E28BA-2FA1-11D2-883F-0016D3CCA427")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::optional<std::string>> failure;
        provider->forgetConfiguration(c.identifier, c.tunnelID,
                                      [&](std::optional<std::string> f) { failure = f; });
        ASSERT_TRUE(failure.has_value());
        // The double dereference runs only when the check fails, and then there is a text to show.
        EXPECT_FALSE(failure->has_value()) << **failure;
    }
    EXPECT_FALSE(store().read(id).has_value());
    EXPECT_THAT(provider->eventLogs()->events(std::vector<std::string>{"A"}), IsEmpty());
    EXPECT_TRUE(store().read(*UUID::fromUUIDString(otherTunnel)).has_value());  // not named: kept

    // A store that cannot be opened is reported; the events go regardless.
    provider->applicationSupport = fs::path("relative");
    std::optional<std::optional<std::string>> failure;
    provider->forgetConfiguration("A", std::string(tunnelID),
                                  [&](std::optional<std::string> f) { failure = f; });
    ASSERT_TRUE(failure.has_value());
    // Here a failure text is expected: the callback ran and reported that the store could not be
    // opened.
    EXPECT_TRUE(failure->has_value());
}

TEST_F(Provider, ASweepKeepsOnlyTheCopiesItIsToldToKeep) {
    const char* const otherTunnel = "6F9619FF-8B86-4D11-B42D-00C04FC964FF";
    for (const char* tunnel : {tunnelID, otherTunnel})
        ASSERT_EQ(answer(encodeStoreRequestForTest(tunnel, std::string("[Interface]\n"))),
                  encodeResponseForTest(ProviderResponse::ok()));
    std::optional<std::map<std::string, std::uint64_t>> kept;
    // The ID to keep is given in lower case and must still match the stored copy. The entry that
    // is no UUID is passed over and does not make the sweep fail.
    provider->sweepStoredCopies({"0f8fad5b-d9cb-469f-a165-70867728950e", "not-a-uuid"},
                                [&](std::optional<std::string> f, std::map<std::string, std::uint64_t> k) {
                                    EXPECT_FALSE(f.has_value());
                                    kept = std::move(k);
                                });
    ASSERT_TRUE(kept.has_value());
    // The kept copy is listed under its upper-case ID with its size in bytes: "[Interface]" is 11
    // characters and the line break makes 12.
    EXPECT_EQ(*kept, (std::map<std::string, std::uint64_t>{{tunnelID, 12}}));
    EXPECT_TRUE(store().read(*UUID::fromUUIDString(tunnelID)).has_value());
    EXPECT_FALSE(store().read(*UUID::fromUUIDString(otherTunnel)).has_value());

    // A store that cannot be opened is reported.
    provider->applicationSupport = fs::path("relative");
    std::optional<std::string> failure;
    // The list of IDs to keep is empty, so the failure can only come from opening the store.
    provider->sweepStoredCopies({}, [&](std::optional<std::string> f, auto) { failure = f; });
    EXPECT_TRUE(failure.has_value());
}

TEST_F(Provider, AListenPortTheOwnerMayNotBindIsRefused) {
    auto text = [](const std::string& listenPort) {
        std::string t = configText({{"192.0.2.10:51820", 25}});
        // Puts the line at the end of the interface section. This needs a blank line before [Peer]
        // in the text from configText: the search finds the second line break, so the inserted
        // text starts a line of its own.
        if (!listenPort.empty()) t.insert(t.find("\n[Peer]"), "ListenPort = " + listenPort + "\n");
        return t;
    };
    // Compared word for word, so a change to the message has to be made here too. 1024 appears
    // because the first row sets it as the lowest port.
    const std::string refused =
        "The WireGuard configuration is invalid: ListenPort 53 is below 1024, the lowest port that users "
        "other than root may use on this system (net.ipv4.ip_unprivileged_port_start). Choose a port "
        "from 1024 to 65535, or leave ListenPort out.";
    struct Case {
        const char* name;
        std::uint16_t lowest;
        std::string listenPort;
        std::optional<std::string> error;
    };
    // The limit itself is allowed: 1024 is not below 1024. Port 0 is below it but passes, since it
    // asks for no particular port. 53 passes once the limit is 0.
    const Case cases[] = {
        {"a privileged port, not allowed", 1024, "53", refused},
        {"the lowest allowed port", 1024, "1024", std::nullopt},
        {"no port (the system picks one)", 1024, "", std::nullopt},
        {"port 0 (the system picks one)", 1024, "0", std::nullopt},
        {"a privileged port, allowed", 0, "53", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system->lowestPort = c.lowest;
        auto done = start(appOptions(text(c.listenPort)));
        ASSERT_TRUE(done->called);
        if (c.error) {
            ASSERT_TRUE(done->error.has_value());
            EXPECT_EQ(done->error->code, 2);
            EXPECT_EQ(done->error->localizedDescription, *c.error);
            // Events pile up across the rows, so the message is looked for among them and not
            // expected to stand alone.
            EXPECT_THAT(events(TunnelEvent::Kind::error), ::testing::Contains(*c.error));
        } else {
            EXPECT_FALSE(done->error.has_value()) << done->error->localizedDescription;
            EXPECT_NE(provider->currentSession(), nullptr);
        }
        // Ends the row's tunnel, so that the next start does not have to supersede a running
        // session.
        provider->stopTunnel(1, [] {});
        world.settle();
    }
}

TEST_F(Provider, StatusAndReconnectWithARunningSession) {
    start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    // Set after the start and without moving the clock. For status to say healthy, answering it
    // has to read the engine's statistics afresh.
    world.fake.engine.stats = statsJSON({peerJSON(publicKeyB, true, false, 3)});
    const std::string status = answer(encodeRequestForTest("status"));
    EXPECT_THAT(status, HasSubstr("\"healthy\""));
    EXPECT_THAT(status, HasSubstr("utun9"));
    EXPECT_EQ(answer(encodeRequestForTest("reconnect")), encodeResponseForTest(ProviderResponse::ok()));
    // The reply comes as soon as the request is accepted. Settling lets work still queued for it
    // finish before the events are checked.
    world.settle();
    EXPECT_THAT(events(TunnelEvent::Kind::reconnect), ElementsAre("Reconnect requested"));
}

TEST_F(Provider, StoreMessagesWriteAndDeleteCopiesAndRefuseBadIdentifiers) {
    const UUID id = *UUID::fromUUIDString(tunnelID);
    EXPECT_EQ(answer(encodeStoreRequestForTest(tunnelID, std::string("[Interface]\n"))),
              encodeResponseForTest(ProviderResponse::ok()));
    EXPECT_EQ(store().read(id), std::optional<std::string>("[Interface]\n"));
    // A request without a text deletes the copy. The repeat below shows that deleting one that is
    // not there also succeeds.
    EXPECT_EQ(answer(encodeStoreRequestForTest(tunnelID, std::nullopt)),
              encodeResponseForTest(ProviderResponse::ok()));
    EXPECT_FALSE(store().read(id).has_value());
    EXPECT_EQ(answer(encodeStoreRequestForTest(tunnelID, std::nullopt)),
              encodeResponseForTest(ProviderResponse::ok()));

    EXPECT_EQ(answer(encodeStoreRequestForTest("../../etc/passwd", std::string("x"))),
              encodeResponseForTest(ProviderResponse::failure("The tunnel identifier is not valid.")));
    // A plain word without path characters is refused as well, so what counts is being a UUID and
    // not merely the absence of slashes.
    EXPECT_EQ(answer(encodeStoreRequestForTest("home", std::string("x"))),
              encodeResponseForTest(ProviderResponse::failure("The tunnel identifier is not valid.")));
    // No file was touched: the folder holds nothing.
    const fs::path dir = store().directory();
    // The folder may not exist at all, which is just as good as an empty one. is_empty would throw
    // on a missing path.
    if (fs::exists(dir)) {
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST_F(Provider, AStoreWhenTheStoreIsUnavailable) {
    // The store does not open under a relative path. The ID in the request is valid, so the reply
    // has to name the store and not the identifier.
    provider->applicationSupport = fs::path("relative");
    EXPECT_EQ(answer(encodeStoreRequestForTest(tunnelID, std::string("x"))),
              encodeResponseForTest(ProviderResponse::failure("The configuration store is unavailable.")));
}

}  // namespace
}  // namespace tulvo::testing
