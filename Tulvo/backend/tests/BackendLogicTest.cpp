// The backend's own rules, over a VPN service in memory and an item store in memory, on virtual
// time. The same operations against a real tulvo-netd are in BackendNetdTest.cpp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sodium.h>

#include <QCoro/QCoroTask>
#include <QTemporaryDir>
#include <QTimer>

#include "Tulvo/backend/KeychainStore.hpp"
#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "Tulvo/backend/testing/BackendEnvironment.hpp"
#include "Tulvo/backend/testing/FakeVPNService.hpp"
#include "Tulvo/backend/testing/TestApp.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "tests/support/keychain.hpp"

namespace tulvo::backend {
namespace {

using ::testing::ElementsAre;
using testing::FakeVPNService;
using testsupport::MemoryItemStore;
using State = TunnelSummary::State;
using Kind = BackendError::Kind;

// This string is also the first part of every profile key below and the domain of the errors that
// count as the provider's own, so one constant ties those expectations to the configurations built
// here.
const std::string bundle = TulvoIdentifiers::extensionBundleID;

// Builds a configuration as save leaves it: the TunnelID entry links it to the tunnel, and the
// WireGuard text is not in it. A test that needs the text puts it in the item store with
// storeText, or goes through save.
Configuration appMade(const UUID& id, std::optional<std::string> name, bool enabled = true) {
    Configuration c;
    c.localizedDescription = std::move(name);
    c.isEnabled = enabled;
    c.protocolConfiguration = TunnelProviderProtocol{bundle, "WireGuard", {{"TunnelID", id.uuidString()}}};
    return c;
}

// A profile carries its text inside the configuration under WgQuickConfig and has no TunnelID. The
// backend therefore has to derive an identifier for it, reads it without the item store and
// refuses to change it.
Configuration profile(std::optional<std::string> name, std::string text, bool onDemand = false) {
    Configuration c;
    c.localizedDescription = std::move(name);
    c.isEnabled = true;
    c.isOnDemandEnabled = onDemand;
    c.protocolConfiguration = TunnelProviderProtocol{bundle, "vpn", {{"WgQuickConfig", std::move(text)}}};
    return c;
}

using testing::backendErrorOf;
using testing::run;

// Runs the real backend between two fakes. A test prepares service and items, calls a backend
// coroutine through run, then checks what reached the fakes and what the callbacks recorded. Time
// moves only through the sleep and schedule hooks: sleep returns at once and leaves an entry, so
// waits are checked by counting entries, and onSleep lets a test change the service between two
// polls.
class BackendLogicTest : public ::testing::Test {
  protected:
    // The application has to exist before the timers and event passes used below. The item store
    // is installed for the whole process instead of being handed to the backend, which is why
    // TearDown has to take it out again.
    void SetUp() override {
        testing::ensureApplication();
        keychain::setItemStore(items);
        auto environment = testing::backendEnvironment(service, dir);
        // The body does not suspend, so a polling loop in the backend runs through without real
        // waiting. The entry is added before onSleep runs, so the hook's argument counts from 1:
        // the third poll gets 3.
        environment.sleep = [this](std::chrono::milliseconds duration) -> QCoro::Task<void> {
            sleeps.push_back(duration);
            if (onSleep) onSleep(static_cast<int>(sleeps.size()));
            co_return;
        };
        // Records the delay and gives back a cancel function that does nothing. With
        // fireTimeoutsAtOnce the action runs from the event loop, after the caller has returned,
        // and not inside this call; it then runs even if the caller cancels it.
        environment.schedule = [this](std::chrono::milliseconds delay, std::function<void()> action) {
            scheduled.push_back(delay);
            if (fireTimeoutsAtOnce) QTimer::singleShot(0, action);
            return std::function<void()>([] {});
        };
        backend = std::make_unique<NetworkExtensionBackend>(environment);
        // Changes are kept in order and with repeats, so a test can tell a single report from a
        // doubled one.
        backend->onStateChange = [this](const UUID& id, State state) {
            stateChanges.emplace_back(id, state);
        };
        backend->onConfigurationsChanged = [this] { ++configurationChanges; };
        backend->extensionWillBeNeeded = [this] { ++extensionNeeded; };
    }
    // The backend goes first, while the item store it works with is still installed and the
    // members its callbacks write to still exist.
    void TearDown() override {
        backend.reset();
        keychain::setItemStore(nullptr);
    }

    // Saves the tunnel as "A" and gives the identifier of its system configuration.
    std::string savedConfiguration(const UUID& id) {
        // The returned identifier is the service's own key for the configuration. setStatus,
        // lastErrors, starts and stops use it, while backend calls take the tunnel's UUID; the two
        // must not be mixed up.
        run(backend->save(id, "A", "text", TunnelPreferences{}));
        return service->configurationOf(id.uuidString())->identifier;
    }

    // Writes into the map directly, past the store's functions, so it does not add to items->calls
    // and tests can count the backend's own requests. The key is the service name with the UUID
    // string, and the value is a label with the text.
    void storeText(const UUID& id, const std::string& text) {
        items->items[{TulvoIdentifiers::keychainService, id.uuidString()}] = {"Tulvo: x", text};
    }
    // Looks in the map itself, so the answer does not depend on locked items or on failures set
    // for the store's functions.
    bool hasItem(const UUID& id) const {
        return items->items.count({TulvoIdentifiers::keychainService, id.uuidString()}) > 0;
    }
    // Answers every provider message with this response.
    void answerWith(const ProviderResponse& response) {
        // The response is captured by value because the handler is used long after the argument of
        // answerWith is gone. The reply comes inside the send itself, before any scheduled
        // time-out could run.
        service->onMessage = [response](const std::string&, const std::string&,
                                        VPNService::ReplyHandler reply, VPNService::FailureHandler) {
            const std::string encoded = WireCodec::encode(response);
            reply(Data(encoded.begin(), encoded.end()));
        };
    }
    // Gives work that loadTunnels left in the event queue a chance to run. Several passes are made
    // because one step can queue the next. Tests that expect nothing to happen call it too,
    // otherwise they would pass merely because the work had not started.
    void drainEvents() {
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    // Declared before the backend, so it is destroyed after it.
    QTemporaryDir dir;
    std::shared_ptr<FakeVPNService> service = std::make_shared<FakeVPNService>();
    std::shared_ptr<MemoryItemStore> items = std::make_shared<MemoryItemStore>();
    std::unique_ptr<NetworkExtensionBackend> backend;
    // Filled by onStateChange. A load is expected to add nothing here, even when it finds a tunnel
    // connected.
    std::vector<std::pair<UUID, State>> stateChanges;
    int configurationChanges = 0;
    int extensionNeeded = 0;
    // One entry for each wait of the backend. It is not cleared between two calls in the same
    // test, so a test that makes several calls needs its own counter.
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(int)> onSleep;
    std::vector<std::chrono::milliseconds> scheduled;
    // While this is false a recorded time-out does not fire, so a test whose provider stays silent
    // has to set it or the request would wait forever.
    bool fireTimeoutsAtOnce = false;
};

// Nine configurations go in and five tunnels come out. The one of another provider, the two
// without a usable TunnelID and the second one with the same TunnelID are left out without failing
// the load.
TEST_F(BackendLogicTest, LoadListsThisProvidersTunnelsSortedByName) {
    // A default-constructed UUID is a new value, so these tunnels are distinct without any further
    // set-up.
    const UUID a, b, bad;
    service->add(appMade(a, "Office 10"), VPNStatus::connected);
    service->add(appMade(b, "Office 2"));
    auto foreign = appMade(UUID(), "Other provider");
    foreign.protocolConfiguration->providerBundleIdentifier = "org.example.vpn";
    service->add(foreign);
    auto noID = appMade(UUID(), "No identifier");
    // With the dictionary empty there is neither a TunnelID nor a WgQuickConfig, so it counts
    // neither as an app-made tunnel nor as a profile.
    noID.protocolConfiguration->providerConfiguration.clear();
    service->add(noID);
    auto notUUID = appMade(UUID(), "Not a UUID");
    notUUID.protocolConfiguration->providerConfiguration["TunnelID"] = std::string("office");
    service->add(notUUID);
    // The first configuration with an identifier wins: the tunnel keeps the name "Office 10" and
    // the connected status, and this name does not appear in the list.
    service->add(appMade(a, "Duplicate of the first"));
    service->add(profile("Home", "text one"));
    service->add(profile("Home", "text two"));
    service->add(profile(std::nullopt, "unnamed", /*onDemand=*/true));
    // Only the first tunnel gets an item. The other shows that an absent item gives an empty text
    // in the list, whereas an item that exists but cannot be read fails the whole load.
    storeText(a, "[Interface] a");

    const auto tunnels = run(backend->loadTunnels());
    std::vector<std::string> names;
    for (const auto& t : tunnels) names.push_back(t.name);
    // Numbers in names by value; equal names in the system's order.
    EXPECT_THAT(names, ElementsAre("Home", "Home", "Office 2", "Office 10", "Tunnel"));

    // The key is the provider's bundle identifier, a newline and the name, with "Tunnel" standing
    // in for a name that is not set. The two "Home" profiles share a key, so their texts tell them
    // apart; the unnamed one is alone with its key, so an empty text goes into its identifier.
    const auto homeOne = NetworkExtensionBackend::profileTunnelID(bundle + "\nHome", "text one", 0);
    const auto homeTwo = NetworkExtensionBackend::profileTunnelID(bundle + "\nHome", "text two", 0);
    const auto unnamed = NetworkExtensionBackend::profileTunnelID(bundle + "\nTunnel", "", 0);
    EXPECT_EQ(tunnels[0].id, homeOne);
    EXPECT_EQ(tunnels[1].id, homeTwo);
    EXPECT_EQ(tunnels[2],
              (BackendTunnel{b, "Office 2", "", TunnelPreferences{}, State::disconnected, false}));
    EXPECT_EQ(tunnels[3],
              (BackendTunnel{a, "Office 10", "[Interface] a", TunnelPreferences{}, State::connected, false}));
    // A profile's preferences come from its configuration: isOnDemandEnabled was set there, so
    // onDemand is expected here although no preferences were saved for it.
    TunnelPreferences onDemandOnly;
    onDemandOnly.onDemand = true;
    EXPECT_EQ(tunnels[4],
              (BackendTunnel{unnamed, "Tunnel", "unnamed", onDemandOnly, State::disconnected, true}));
    EXPECT_TRUE(tunnels[0].isProfileInstalled);
    EXPECT_EQ(backend->profileInstalled(), (std::set<UUID>{homeOne, homeTwo, unnamed}));
    EXPECT_EQ(backend->managers().size(), 5u);
    EXPECT_EQ(backend->lastStates().at(a), State::connected);
    EXPECT_GE(extensionNeeded, 1);
    EXPECT_TRUE(stateChanges.empty());  // a load reports no changes

    // The same configurations give the same identifiers on every load.
    const auto again = run(backend->loadTunnels());
    EXPECT_EQ(again, tunnels);
}

// The index separates profiles whose key and text are both equal, counted in the system's order:
// the first "Same" gets 0 and the second 1. "Alone" shares its name with nobody, so its text stays
// out of the hash and its identifier would survive a changed text.
TEST_F(BackendLogicTest, ProfilesWithTheSameNameAndTextDifferByIndex) {
    service->add(profile("Same", "text"));
    service->add(profile("Same", "text"));
    service->add(profile("Alone", "text"));
    const auto tunnels = run(backend->loadTunnels());
    ASSERT_EQ(tunnels.size(), 3u);
    EXPECT_EQ(tunnels[0].id, NetworkExtensionBackend::profileTunnelID(bundle + "\nAlone", "", 0));
    EXPECT_EQ(tunnels[1].id, NetworkExtensionBackend::profileTunnelID(bundle + "\nSame", "text", 0));
    EXPECT_EQ(tunnels[2].id, NetworkExtensionBackend::profileTunnelID(bundle + "\nSame", "text", 1));
    EXPECT_NE(tunnels[1].id, tunnels[2].id);
}

// Pins the exact bytes that are hashed: key, decimal index and text with newlines between them,
// here "k\n0\nt". The identifier is the leading part of the SHA-256 digest with no bits altered.
// Any change to this format would give installed profiles new identifiers.
TEST_F(BackendLogicTest, ProfileIdentifierIsTheHashOfKeyIndexAndText) {
    const UUID id = NetworkExtensionBackend::profileTunnelID("k", "t", 0);
    unsigned char digest[32];
    const std::string input = "k\n0\nt";
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EXPECT_TRUE(std::equal(id.bytes().begin(), id.bytes().end(), digest));
    EXPECT_NE(NetworkExtensionBackend::profileTunnelID("k", "t", 1), id);
    EXPECT_NE(NetworkExtensionBackend::profileTunnelID("k", "u", 0), id);
}

TEST_F(BackendLogicTest, EmptySystemListEmptiesTheBackend) {
    const UUID a;
    service->add(appMade(a, "A"));
    service->add(profile("P", "p"));
    run(backend->loadTunnels());
    // The fake keeps the configurations and their order apart, so both have to be cleared. This is
    // a list that arrived and is empty, which is not the same as missingList, where no list
    // arrives.
    service->configurations.clear();
    service->order.clear();
    EXPECT_TRUE(run(backend->loadTunnels()).empty());
    EXPECT_TRUE(backend->managers().empty());
    EXPECT_TRUE(backend->profileInstalled().empty());
    EXPECT_TRUE(backend->lastStates().empty());
}

// Every app-made tunnel's text comes from one search of the secret store; only a tunnel of the list
// whose item cannot be read fails the load, and a load of profile-installed tunnels alone asks
// the store nothing.
TEST_F(BackendLogicTest, LoadReadsEveryTextInOneSearch) {
    service->add(profile("Managed", "text"));
    run(backend->loadTunnels());
    EXPECT_EQ(items->calls, 0);

    std::vector<UUID> ids(5);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        service->add(appMade(ids[i], "Tunnel " + std::to_string(i)));
        storeText(ids[i], "text " + std::to_string(i));
    }
    const UUID orphan;
    storeText(orphan, "orphan");
    items->locked.insert(orphan.uuidString());
    const auto tunnels = run(backend->loadTunnels());
    EXPECT_EQ(items->calls, 1);
    // The profile plus five app-made tunnels. "Managed" sorts before "Tunnel 0", so it takes place
    // 0 and the app-made tunnels start at 1.
    ASSERT_EQ(tunnels.size(), 6u);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(tunnels[i + 1].wgQuick, "text " + std::to_string(i));

    // The same lock on a tunnel that is in the list fails the load as a whole; the four readable
    // texts are not returned without it.
    items->locked.insert(ids[3].uuidString());
    EXPECT_EQ(backendErrorOf(backend->loadTunnels()), Kind::configurationUnreadable);
}

// Later notifications are compared with the recorded states, so a load that ends in an error must
// not record what it saw. If it did, the caller would have neither the list nor a report of the
// change.
TEST_F(BackendLogicTest, LoadThatFailsKeepsNoneOfItsStates) {
    const UUID a, b;
    const auto first = service->add(appMade(a, "A"));
    run(backend->loadTunnels());
    ASSERT_EQ(backend->lastStates().at(a), State::disconnected);

    // While nobody listens, A connects and B appears; then the secret store fails the next load.
    service->statuses[first] = VPNStatus::connected;
    service->add(appMade(b, "B"), VPNStatus::connecting);
    // Only the search for texts fails. The system list, with A connected and B new, is still
    // available, so the checks below show that none of it is kept.
    items->failCopyItemsWithData = keychain::errSecInteractionNotAllowed;
    EXPECT_EQ(backendErrorOf(backend->loadTunnels()), Kind::configurationUnreadable);
    EXPECT_EQ(backend->lastStates(), (std::map<UUID, State>{{a, State::disconnected}}));
    EXPECT_EQ(backend->managers().size(), 1u);

    // The store never received "connected" for A, so the next notification still reports it.
    service->setStatus(first, VPNStatus::connected);
    EXPECT_THAT(stateChanges, ElementsAre(std::pair{a, State::connected}));
}

// An item counts as an orphan when no listed configuration has its identifier. If a missing list
// were read as an empty one, the items of working tunnels would look orphaned too and their texts
// would be lost.
TEST_F(BackendLogicTest, OrphanCleanUpActsOnlyOnTheWholeList) {
    const UUID running, orphan;
    service->add(appMade(running, "Running"), VPNStatus::connected);
    storeText(running, "running text");
    storeText(orphan, "orphan text");
    answerWith(ProviderResponse::ok());

    // No list from the system: no clean-up, although a tunnel runs.
    run(backend->loadTunnels());
    // The list goes missing before the first load's events are drained, so the empty message log
    // below also covers clean-up that load may have queued.
    service->missingList = true;
    EXPECT_TRUE(run(backend->loadTunnels()).empty());
    drainEvents();
    EXPECT_TRUE(service->messages.empty());
    EXPECT_TRUE(hasItem(orphan));
    EXPECT_TRUE(hasItem(running));
    run(backend->removeOrphans());  // also when asked directly
    EXPECT_TRUE(service->messages.empty());

    // The whole list: the orphan's copy is dropped by the provider, then its item.
    service->missingList = false;
    // Gives the orphan preferences as well, so the last check can show that clean-up removes them
    // together with the item.
    backend->setPreferences(TunnelPreferences{}, orphan);
    run(backend->loadTunnels());
    drainEvents();
    // The request travels over the connection of the running tunnel but names the orphan. A store
    // request without a text tells the provider to drop its copy.
    ASSERT_EQ(service->messages.size(), 1u);
    EXPECT_EQ(WireCodec::decode<ProviderRequest>(service->messages[0].text),
              ProviderRequest::store(orphan.uuidString(), std::nullopt));
    EXPECT_FALSE(hasItem(orphan));
    EXPECT_TRUE(hasItem(running));
    EXPECT_FALSE(backend->defaults().contains(NetworkExtensionBackend::preferencesKey(orphan)));
}

// The orphan is found through its item, so the item has to outlive a refused request. Deleting it
// here would leave the provider's copy behind with nothing to find it by on a later load.
TEST_F(BackendLogicTest, OrphanStaysWhenTheProviderDoesNotAgree) {
    const UUID running, orphan;
    service->add(appMade(running, "Running"), VPNStatus::connected);
    storeText(orphan, "orphan text");
    answerWith(ProviderResponse::failure("Could not store the tunnel configuration: disk full"));
    run(backend->loadTunnels());
    drainEvents();
    EXPECT_EQ(service->messages.size(), 1u);
    EXPECT_TRUE(hasItem(orphan));
}

TEST_F(BackendLogicTest, StatusNotificationsReportOnlyChanges) {
    const UUID a;
    const auto config = service->add(appMade(a, "A"));
    run(backend->loadTunnels());
    // The load already recorded "disconnected", so this repeats a known state and is not reported.
    // Of the two "connecting" notifications that follow, the first is reported and the second is
    // not.
    service->setStatus(config, VPNStatus::disconnected);
    EXPECT_TRUE(stateChanges.empty());
    service->setStatus(config, VPNStatus::connecting);
    service->setStatus(config, VPNStatus::connecting);
    service->setStatus(config, VPNStatus::connected);
    EXPECT_THAT(stateChanges, ElementsAre(std::pair{a, State::connecting}, std::pair{a, State::connected}));
    EXPECT_EQ(NetworkExtensionBackend::state(vpnStatusFromRaw(9)), State::invalid);
}

TEST_F(BackendLogicTest, OwnWritesAreNotOutsideChanges) {
    run(backend->save(UUID(), "A", "text", TunnelPreferences{}));
    EXPECT_EQ(configurationChanges, 0);
    // Sent while no save is running, so it is taken as a change from outside and reported once.
    Q_EMIT service->configurationDidChange();
    EXPECT_EQ(configurationChanges, 1);
}

// Follows one tunnel through five saves. The configuration is found by its TunnelID and updated in
// place, which is why a single configuration is left at the end.
TEST_F(BackendLogicTest, SaveWritesTheConfigurationTextAndPreferences) {
    const UUID id;
    TunnelPreferences onDemand;
    onDemand.onDemand = true;
    run(backend->save(id, "Office", "text", onDemand));
    auto* config = service->configurationOf(id.uuidString());
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->localizedDescription, "Office");
    EXPECT_TRUE(config->isEnabled);
    EXPECT_EQ(config->protocolConfiguration->serverAddress, "WireGuard");
    EXPECT_EQ(config->protocolConfiguration->providerConfiguration,
              (Dictionary{{"TunnelID", id.uuidString()}}));
    EXPECT_FALSE(config->isOnDemandEnabled);  // a new tunnel: the text is handed over first
    using Rule = OnDemandRule;
    // The rules are written although the switch is still off, so turning automatic connection on
    // later is a matter of the switch alone. With default preferences there is one connect rule
    // for Wi-Fi and one for Ethernet, neither naming a network.
    EXPECT_EQ(config->onDemandRules,
              (std::vector<Rule>{{OnDemandRuleAction::connect, InterfaceTypeMatch::wifi, {}},
                                 {OnDemandRuleAction::connect, InterfaceTypeMatch::ethernet, {}}}));
    EXPECT_EQ(KeychainStore::read(id), "text");
    EXPECT_EQ(backend->preferences(id), onDemand);
    EXPECT_EQ(extensionNeeded, 1);

    // An unchanged text of a connected tunnel keeps automatic connection on.
    service->setStatus(config->identifier, VPNStatus::connected);
    run(backend->save(id, "Office", "text", onDemand));
    EXPECT_TRUE(service->configurationOf(id.uuidString())->isOnDemandEnabled);
    // A new text makes the provider's copy stale, so automatic connection goes off again even
    // though the tunnel is connected.
    run(backend->save(id, "Office", "new text", onDemand));
    EXPECT_FALSE(service->configurationOf(id.uuidString())->isOnDemandEnabled);

    // The disconnect rule for trusted networks has to stand before the general Wi-Fi rule. With
    // the rules taken in order, the general one would otherwise match "Home" first and connect
    // there. Ethernet switched off gives an explicit ignore rule, not an absent one.
    TunnelPreferences trusted;
    trusted.onDemand = true;
    trusted.trustedSSIDs = {"Home", "Cafe"};
    trusted.onDemandEthernet = false;
    run(backend->save(id, "Office", "new text", trusted));
    EXPECT_EQ(service->configurationOf(id.uuidString())->onDemandRules,
              (std::vector<Rule>{{OnDemandRuleAction::disconnect, InterfaceTypeMatch::wifi, {"Home", "Cafe"}},
                                 {OnDemandRuleAction::connect, InterfaceTypeMatch::wifi, {}},
                                 {OnDemandRuleAction::ignore, InterfaceTypeMatch::ethernet, {}}}));
    // Without automatic connection the rules are absent, not an empty list.
    run(backend->save(id, "Office", "new text", TunnelPreferences{}));
    EXPECT_EQ(service->configurationOf(id.uuidString())->onDemandRules, std::nullopt);
    EXPECT_EQ(service->configurations.size(), 1u);
    EXPECT_EQ(backend->savesInFlight(), 0);
}

// A save touches the item store, the preferences and the system configuration. When the service
// refuses, the first two must go back to their earlier values, or a later start would use a text
// that the saved configuration does not go with.
TEST_F(BackendLogicTest, RefusedSaveRestoresTheSecretStore) {
    const UUID existing, fresh;
    TunnelPreferences grouped;
    grouped.group = "work";
    run(backend->save(existing, "Old", "old text", grouped));
    service->saveError = SystemError("tulvo-netd", 5, "Permission denied.");
    try {
        run(backend->save(existing, "New", "new text", TunnelPreferences{}));
        FAIL() << "the save did not fail";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.code(), 5);
    }
    EXPECT_EQ(KeychainStore::read(existing), "old text");
    EXPECT_EQ(backend->preferences(existing), grouped);
    EXPECT_EQ(backend->managers().at(existing)->configuration.localizedDescription, "Old");  // reloaded

    // The refusal is still in force. This tunnel had no item before, so restoring means having no
    // item again, not one with an empty text.
    EXPECT_THROW(run(backend->save(fresh, "Fresh", "text", TunnelPreferences{})), SystemError);
    EXPECT_EQ(KeychainStore::read(fresh), std::nullopt);
    EXPECT_EQ(backend->savesInFlight(), 0);

    // An old text that cannot be read could not be put back after a refusal, so save gives up
    // before it writes. The unchanged save counter shows that the service was not reached.
    items->failCopyData = keychain::errSecInteractionNotAllowed;
    service->saveError.reset();
    const int saves = service->saves;
    EXPECT_EQ(backendErrorOf(backend->save(fresh, "Fresh", "text", TunnelPreferences{})),
              Kind::configurationUnreadable);
    EXPECT_EQ(service->saves, saves);  // nothing written
}

// A known profile and an unknown identifier give different errors: managed for the first,
// tunnelNotFound for the second. Starting is still allowed, since it changes nothing in the
// profile.
TEST_F(BackendLogicTest, ProfileInstalledTunnelsCannotBeChanged) {
    service->add(profile("Managed", "text"));
    const auto id = run(backend->loadTunnels()).at(0).id;
    EXPECT_EQ(backendErrorOf(backend->save(id, "x", "y", TunnelPreferences{})), Kind::managed);
    EXPECT_EQ(backendErrorOf(backend->remove(id)), Kind::managed);
    EXPECT_EQ(backendErrorOf(backend->remove(UUID())), Kind::tunnelNotFound);

    run(backend->start(id));  // without options: the provider reads the profile's text
    ASSERT_EQ(service->starts.size(), 1u);
    EXPECT_EQ(service->starts[0].options, std::nullopt);
    EXPECT_EQ(items->calls, 0);  // nor was the secret store asked
}

// Nothing in this test takes the status away from connected, so remove uses up its whole wait: 30
// polls of 100 ms, or 3 seconds. It then goes on instead of failing, and deletes the item after
// the provider has agreed.
TEST_F(BackendLogicTest, RemoveWaitsForTheConnectionThenHandsOver) {
    const UUID id;
    const auto config = savedConfiguration(id);
    service->setStatus(config, VPNStatus::connected);
    answerWith(ProviderResponse::ok());
    run(backend->remove(id));
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(30, std::chrono::milliseconds(100)));
    ASSERT_EQ(service->messages.size(), 1u);  // the running tunnel itself drops its copy
    EXPECT_EQ(WireCodec::decode<ProviderRequest>(service->messages[0].text),
              ProviderRequest::store(id.uuidString(), std::nullopt));
    EXPECT_FALSE(hasItem(id));
    EXPECT_TRUE(service->configurations.empty());
    EXPECT_FALSE(backend->defaults().contains(NetworkExtensionBackend::preferencesKey(id)));
    EXPECT_FALSE(backend->managers().count(id));
}

// The configuration goes, but the item stays because the provider may still hold a copy. The item
// is now an orphan, which a later load can clean up once a running tunnel can take the message.
TEST_F(BackendLogicTest, RemoveKeepsTheItemWhenTheProviderCannotBeTold) {
    const UUID id, other;
    run(backend->save(id, "A", "text", TunnelPreferences{}));
    run(backend->save(other, "B", "text", TunnelPreferences{}));
    // B is connecting: nothing runs to take the message, and no store-only start may begin.
    service->setStatus(service->configurationOf(other.uuidString())->identifier, VPNStatus::connecting);
    run(backend->remove(id));
    EXPECT_TRUE(hasItem(id));
    EXPECT_EQ(service->configurationOf(id.uuidString()), nullptr);
    EXPECT_TRUE(service->starts.empty());
}

// Tests the start that only hands a text to the provider and is meant to end by itself. The
// provider reports through the last error of the configuration: code 10 means stored and code 11
// means it failed. The backend polls the status and then reads that error.
class StoreOnlyTest : public BackendLogicTest {
  protected:
    void SetUp() override {
        // The base has to run first, since saving the configuration needs the backend it creates.
        // The save also registers the manager fetched here.
        BackendLogicTest::SetUp();
        config = savedConfiguration(id);
        manager = backend->managers().at(id);
    }
    // Sets the result without touching the status. A test that wants the end to be seen also sets
    // "disconnected", and does so afterwards, so that the result is in place when the backend
    // looks.
    void endsWith(std::int64_t code) {
        service->lastErrors.insert_or_assign(config, SystemError(bundle, code, "ended"));
    }
    UUID id;
    std::string config;
    ManagerPtr manager;
};

TEST_F(StoreOnlyTest, EndsWhenTheProviderStoredTheText) {
    // Moving to "connecting" lets the backend see that this start became active, which is what
    // makes the result found at the end believable.
    service->onStart = [this](const std::string& identifier, const std::optional<Dictionary>&) {
        service->setStatus(identifier, VPNStatus::connecting);
    };
    // Counted here and not by the hook's argument, because that number goes on from 3 during the
    // second start. Setting polls back to 0 makes the second start end at its third poll too.
    int polls = 0;
    onSleep = [this, &polls](int) {
        if (++polls == 3) {
            endsWith(10);
            service->setStatus(config, VPNStatus::disconnected);
        }
    };
    run(backend->startStoreOnly(manager, std::string("text")));
    ASSERT_EQ(service->starts.size(), 1u);
    EXPECT_EQ(service->starts[0].options,
              (Dictionary{{"StoreOnly", true}, {"WgQuickConfig", std::string("text")}}));
    EXPECT_EQ(sleeps.size(), 3u);
    // The provider ended by itself, so the backend has nothing to stop.
    EXPECT_TRUE(service->stops.empty());
    EXPECT_TRUE(manager->configuration.isEnabled);
    EXPECT_FALSE(manager->configuration.isOnDemandEnabled);

    // Without a text the provider is asked to delete its copy.
    polls = 0;
    run(backend->startStoreOnly(manager, std::nullopt));
    EXPECT_EQ(service->starts[1].options, (Dictionary{{"StoreOnly", true}}));
}

// The code for success is there before the start, so it says nothing about this one. Since the
// status does not become active either, the backend polls 200 times, stops the tunnel and reports
// failure instead of claiming that the text was stored.
TEST_F(StoreOnlyTest, EarlierResultIsTrustedOnlyAfterTheStartWasSeen) {
    endsWith(10);  // left by an earlier store-only start
    service->onStart = [](const std::string&, const std::optional<Dictionary>&) {};  // never seen active
    EXPECT_EQ(backendErrorOf(backend->startStoreOnly(manager, std::string("text"))), Kind::handOverFailed);
    EXPECT_EQ(sleeps.size(), 200u);
    EXPECT_THAT(service->stops, ElementsAre(config));
}

// Here the result appears with the start itself, but the end comes so fast that no active status
// is seen. The backend neither accepts it at once nor waits for the full 200 polls: it succeeds
// after 30.
TEST_F(StoreOnlyTest, QuickEndIsTrustedAfterThirtyWakeUps) {
    service->onStart = [this](const std::string&, const std::optional<Dictionary>&) { endsWith(10); };
    run(backend->startStoreOnly(manager, std::string("text")));
    EXPECT_EQ(sleeps.size(), 30u);
}

// Both cases give the same error but differ in the stop. After code 11 the tunnel has already
// ended and no stop is sent; a tunnel that really connected would go on running, so it must be
// stopped.
TEST_F(StoreOnlyTest, FailsOnTheFailureCodeOrARunningTunnel) {
    service->onStart = [this](const std::string& identifier, const std::optional<Dictionary>&) {
        service->setStatus(identifier, VPNStatus::connecting);
        endsWith(11);
    };
    onSleep = [this](int) { service->setStatus(config, VPNStatus::disconnected); };
    EXPECT_EQ(backendErrorOf(backend->startStoreOnly(manager, std::string("text"))), Kind::handOverFailed);
    EXPECT_TRUE(service->stops.empty());

    service->onStart = [this](const std::string& identifier, const std::optional<Dictionary>&) {
        service->setStatus(identifier, VPNStatus::connected);  // it connected instead of storing
    };
    EXPECT_EQ(backendErrorOf(backend->startStoreOnly(manager, std::string("text"))), Kind::handOverFailed);
    EXPECT_THAT(service->stops, ElementsAre(config));
}

// Starts with a saved tunnel whose status is set to connected directly in the service. No start is
// recorded for it, so a test can still expect service->starts to be empty.
class ConnectedTest : public BackendLogicTest {
  protected:
    void SetUp() override {
        BackendLogicTest::SetUp();
        config = savedConfiguration(id);
        service->setStatus(config, VPNStatus::connected);
    }
    UUID id;
    std::string config;
};

// The provider did reply, but with nothing in it. That gives noAnswer, while a provider that does
// not reply at all gives timedOut.
TEST_F(ConnectedTest, ReplyWithoutDataIsAnAnswerNotSilence) {
    service->onMessage = [](const std::string&, const std::string&, VPNService::ReplyHandler reply,
                            VPNService::FailureHandler) { reply(std::nullopt); };
    EXPECT_EQ(backendErrorOf(backend->send(ProviderRequest::status(), id)), Kind::noAnswer);
    EXPECT_EQ(BackendError::noAnswer().errorDescription(), "The tunnel couldn’t answer. Try again.");
}

TEST_F(ConnectedTest, SilenceTimesOutAndALateReplyIsIgnored) {
    // Keeps the reply handler beyond the request, so that the test can call it after the time-out.
    VPNService::ReplyHandler late;
    service->onMessage = [&late](const std::string&, const std::string&, VPNService::ReplyHandler reply,
                                 VPNService::FailureHandler) { late = reply; };
    fireTimeoutsAtOnce = true;
    EXPECT_EQ(backendErrorOf(backend->send(ProviderRequest::status(), id)), Kind::timedOut);
    EXPECT_THAT(scheduled, ElementsAre(std::chrono::milliseconds(3000)));
    ASSERT_TRUE(late);
    // The request is over by now, so the handler must neither complete it a second time nor use
    // anything that ended with it.
    late(Data{'{', '}'});  // after the time-out: changes nothing
}

// Goes through the ways a request can end: a decoded reply, the service's own error passed on as
// it is, a reply that cannot be decoded, and two refusals before anything is sent.
TEST_F(ConnectedTest, RepliesAreDecodedAndFailuresPassedOn) {
    answerWith(ProviderResponse::events({}));
    EXPECT_EQ(run(backend->send(ProviderRequest::events(), id)), ProviderResponse::events({}));
    EXPECT_EQ(WireCodec::decode<ProviderRequest>(service->messages.back().text), ProviderRequest::events());

    service->onMessage = [](const std::string&, const std::string&, VPNService::ReplyHandler,
                            VPNService::FailureHandler failed) {
        failed(SystemError("tulvo-netd", 7, "The tunnel is not connected."));
    };
    EXPECT_THROW(run(backend->send(ProviderRequest::status(), id)), SystemError);

    service->onMessage = [](const std::string&, const std::string&, VPNService::ReplyHandler reply,
                            VPNService::FailureHandler) { reply(Data{'x'}); };
    EXPECT_THROW(run(backend->send(ProviderRequest::status(), id)), DecodingError);

    service->setStatus(config, VPNStatus::disconnected);
    // The status is checked before sending, so the number of messages must stay the same after the
    // refusal.
    const auto sent = service->messages.size();
    EXPECT_EQ(backendErrorOf(backend->send(ProviderRequest::status(), id)), Kind::notRunning);
    EXPECT_EQ(service->messages.size(), sent);
    EXPECT_EQ(backendErrorOf(backend->send(ProviderRequest::status(), UUID())), Kind::tunnelNotFound);
}

// A running tunnel already has its text, so turning automatic connection on needs just a saved
// configuration. While connecting it can neither take a message nor be started to store the text,
// so the same call fails.
TEST_F(ConnectedTest, OnDemandChangesOfARunningTunnelNeedNoHandOver) {
    TunnelPreferences onDemand;
    onDemand.onDemand = true;
    backend->setPreferences(onDemand, id);
    run(backend->applyOnDemand(id, false));
    EXPECT_TRUE(service->configurationOf(id.uuidString())->isOnDemandEnabled);
    EXPECT_TRUE(service->messages.empty());
    EXPECT_TRUE(service->starts.empty());

    service->setStatus(config, VPNStatus::connecting);
    EXPECT_EQ(backendErrorOf(backend->applyOnDemand(id, false)), Kind::handOverFailed);
    run(backend->applyOnDemand(UUID(), false));  // unknown: nothing to do
}

// With automatic connection still on, the system could bring the tunnel straight back up. The
// switch is therefore saved as off before the stop, and when that save is refused the tunnel is
// not stopped.
TEST_F(ConnectedTest, StopTurnsAutomaticConnectionOffFirst) {
    backend->managers().at(id)->configuration.isOnDemandEnabled = true;
    service->saveError = SystemError("tulvo-netd", 13, "The configuration could not be written.");
    EXPECT_THROW(run(backend->stop(id)), SystemError);
    EXPECT_TRUE(service->stops.empty());
    service->saveError.reset();
    // Set again so that the second stop has something to turn off, whatever the failed one left in
    // the manager's configuration.
    backend->managers().at(id)->configuration.isOnDemandEnabled = true;
    run(backend->stop(id));
    EXPECT_FALSE(service->configurationOf(id.uuidString())->isOnDemandEnabled);
    EXPECT_THAT(service->stops, ElementsAre(config));
    const int saves = service->saves;
    run(backend->stop(id));  // already off: only stops
    EXPECT_EQ(service->saves, saves);
    EXPECT_EQ(backendErrorOf(backend->stop(UUID())), Kind::tunnelNotFound);
}

TEST_F(BackendLogicTest, StartPassesTheTextAndEnablesTheConfiguration) {
    const UUID id;
    run(backend->save(id, "A", "the text", TunnelPreferences{}));
    // A reference into the service, so the next change happens without the backend being told.
    // start has to enable and save the configuration itself.
    auto& stored = *service->configurationOf(id.uuidString());
    stored.isEnabled = false;  // another configuration was enabled since
    run(backend->start(id));
    EXPECT_TRUE(service->configurationOf(id.uuidString())->isEnabled);
    ASSERT_EQ(service->starts.size(), 1u);
    EXPECT_EQ(service->starts[0].options, (Dictionary{{"WgQuickConfig", std::string("the text")}}));

    // Automatic connection wanted: its sync may fail (no hand-over possible) and the start goes on.
    TunnelPreferences onDemand;
    onDemand.onDemand = true;
    backend->setPreferences(onDemand, id);
    // A tunnel that is disconnecting can take no hand-over, which makes the sync of automatic
    // connection fail while the start itself is still possible.
    service->setStatus(service->configurationOf(id.uuidString())->identifier, VPNStatus::disconnecting);
    run(backend->start(id));
    EXPECT_EQ(service->starts.size(), 2u);

    // A missing text is an error for start, because there would be nothing to pass to the
    // provider, while loadTunnels lists such a tunnel with an empty text.
    items->items.clear();
    EXPECT_EQ(backendErrorOf(backend->start(id)), Kind::configurationUnreadable);
    EXPECT_EQ(backendErrorOf(backend->start(UUID())), Kind::tunnelNotFound);
}

TEST_F(BackendLogicTest, StartFailureIsOnlyTheProvidersOwnError) {
    const UUID id;
    const auto config = savedConfiguration(id);
    EXPECT_EQ(run(backend->startFailure(id)), std::nullopt);
    // The message is the same in all four cases, so the domain and the code alone decide. Codes 10
    // and 11 are results of a start that only stores the text and must not be shown as a failed
    // connection; the last case comes from another domain.
    const struct {
        std::string domain;
        std::int64_t code;
        std::optional<std::string> expected;
    } cases[] = {
        {bundle, 5, "The WireGuard engine failed to start."},
        {bundle, 10, std::nullopt},
        {bundle, 11, std::nullopt},
        {"tulvo-netd", 9, std::nullopt},
    };
    for (const auto& c : cases) {
        service->lastErrors.insert_or_assign(
            config, SystemError(c.domain, c.code, "The WireGuard engine failed to start."));
        EXPECT_EQ(run(backend->startFailure(id)), c.expected) << c.domain << " " << c.code;
    }
    // An unknown tunnel gives no failure text here, where start and stop throw tunnelNotFound.
    EXPECT_EQ(run(backend->startFailure(UUID())), std::nullopt);
}

// The profile is added after the save, so a load is needed for the backend to know it. The single
// stop belongs to the app-made tunnel, which is stopped although it was not running.
TEST_F(BackendLogicTest, DisablingLeavesProfileTunnelsAlone) {
    const UUID a;
    run(backend->save(a, "A", "text", TunnelPreferences{}));
    service->add(profile("Managed", "text"));
    run(backend->loadTunnels());
    run(backend->disableUnmanagedTunnels());
    EXPECT_FALSE(service->configurationOf(a.uuidString())->isEnabled);
    EXPECT_EQ(service->stops.size(), 1u);
    // A profile has no TunnelID to look it up by, so it is found by its name.
    for (const auto& [id, c] : service->configurations) {
        if (c.localizedDescription == "Managed") {
            EXPECT_TRUE(c.isEnabled);
        }
    }
}

TEST_F(BackendLogicTest, PreferencesReadBackOrDefault) {
    const UUID id;
    EXPECT_EQ(backend->preferences(id), TunnelPreferences{});
    TunnelPreferences p;
    p.onDemand = true;
    p.trustedSSIDs = {"Home"};
    p.group = "Work";
    backend->setPreferences(p, id);
    EXPECT_EQ(backend->preferences(id), p);
    // Pins the stored form byte by byte: compact JSON with sorted keys, and onDemandEthernet
    // written out although the test left it at its default of true.
    EXPECT_EQ(
        backend->defaults().value(NetworkExtensionBackend::preferencesKey(id)).toByteArray(),
        QByteArray(R"({"group":"Work","onDemand":true,"onDemandEthernet":true,"trustedSSIDs":["Home"]})"));
    // Damaged data gives the default preferences instead of an error, so a bad entry cannot keep a
    // tunnel from being used.
    backend->defaults().setValue(NetworkExtensionBackend::preferencesKey(id), QByteArray("{not json"));
    EXPECT_EQ(backend->preferences(id), TunnelPreferences{});
    backend->defaults().setValue(NetworkExtensionBackend::preferencesKey(id), QString("{}"));  // not data
    EXPECT_EQ(backend->preferences(id), TunnelPreferences{});
    EXPECT_EQ(NetworkExtensionBackend::preferencesKey(id),
              "tunnelPreferences." + QString::fromStdString(id.uuidString()));
}

}  // namespace
}  // namespace tulvo::backend
