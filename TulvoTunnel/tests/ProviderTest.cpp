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

const char* const tunnelID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

struct FakeSystem : ProviderSystem {
    std::optional<netext::TunnelProviderProtocol> protocol;
    std::optional<std::string> interfaceName = std::string("utun9");
    std::vector<TunnelNetworkSettings> applied;
    std::vector<bool> reasserting;
    std::vector<netext::Error> cancels;

    std::optional<netext::TunnelProviderProtocol> protocolConfiguration() override { return protocol; }
    std::optional<std::string> virtualInterfaceName() override { return interfaceName; }
    void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> s,
                                  std::function<void(std::optional<netext::Error>)> done) override {
        if (s) applied.push_back(*s);
        done(std::nullopt);
    }
    void setReasserting(bool r) override { reasserting.push_back(r); }
    void cancelTunnelWithError(const netext::Error& e) override { cancels.push_back(e); }
};

class Provider : public ::testing::Test {
  protected:
    VirtualWorld world;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    std::shared_ptr<PacketTunnelProvider> provider;
    fs::path base = fs::temp_directory_path() / ("tulvo-provider-" + std::to_string(getpid()));
    int openDuplicates = 0;

    void SetUp() override {
        fs::remove_all(base);
        provider = std::make_shared<PacketTunnelProvider>(world.io.get_executor(), system);
        provider->applicationSupport = base;
        provider->makeEnvironment = [this] { return world.environment(); };
        provider->scanDescriptors = [] { return UtunDiscovery{}; };
        provider->selectInterface = [this](const UtunDiscovery&, const std::optional<std::string>& name,
                                           EventLog&) {
            ++openDuplicates;
            return UtunDiscovery::Interface{::open("/dev/null", O_RDONLY | O_CLOEXEC),
                                            name.value_or("utun9")};
        };
        system->protocol =
            netext::TunnelProviderProtocol{"org.tulvo.Tulvo.tunnel", "vpn.example", {{"TunnelID", tunnelID}}};
    }
    void TearDown() override {
        provider->stopTunnel(1, [] {});
        world.settle();
        fs::remove_all(base);
    }

    ConfigStore store() { return ConfigStore::open(base); }

    struct Completion {
        bool called = false;
        std::optional<ProviderError> error;
        bool startReportedWhenCalled = false;
    };
    std::shared_ptr<Completion> start(std::optional<ConfigSource::Dictionary> options, bool pushPath = true) {
        auto c = std::make_shared<Completion>();
        provider->startTunnel(std::move(options), [this, c](std::optional<ProviderError> e) {
            c->called = true;
            c->error = std::move(e);
            if (auto s = provider->currentSession()) c->startReportedWhenCalled = s->startReported;
        });
        world.settle();
        if (pushPath && world.paths) {
            world.paths->push(wiredPath());
            world.settle();
        }
        return c;
    }
    ConfigSource::Dictionary appOptions(const std::string& text) { return {{"WgQuickConfig", text}}; }

    std::string answer(const std::string& request) {
        auto bytes = world.run(provider->answer(std::vector<std::uint8_t>(request.begin(), request.end())));
        if (!bytes) return "<none>";
        return std::string(bytes->begin(), bytes->end());
    }
    std::vector<std::string> events(TunnelEvent::Kind kind) {
        return eventTexts(*provider->eventLog(), kind);
    }
};

TEST_F(Provider, AStartWithoutConfigurationCompletesWithCodeOne) {
    auto c = start(std::nullopt);
    ASSERT_TRUE(c->called);
    ASSERT_TRUE(c->error.has_value());
    EXPECT_EQ(c->error->code, 1);
    EXPECT_EQ(c->error->domain, "org.tulvo.Tulvo.tunnel");
    EXPECT_THAT(events(TunnelEvent::Kind::error), ElementsAre(TunnelError::missingConfiguration().message()));
    EXPECT_EQ(provider->currentSession(), nullptr);
}

TEST_F(Provider, StoreOnlyStartsEndWithTenOrEleven) {
    auto ok = start(ConfigSource::Dictionary{{"StoreOnly", true},
                                             {"WgQuickConfig", configText({{"192.0.2.10:51820", 25}})}});
    ASSERT_TRUE(ok->called);
    EXPECT_EQ(ok->error->code, 10);
    EXPECT_TRUE(store().read(*UUID::fromUUIDString(tunnelID)).has_value());
    EXPECT_EQ(provider->currentSession(), nullptr);

    system->protocol->providerConfiguration.clear();
    auto failed = start(ConfigSource::Dictionary{{"StoreOnly", true}});
    EXPECT_EQ(failed->error->code, 11);
}

TEST_F(Provider, ASuccessfulStartCompletesBeforeTheSessionLearnsOfIt) {
    auto c = start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    ASSERT_TRUE(c->called);
    EXPECT_FALSE(c->error.has_value());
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
    auto first = provider->currentSession();
    auto c = start(appOptions(configText({{"192.0.2.11:51820", 25}})));
    EXPECT_FALSE(c->error.has_value());
    EXPECT_NE(provider->currentSession(), first);
    EXPECT_THAT(events(TunnelEvent::Kind::stopped), ElementsAre("Tunnel stopped (superseded)"));
    EXPECT_EQ(world.run(first->currentPhase()), TunnelSession::Phase::stopped);
}

TEST_F(Provider, AFailedStartStopsTheSessionAndClearsCurrent) {
    auto c = start(appOptions("[Interface]\nPrivateKey = nope\n"));
    ASSERT_TRUE(c->called);
    EXPECT_EQ(c->error->code, 2);
    ASSERT_EQ(events(TunnelEvent::Kind::error).size(), 1u);
    EXPECT_THAT(events(TunnelEvent::Kind::error)[0],
                StartsWith("Tunnel failed to start: The WireGuard configuration is invalid: "));
    EXPECT_EQ(provider->currentSession(), nullptr);
}

TEST_F(Provider, TheUtunDuplicateIsClosedAfterTheEngineStartEvenWhenItFails) {
    world.fake.engine.startError = "no";
    int fd = -1;
    provider->selectInterface = [&fd](const UtunDiscovery&, const std::optional<std::string>&, EventLog&) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return UtunDiscovery::Interface{fd, "utun9"};
    };
    auto c = start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    EXPECT_EQ(c->error->code, 5);
    ASSERT_GE(fd, 0);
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
    provider->wake();
    provider->sleep([&] { ++sleeps; });
    world.settle();
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(world.fake.engine.suspends, 2);
    EXPECT_EQ(world.fake.engine.resumes, 1);
    std::vector<std::string> order;
    for (const auto& e : provider->eventLog()->events()) {
        if (e.kind == TunnelEvent::Kind::sleep || e.kind == TunnelEvent::Kind::wake)
            order.push_back(std::string(rawValue(e.kind)));
    }
    EXPECT_THAT(order, ElementsAre("sleep", "wake", "sleep"));
}

TEST_F(Provider, SleepWithoutASessionCompletesAtOnce) {
    bool done = false;
    provider->sleep([&] { done = true; });
    EXPECT_TRUE(done);
    provider->wake();
    world.settle();
}

TEST_F(Provider, LifecycleJobsRunOneAfterAnother) {
    LifecycleQueue queue(world.io.get_executor());
    std::vector<std::string> order;
    auto clock = world.clock;
    for (int i = 0; i < 3; ++i) {
        queue.enqueue([i, clock, &order]() -> asio::awaitable<void> {
            order.push_back("begin " + std::to_string(i));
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
    once.finish(5);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(capture.sink->contains("provider|fault|completion handler called twice"));
}

TEST_F(Provider, MessagesWithoutASession) {
    EXPECT_THAT(answer("not json"), HasSubstr("Unreadable request: "));
    EXPECT_THAT(answer("{\"something\":\"else\"}"), HasSubstr("Unreadable request: "));
    EXPECT_EQ(answer(encodeRequestForTest("status")),
              encodeResponseForTest(ProviderResponse::failure("The tunnel is not running.")));
    EXPECT_EQ(answer(encodeRequestForTest("reconnect")),
              encodeResponseForTest(ProviderResponse::failure("The tunnel is not running.")));
    EXPECT_THAT(events(TunnelEvent::Kind::reconnect), IsEmpty());
    EXPECT_EQ(answer(encodeRequestForTest("events")), encodeResponseForTest(ProviderResponse::events({})));
}

TEST_F(Provider, EventsOfEarlierSessionsStayAvailable) {
    start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    provider->stopTunnel(1, [] {});
    world.settle();
    EXPECT_EQ(answer(encodeRequestForTest("events")),
              encodeResponseForTest(ProviderResponse::events(provider->eventLog()->events())));
    EXPECT_GE(provider->eventLog()->events().size(), 2u);
}

TEST_F(Provider, StatusAndReconnectWithARunningSession) {
    start(appOptions(configText({{"192.0.2.10:51820", 25}})));
    world.fake.engine.stats = statsJSON({peerJSON(publicKeyB, true, false, 3)});
    const std::string status = answer(encodeRequestForTest("status"));
    EXPECT_THAT(status, HasSubstr("\"healthy\""));
    EXPECT_THAT(status, HasSubstr("utun9"));
    EXPECT_EQ(answer(encodeRequestForTest("reconnect")), encodeResponseForTest(ProviderResponse::ok()));
    world.settle();
    EXPECT_THAT(events(TunnelEvent::Kind::reconnect), ElementsAre("Reconnect requested"));
}

TEST_F(Provider, StoreMessagesWriteAndDeleteCopiesAndRefuseBadIdentifiers) {
    const UUID id = *UUID::fromUUIDString(tunnelID);
    EXPECT_EQ(answer(encodeStoreRequestForTest(tunnelID, std::string("[Interface]\n"))),
              encodeResponseForTest(ProviderResponse::ok()));
    EXPECT_EQ(store().read(id), std::optional<std::string>("[Interface]\n"));
    EXPECT_EQ(answer(encodeStoreRequestForTest(tunnelID, std::nullopt)),
              encodeResponseForTest(ProviderResponse::ok()));
    EXPECT_FALSE(store().read(id).has_value());
    EXPECT_EQ(answer(encodeStoreRequestForTest(tunnelID, std::nullopt)),
              encodeResponseForTest(ProviderResponse::ok()));

    EXPECT_EQ(answer(encodeStoreRequestForTest("../../etc/passwd", std::string("x"))),
              encodeResponseForTest(ProviderResponse::failure("The tunnel identifier is not valid.")));
    EXPECT_EQ(answer(encodeStoreRequestForTest("home", std::string("x"))),
              encodeResponseForTest(ProviderResponse::failure("The tunnel identifier is not valid.")));
    // No file was touched: the folder holds nothing.
    const fs::path dir = store().directory();
    if (fs::exists(dir)) {
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST_F(Provider, AStoreWhenTheStoreIsUnavailable) {
    provider->applicationSupport = fs::path("relative");
    EXPECT_EQ(answer(encodeStoreRequestForTest(tunnelID, std::string("x"))),
              encodeResponseForTest(ProviderResponse::failure("The configuration store is unavailable.")));
}

}  // namespace
}  // namespace tulvo::testing
