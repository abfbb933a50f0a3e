// The backend and the activator against a real tulvo-netd with the test provider (as root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "Tulvo/backend/KeychainStore.hpp"
#include "Tulvo/backend/NetdServices.hpp"
#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "Tulvo/backend/SystemExtensionActivator.hpp"
#include "Tulvo/backend/testing/BackendEnvironment.hpp"
#include "Tulvo/backend/testing/TestApp.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "tests/support/keychain.hpp"
#include "tests/support/netd.hpp"

namespace tulvo::backend {
namespace {

using testing::backendErrorOf;
using ::testing::ElementsAre;
using testing::run;
using testing::waitUntil;
using testsupport::MemoryItemStore;
using testsupport::NetdSession;
using Json = nlohmann::json;
using State = TunnelSummary::State;
using Kind = BackendError::Kind;

const std::string bundle = TulvoIdentifiers::extensionBundleID;

// Starts a fresh tulvo-netd for each test and ends it afterwards. Subclasses shape the daemon by
// overriding netdArguments() and profiles(). SetUp() may call these virtuals because googletest
// runs it after the whole object is constructed; the same calls in this constructor would only
// reach the empty defaults.
class NetdTestBase : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from this function only, so netd stays null and a derived SetUp()
        // still carries on. Each override has to check IsSkipped() before it uses netd.
        if (auto why = NetdSession::unavailable()) GTEST_SKIP() << *why;
        testing::ensureApplication();
        testsupport::NetdOptions options;
        options.arguments = netdArguments();
        options.profiles = profiles();
        netd = std::make_unique<NetdSession>(std::move(options));
    }
    void TearDown() override {
        // The daemon's output is printed only for a failed test, and before the reset, since the
        // session that holds it is gone afterwards. The null check covers a skipped test, for
        // which TearDown() runs as well.
        if (HasFailure() && netd) std::fprintf(stderr, "--- tulvo-netd ---\n%s\n", netd->output().c_str());
        netd.reset();
    }
    virtual std::vector<std::string> netdArguments() const { return {}; }
    virtual std::vector<std::pair<std::string, Json>> profiles() const { return {}; }

    std::unique_ptr<NetdSession> netd;
};

// Puts two independent clients on one daemon: the backend under test, and an observer that reads
// and writes configurations over its own service object. Secrets go to an in-memory item store, so
// tests can look at them directly and the user's keyring is not touched.
class BackendNetdTest : public NetdTestBase {
  protected:
    void SetUp() override {
        NetdTestBase::SetUp();
        if (IsSkipped()) return;
        // The in-memory store goes in before the backend is made, so nothing the backend does can
        // reach another store.
        keychain::setItemStore(items);
        backend = makeBackend();
        observer = std::make_shared<NetdVPNService>(netd->socketPath());
    }
    void TearDown() override {
        // The clients go before the daemon they talk to. The backend's callback also writes to
        // states, which is declared later and so destroyed earlier than backend; releasing the
        // backend here keeps the callback from outliving the map.
        backend.reset();
        observer.reset();
        keychain::setItemStore(nullptr);
        NetdTestBase::TearDown();
    }
    // Each call makes a new service object but shares the directory, the item store and the
    // daemon, so a second backend sees what an app started again would see. All backends made here
    // append to the same states map.
    std::unique_ptr<NetworkExtensionBackend> makeBackend() {
        auto environment =
            testing::backendEnvironment(std::make_shared<NetdVPNService>(netd->socketPath()), dir);
        auto made = std::make_unique<NetworkExtensionBackend>(environment);
        made->onStateChange = [this](const UUID& id, State state) { states[id].push_back(state); };
        return made;
    }
    // The system's configuration of a tunnel, as another client reads it.
    std::optional<Configuration> systemConfiguration(const UUID& id) {
        // A failed load counts as an empty list, so the caller gets nullopt both when loading
        // fails and when no configuration carries this ID. Tests that expect a configuration
        // therefore assert has_value() before they read it.
        for (const auto& c : run(observer->loadAllConfigurations()).value_or(std::vector<Configuration>{})) {
            if (!c.protocolConfiguration) continue;
            auto it = c.protocolConfiguration->providerConfiguration.find("TunnelID");
            // The ID is compared as text. std::get throws if the entry holds anything but a
            // string, which fails the test instead of passing over the configuration.
            if (it != c.protocolConfiguration->providerConfiguration.end() &&
                std::get<std::string>(it->second) == id.uuidString()) {
                return c;
            }
        }
        return std::nullopt;
    }
    // Looks at the latest state only, and also accepts one reported before the call. With
    // connecting, connected recorded, it is true at once for connected; after disconnecting has
    // been added, it is false for connected again. Tests that care about the way there compare the
    // whole list in states.
    bool reaches(const UUID& id, State state) {
        return waitUntil([&] {
            const auto& seen = states[id];
            return !seen.empty() && seen.back() == state;
        });
    }
    // Looks into the in-memory store itself, under the service name and the tunnel's UUID, so the
    // answer does not depend on the backend's own reading.
    bool hasItem(const UUID& id) const {
        return items->items.count({TulvoIdentifiers::keychainService, id.uuidString()}) > 0;
    }
    UUID saved(const std::string& name, const std::string& text, TunnelPreferences preferences = {}) {
        const UUID id;
        run(backend->save(id, name, text, preferences));
        return id;
    }
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves this helper but not
    // the test that called it, which goes on with its next line.
    void startAndWait(const UUID& id) {
        run(backend->start(id));
        ASSERT_TRUE(reaches(id, State::connected));
    }

    QTemporaryDir dir;
    std::shared_ptr<MemoryItemStore> items = std::make_shared<MemoryItemStore>();
    std::unique_ptr<NetworkExtensionBackend> backend;
    std::shared_ptr<NetdVPNService> observer;
    // Every state reported for a tunnel, in order of arrival. It is not cleared during a test, so
    // a later check sees the earlier states too.
    std::map<UUID, std::vector<State>> states;
};

TEST_F(BackendNetdTest, SavesLoadsReloadsAndRemovesTunnels) {
    const UUID a = saved("Office 10", "text a");
    const UUID b = saved("Office 2", "text b");
    auto tunnels = run(backend->loadTunnels());
    ASSERT_EQ(tunnels.size(), 2u);
    // The names sort by number, not by character: "Office 2" comes before "Office 10", although it
    // was saved second and a plain text comparison would put "10" first.
    EXPECT_EQ(tunnels[0],
              (BackendTunnel{b, "Office 2", "text b", TunnelPreferences{}, State::disconnected, false}));
    EXPECT_EQ(tunnels[1],
              (BackendTunnel{a, "Office 10", "text a", TunnelPreferences{}, State::disconnected, false}));

    // The system holds the provider, the server address and only the tunnel's UUID; the text is
    // in the secret store.
    const auto system = systemConfiguration(a);
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(system->localizedDescription, "Office 10");
    EXPECT_EQ(system->protocolConfiguration->providerBundleIdentifier, bundle);
    EXPECT_EQ(system->protocolConfiguration->serverAddress, "WireGuard");
    EXPECT_EQ(system->protocolConfiguration->providerConfiguration,
              (Dictionary{{"TunnelID", a.uuidString()}}));
    EXPECT_EQ(KeychainStore::read(a), "text a");

    // An edit updates the same configuration; a new backend (the app started again) reads it all back.
    run(backend->save(a, "Office 1", "text a, edited", TunnelPreferences{}));
    auto again = makeBackend();
    tunnels = run(again->loadTunnels());
    ASSERT_EQ(tunnels.size(), 2u);
    // The new name also moves the tunnel: "Office 1" now sorts before "Office 2", so a is at index
    // 0, where b was before.
    EXPECT_EQ(tunnels[0].name, "Office 1");
    EXPECT_EQ(tunnels[0].wgQuick, "text a, edited");
    // Still two configurations: the edit would have left three if it had added one instead of
    // updating the old one.
    EXPECT_EQ(run(observer->loadAllConfigurations())->size(), 2u);

    // Nothing runs: the provider drops its copy in a store-only start without a text.
    run(backend->remove(a));
    const auto storeOnly = netd->providerCalls("storeOnly");
    ASSERT_FALSE(storeOnly.empty());
    EXPECT_EQ(storeOnly.back(),
              (Json{{"call", "storeOnly"}, {"tunnelID", a.uuidString()}, {"wgQuick", nullptr}}));
    EXPECT_FALSE(systemConfiguration(a).has_value());
    EXPECT_FALSE(hasItem(a));
    tunnels = run(backend->loadTunnels());
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0].id, b);
    // A second removal is an error, not a silent success, because the backend no longer knows the
    // ID.
    EXPECT_EQ(backendErrorOf(backend->remove(a)), Kind::tunnelNotFound);
}

// tulvo-netd announces every change of the configurations; the backend passes on only those it
// did not make itself.
TEST_F(BackendNetdTest, OnlyOthersChangesReachTheStore) {
    int changes = 0;
    backend->onConfigurationsChanged = [&] { ++changes; };
    const UUID a = saved("Office", "text");
    run(backend->remove(a));
    // An answer of the service comes after everything it announced before it.
    run(backend->service().loadAllConfigurations());
    // Without the round trip above, zero could just mean that the announcements had not arrived
    // yet.
    EXPECT_EQ(changes, 0);

    Configuration other;
    other.localizedDescription = "Another client's";
    other.protocolConfiguration =
        TunnelProviderProtocol{bundle, "WireGuard", {{"TunnelID", UUID().uuidString()}}};
    // Saved through the observer, so the backend sees a change it did not make, for a tunnel ID it
    // has never heard of.
    run(observer->saveConfiguration(other));
    EXPECT_TRUE(waitUntil([&] { return changes == 1; }));
}

TEST_F(BackendNetdTest, StartsWithTheTextStopsAndReportsEachState) {
    const UUID a = saved("Office", "[Interface]\nPrivateKey = secret\n");
    run(backend->loadTunnels());
    startAndWait(a);
    // The exact list shows that no state is repeated or left out on the way up.
    EXPECT_THAT(states[a], ElementsAre(State::connecting, State::connected));
    const auto starts = netd->providerCalls("start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["tunnelID"], a.uuidString());
    // The text travels in the start options because the system's configuration holds only the
    // tunnel's UUID.
    EXPECT_EQ(starts[0]["options"], (Json{{"WgQuickConfig", "[Interface]\nPrivateKey = secret\n"}}));

    const ProviderResponse status = run(backend->send(ProviderRequest::status(), a));
    ASSERT_TRUE(status.is<ProviderResponse::Status>());
    EXPECT_EQ(status.as<ProviderResponse::Status>()->status.health, TunnelHealth::healthy);
    EXPECT_THAT(status.as<ProviderResponse::Status>()->status.interfaceName.value_or(""),
                ::testing::StartsWith("utun"));
    const ProviderResponse events = run(backend->send(ProviderRequest::events(), a));
    ASSERT_TRUE(events.is<ProviderResponse::Events>());
    EXPECT_EQ(events.as<ProviderResponse::Events>()->events.size(), 1u);

    run(backend->stop(a));
    ASSERT_TRUE(reaches(a, State::disconnected));
    EXPECT_THAT(states[a],
                ElementsAre(State::connecting, State::connected, State::disconnecting, State::disconnected));
    EXPECT_EQ(backendErrorOf(backend->send(ProviderRequest::status(), a)), Kind::notRunning);
    // A stop the user asked for must not look like a failed start.
    EXPECT_EQ(run(backend->startFailure(a)), std::nullopt);
}

TEST_F(BackendNetdTest, ProviderMessagesTimeOutAfterThreeSeconds) {
    const UUID a = saved("Office", "text");
    run(backend->loadTunnels());
    startAndWait(a);

    netd->setBehaviour({{"messages", "silent"}});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(backendErrorOf(backend->send(ProviderRequest::status(), a)), Kind::timedOut);
    // Only a lower bound, with 100 ms of slack below the three seconds. It shows that the backend
    // really waited; a slow machine may take longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2900));

    // An answer without data is not silence.
    netd->setBehaviour({{"messages", "noData"}});
    EXPECT_EQ(backendErrorOf(backend->send(ProviderRequest::status(), a)), Kind::noAnswer);
}

TEST_F(BackendNetdTest, OnDemandFollowsThePreferencesAfterAHandOver) {
    TunnelPreferences onDemand;
    onDemand.onDemand = true;
    const UUID a = saved("Office", "text a", onDemand);
    using Rule = OnDemandRule;
    auto system = systemConfiguration(a);
    ASSERT_TRUE(system.has_value());
    EXPECT_FALSE(system->isOnDemandEnabled);  // not before the provider has the text
    // Default preferences give one connect rule each for Wi-Fi and Ethernet. The rules are written
    // at once on saving, while the switch that makes them count stays off until the hand-over.
    EXPECT_EQ(system->onDemandRules,
              (std::vector<Rule>{{OnDemandRuleAction::connect, InterfaceTypeMatch::wifi, {}},
                                 {OnDemandRuleAction::connect, InterfaceTypeMatch::ethernet, {}}}));
    run(backend->loadTunnels());

    // Nothing runs: a store-only start hands the text over and ends with the provider's code 10.
    run(backend->applyOnDemand(a, false));
    auto storeOnly = netd->providerCalls("storeOnly");
    ASSERT_EQ(storeOnly.size(), 1u);
    EXPECT_EQ(storeOnly[0],
              (Json{{"call", "storeOnly"}, {"tunnelID", a.uuidString()}, {"wgQuick", "text a"}}));
    EXPECT_TRUE(run(backend->endedAsStored(backend->managers().at(a))));
    EXPECT_TRUE(systemConfiguration(a)->isOnDemandEnabled);
    EXPECT_EQ(run(backend->startFailure(a)), std::nullopt);  // a store-only end is no start failure

    // Turned off again: the text is handed over again and the flag follows.
    backend->setPreferences(TunnelPreferences{}, a);
    run(backend->applyOnDemand(a, false));
    // The daemon's call log adds up over the test: one hand-over for turning on and one for
    // turning off make two.
    EXPECT_EQ(netd->providerCalls("storeOnly").size(), 2u);
    EXPECT_FALSE(systemConfiguration(a)->isOnDemandEnabled);

    TunnelPreferences trusted;
    trusted.onDemand = true;
    trusted.trustedSSIDs = {"Home"};
    trusted.onDemandEthernet = false;
    run(backend->save(a, "Office", "text a", trusted));
    // The vectors are compared in order. The rule for "Home" stands before the general Wi-Fi rule,
    // which names no network; the other way round, the general rule would match "Home" first.
    // Ethernet switched off becomes an ignore rule instead of being left out.
    EXPECT_EQ(systemConfiguration(a)->onDemandRules,
              (std::vector<Rule>{{OnDemandRuleAction::disconnect, InterfaceTypeMatch::wifi, {"Home"}},
                                 {OnDemandRuleAction::connect, InterfaceTypeMatch::wifi, {}},
                                 {OnDemandRuleAction::ignore, InterfaceTypeMatch::ethernet, {}}}));

    // A provider that cannot store: the hand-over fails.
    netd->setBehaviour({{"storeOnly", "failed"}});
    EXPECT_EQ(backendErrorOf(backend->applyOnDemand(a, false)), Kind::handOverFailed);

    // Another tunnel runs: its provider takes the text in a message; no store-only start.
    netd->setBehaviour(Json::object());
    const UUID b = saved("Home", "text b");
    run(backend->loadTunnels());
    startAndWait(b);
    // Store-only calls have piled up by now, so the count is taken just before the hand-over and
    // must be the same after it.
    const auto storeOnlyBefore = netd->providerCalls("storeOnly").size();
    run(backend->applyOnDemand(a, false));
    const auto stores = netd->providerCalls("store");
    ASSERT_EQ(stores.size(), 1u);
    // The message goes to the provider running b but names a, so one provider can store the text
    // of another tunnel.
    EXPECT_EQ(stores[0], (Json{{"call", "store"}, {"tunnelID", a.uuidString()}, {"wgQuick", "text a"}}));
    EXPECT_EQ(netd->providerCalls("storeOnly").size(), storeOnlyBefore);
    EXPECT_TRUE(systemConfiguration(a)->isOnDemandEnabled);
}

TEST_F(BackendNetdTest, FailedStartLeavesTheProvidersError) {
    netd->setBehaviour({{"start", "fail"}});
    const UUID a = saved("Office", "text");
    run(backend->loadTunnels());
    run(backend->start(a));
    // start() itself returns normally here. The failure shows only as a later move to
    // disconnected, and its reason has to be asked for with startFailure().
    ASSERT_TRUE(reaches(a, State::disconnected));
    EXPECT_EQ(run(backend->startFailure(a)), "The WireGuard engine failed to start: test");
}

// Gives the daemon a managed profile whose text sits in the provider configuration itself, where
// other tunnels have just a TunnelID.
class ProfileNetdTest : public BackendNetdTest {
  protected:
    std::vector<std::pair<std::string, Json>> profiles() const override {
        return {{"office.json",
                 {{"name", "Managed office"},
                  {"providerConfiguration", {{"WgQuickConfig", "[Interface]\nmanaged\n"}}}}}};
    }
};

TEST_F(ProfileNetdTest, ProfileInstalledTunnelStartsWithoutOptions) {
    const auto tunnels = run(backend->loadTunnels());
    ASSERT_EQ(tunnels.size(), 1u);
    // The ID of a managed tunnel is computed, not random, so the test can work it out from the
    // same inputs as the backend and it stays the same from load to load.
    const UUID id = NetworkExtensionBackend::profileTunnelID(bundle + "\nManaged office", "", 0);
    EXPECT_EQ(tunnels[0], (BackendTunnel{id, "Managed office", "[Interface]\nmanaged\n", TunnelPreferences{},
                                         State::disconnected, true}));
    EXPECT_EQ(backendErrorOf(backend->save(id, "x", "y", TunnelPreferences{})), Kind::managed);
    startAndWait(id);
    const auto starts = netd->providerCalls("start");
    ASSERT_EQ(starts.size(), 1u);
    // No options are needed, because the provider finds the text in its own configuration.
    EXPECT_TRUE(starts[0]["options"].is_null());
    // Loading, the refused save and the start all manage without touching the item store.
    EXPECT_EQ(items->calls, 0);
}

TEST_F(BackendNetdTest, OrphanedItemIsRemovedOnceARunningProviderAgrees) {
    // The provider cannot be told while removing: the configuration goes, the item stays.
    const UUID a = saved("Old", "text a");
    run(backend->loadTunnels());
    netd->setBehaviour({{"storeOnly", "failed"}});
    run(backend->remove(a));
    EXPECT_FALSE(systemConfiguration(a).has_value());
    // The item is kept as the sign that the provider may still hold a copy of the text; a later
    // load can find it and try again.
    EXPECT_TRUE(hasItem(a));

    // A later load while a tunnel runs asks that tunnel's provider, then deletes the item.
    netd->setBehaviour(Json::object());
    const UUID b = saved("Running", "text b");
    run(backend->loadTunnels());
    startAndWait(b);
    // The load before the start had no running provider to ask. This one does, so it is the one
    // that clears up.
    run(backend->loadTunnels());
    // The test waits because the item may still be there when loadTunnels() returns.
    ASSERT_TRUE(waitUntil([&] { return !hasItem(a); }));
    const auto stores = netd->providerCalls("store");
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0], (Json{{"call", "store"}, {"tunnelID", a.uuidString()}, {"wgQuick", nullptr}}));
    EXPECT_TRUE(hasItem(b));
}

// Tests the activator alone against the daemon, without a backend or an item store.
class ActivatorNetdTest : public NetdTestBase {
  protected:
    std::unique_ptr<SystemExtensionActivator> makeActivator(
        std::optional<SystemExtensionActivator::Versions> embedded) {
        SystemExtensionActivator::Environment environment;
        environment.manager = std::make_shared<NetdExtensionManager>(netd->socketPath());
        // Without a value the environment keeps its own embeddedVersions, so only tests about
        // version differences replace it.
        if (embedded) environment.embeddedVersions = [embedded] { return embedded; };
        return std::make_unique<SystemExtensionActivator>(environment);
    }
    static bool settles(SystemExtensionActivator& activator, SystemExtensionActivator::State::Kind kind) {
        return waitUntil([&] { return activator.state().kind() == kind; });
    }
};

using ActivatorKind = SystemExtensionActivator::State::Kind;

TEST_F(ActivatorNetdTest, SameVersionIsReady) {
    auto activator = makeActivator(std::nullopt);  // the versions of this build, which tulvo-netd reports too
    activator->startMonitoring();
    ASSERT_TRUE(settles(*activator, ActivatorKind::ready));
    run(activator->ensureReady(false));
}

TEST_F(ActivatorNetdTest, OlderExtensionIsReplacedNewerIsKept) {
    auto activator = makeActivator(SystemExtensionActivator::Versions{"999.0", "1"});
    int willReplace = 0, didReplace = 0;
    activator->willReplace = [&]() -> QCoro::Task<void> {
        ++willReplace;
        co_return;
    };
    activator->didReplace = [&] { ++didReplace; };
    activator->startMonitoring();
    // didReplace marks the end of the replacement, so once it has been counted, the checks on
    // willReplace and the state need no further waiting.
    ASSERT_TRUE(waitUntil([&] { return didReplace == 1; }));
    EXPECT_EQ(willReplace, 1);
    EXPECT_EQ(activator->state().kind(), ActivatorKind::ready);
    EXPECT_FALSE(activator->isReplacing());

    // The app's copy is older than the installed extension: it is never put in its place.
    auto older = makeActivator(SystemExtensionActivator::Versions{"0.1", "1"});
    int olderReplaced = 0;
    older->willReplace = [&]() -> QCoro::Task<void> {
        ++olderReplaced;
        co_return;
    };
    older->startMonitoring();
    ASSERT_TRUE(settles(*older, ActivatorKind::ready));
    EXPECT_EQ(olderReplaced, 0);
    EXPECT_FALSE(older->hasPendingActivation());
}

class ApprovalNetdTest : public ActivatorNetdTest {
  protected:
    std::vector<std::string> netdArguments() const override { return {"--require-approval"}; }
};

// Goes from notInstalled through awaitingApproval to ready. While approval is pending,
// ensureReady(false) throws the approval notice at once, whereas ensureReady(true) stays suspended
// until the administrator agrees.
TEST_F(ApprovalNetdTest, WaitsForTheAdministratorsApproval) {
    auto activator = makeActivator(std::nullopt);
    activator->startMonitoring();
    ASSERT_TRUE(settles(*activator, ActivatorKind::notInstalled));
    activator->activate();
    ASSERT_TRUE(settles(*activator, ActivatorKind::awaitingApproval));
    EXPECT_EQ(activator->notice(), SystemExtensionActivator::approvalNotice());
    try {
        run(activator->ensureReady(false));
        FAIL() << "ready without approval";
    } catch (const SystemExtensionActivator::ActivationError& e) {
        EXPECT_EQ(e.message(), SystemExtensionActivator::approvalNotice());
    }
    bool ready = false;
    // The activator and the flag are passed as parameters because the lambda object dies at the
    // end of this statement while the coroutine is still suspended. Parameters live in the
    // coroutine's frame; captures would be left dangling.
    auto waiting = [](SystemExtensionActivator& a, bool& out) -> QCoro::Task<void> {
        co_await a.ensureReady(true);
        out = true;
    }(*activator, ready);
    // A QCoro task starts running when it is called, so ensureReady(true) is already waiting when
    // the approval comes.
    netd->approve();
    run(std::move(waiting));
    EXPECT_TRUE(ready);
    EXPECT_EQ(activator->state().kind(), ActivatorKind::ready);
}

}  // namespace
}  // namespace tulvo::backend
