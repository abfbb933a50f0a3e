// The store over the app's real backend, with the VPN service and the keyring in memory and an
// activator the test scripts: what the store asks reaches the system as it should.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/backend/KeychainStore.hpp"
#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "Tulvo/backend/SystemExtensionActivator.hpp"
#include "Tulvo/backend/testing/BackendEnvironment.hpp"
#include "Tulvo/backend/testing/FakeVPNService.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "tests/support/keychain.hpp"

namespace tulvo::appcore {
namespace {

using namespace std::chrono_literals;
using backend::VPNStatus;
using ::testing::ElementsAre;
using State = TunnelSummary::State;
using testing::validText;

// Runs the store over the real NetworkExtensionBackend, with only the outer edges replaced: the
// VPN service, the keyring, the clock and the extension's activator. A test acts on the store and
// then reads what reached the fake service, or sets a status there and checks how it comes back up
// as state, health and announcements. Saving already causes a start of its own, so tests clear the
// records or install their handlers after the save. SetUp() builds from the service upwards and
// TearDown() takes the store down before its backend.
class StoreOverBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensureApplication();
        // The item store is set for the whole process, so TearDown() has to take it out again.
        keychain::setItemStore(items);
        auto environment = backend::testing::backendEnvironment(service, dir);
        // The backend's pauses run on the virtual clock, so no test waits in real time.
        environment.sleep = [this](std::chrono::milliseconds duration) -> QCoro::Task<void> {
            auto pause = clock->sleep(duration, 0ms, CancelToken());
            co_await pause;
        };
        // Work the backend schedules for later is dropped, and the returned cancel function does
        // nothing. No test here can rely on such work happening.
        environment.schedule = [](std::chrono::milliseconds, std::function<void()>) {
            return std::function<void()>([] {});
        };
        backend = std::make_shared<backend::NetworkExtensionBackend>(environment);
        // The activator: ready, unless the test says the user must approve the extension first.
        backend->ensureExtensionReadyHandler = [this](bool wait) -> QCoro::Task<void> {
            // Recorded before the possible refusal, so a refused request is counted too.
            readinessWaits.push_back(wait);
            if (needsApproval)
                throw backend::SystemExtensionActivator::ActivationError(
                    backend::SystemExtensionActivator::approvalNotice());
            // Makes the lambda a coroutine, so the error above reaches whoever awaits the task
            // instead of being thrown by the call.
            co_return;
        };
        store = std::make_unique<TunnelStore>(backend, policy, TunnelStore::Environment{clock, announcer});
    }
    void TearDown() override {
        // Queued work runs while the store is alive, and once more after it has gone, when tasks
        // that waited on it can end while the backend still exists.
        testing::settle();
        store.reset();
        testing::settle();
        backend.reset();
        keychain::setItemStore(nullptr);
    }
    template <class T>
    T run(QCoro::Task<T> task) {
        // Takes the virtual clock along, since the task may be waiting on time that passes only
        // there.
        return testing::drive(std::move(task), *clock);
    }
    // The system's configuration of a tunnel.
    backend::Configuration& configurationOf(const UUID& id) {
        auto* c = service->configurationOf(id.uuidString());
        EXPECT_TRUE(c);
        return *c;
    }

    QTemporaryDir dir;
    std::shared_ptr<backend::testing::FakeVPNService> service =
        std::make_shared<backend::testing::FakeVPNService>();
    std::shared_ptr<testsupport::MemoryItemStore> items = std::make_shared<testsupport::MemoryItemStore>();
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    std::shared_ptr<testing::MemoryPolicySource> policy = std::make_shared<testing::MemoryPolicySource>();
    std::shared_ptr<testing::RecordingAnnouncer> announcer = std::make_shared<testing::RecordingAnnouncer>();
    std::shared_ptr<backend::NetworkExtensionBackend> backend;
    std::unique_ptr<TunnelStore> store;
    // One entry per readiness check, holding the wait flag the backend was given.
    std::vector<bool> readinessWaits;
    bool needsApproval = false;
};

TEST_F(StoreOverBackendTest, ASavedTunnelConnectsWithItsTextAndReportsItsLiveStatus) {
    run(store->ensureLoaded());
    // No ID means a new tunnel; the store returns the ID it was given.
    const UUID id = run(store->save(std::nullopt, "Home", validText(), std::nullopt, true));
    ASSERT_EQ(store->tunnels().size(), 1u);
    EXPECT_EQ(store->tunnels()[0].name, "Home");
    EXPECT_EQ(backend::KeychainStore::read(id), validText());
    // Saving handed the text to the extension with a store-only start.
    ASSERT_EQ(service->starts.size(), 1u);
    EXPECT_TRUE(service->starts[0].options->count(TulvoIdentifiers::startOptionStoreOnlyKey));
    // Saving does not wait for the extension, while the toggle below passes true.
    EXPECT_THAT(readinessWaits, ElementsAre(false));
    // Clears what the save left, so that the counts below belong to the connect alone.
    service->starts.clear();
    service->stops.clear();
    readinessWaits.clear();

    run(store->toggle(id, true));
    EXPECT_THAT(readinessWaits, ElementsAre(true));
    ASSERT_EQ(service->starts.size(), 1u);
    ASSERT_TRUE(service->starts[0].options);
    // The real start carries the text itself in its options, unlike a bare request to start.
    EXPECT_EQ(std::get<std::string>(service->starts[0].options->at(TulvoIdentifiers::wgQuickConfigKey)),
              validText());
    EXPECT_EQ(store->tunnel(id)->state, State::connecting);

    const EngineStats stats{51820, true, false, {}};
    // Answers the store's polls as the extension would. It borrows stats from this test, so
    // polling has to be over before the test body ends, which the last check confirms.
    service->onMessage = [&](const std::string&, const std::string& text,
                             backend::VPNService::ReplyHandler reply, backend::VPNService::FailureHandler) {
        EXPECT_EQ(WireCodec::decode<ProviderRequest>(text), ProviderRequest::status());
        const std::string encoded = WireCodec::encode(ProviderResponse::status(
            TunnelRuntimeStatus{TunnelHealth::healthy, "utun3", stats, {}, clock->now(), "1.4.0"}));
        reply(backend::Data(encoded.begin(), encoded.end()));
    };
    // The status travels from the service through the backend to the store, which begins polling;
    // settle() lets the first question and its answer through.
    service->setStatus(configurationOf(id).identifier, VPNStatus::connected);
    testing::settle();
    EXPECT_EQ(store->tunnel(id)->state, State::connected);
    EXPECT_EQ(store->tunnel(id)->runtimeHealth, TunnelHealth::healthy);
    EXPECT_EQ(store->live(id)->runtime()->interfaceName, "utun3");
    EXPECT_THAT(announcer->said, ElementsAre("Home, Connected"));

    // The same call now disconnects, because the tunnel is connected. The stop reaches the service
    // under the configuration's own identifier.
    run(store->toggle(id, true));
    EXPECT_THAT(service->stops, ElementsAre(configurationOf(id).identifier));
    EXPECT_EQ(store->tunnel(id)->state, State::disconnected);
    EXPECT_FALSE(store->hasPollTask());
}

TEST_F(StoreOverBackendTest, AnExtensionAwaitingApprovalStopsAConnectWithTheActivatorsNotice) {
    const UUID id = run(store->save(std::nullopt, "Home", validText(), std::nullopt, true));
    service->starts.clear();
    readinessWaits.clear();
    // Set only after the save, which also asks whether the extension is ready.
    needsApproval = true;
    run(store->connect(id, false));
    EXPECT_THAT(readinessWaits, ElementsAre(false));
    // The refusal comes before the start, so nothing reaches the service, and the notice is kept
    // unchanged as the tunnel's error.
    EXPECT_TRUE(service->starts.empty());
    EXPECT_EQ(store->tunnel(id)->lastError, backend::SystemExtensionActivator::approvalNotice());
}

TEST_F(StoreOverBackendTest, AStartThatFailsKeepsTheProvidersReason) {
    const UUID id = run(store->save(std::nullopt, "Home", validText(), std::nullopt, true));
    // Installed after the save, whose store-only start would otherwise run it too.
    service->onStart = [&](const std::string& identifier, const std::optional<backend::Dictionary>&) {
        service->setStatus(identifier, VPNStatus::connecting);
        // The error must be in place before the status drops to disconnected, because that drop
        // makes the store ask for the reason.
        service->lastErrors.insert_or_assign(identifier,
                                             backend::SystemError(TulvoIdentifiers::extensionBundleID, 3,
                                                                  "The endpoint could not be resolved."));
        service->setStatus(identifier, VPNStatus::disconnected);
    };
    run(store->connect(id, true));
    // The reason is fetched in a task of its own, so it is there only after the event loop has
    // run.
    testing::settle();
    EXPECT_EQ(store->tunnel(id)->startFailure, "The endpoint could not be resolved.");
    EXPECT_EQ(store->tunnel(id)->lastError, std::nullopt);
    // The announcement stays general; the provider's exact reason is kept in startFailure, and
    // lastError stays empty.
    EXPECT_THAT(announcer->said, ElementsAre("Home, Couldn’t connect. Try again."));
}

TEST_F(StoreOverBackendTest, BecomingManagedTurnsTheUsersTunnelsOffAndListsOnlyTheProfiles) {
    const UUID mine = run(store->save(std::nullopt, "Home", validText(), std::nullopt, true));
    backend::Configuration profile;
    profile.localizedDescription = "Corp";
    profile.isEnabled = true;
    // A profile carries the text in its own configuration, whereas a tunnel the user saves has it
    // in the keyring.
    profile.protocolConfiguration = backend::TunnelProviderProtocol{
        TulvoIdentifiers::extensionBundleID, "vpn", {{TulvoIdentifiers::wgQuickConfigKey, validText(2)}}};
    // Goes straight into the service, as an installed profile would, so the store learns of it
    // only by the reload.
    service->add(profile);
    run(store->reload());
    ASSERT_EQ(store->tunnels().size(), 2u);
    EXPECT_TRUE(configurationOf(mine).isEnabled);

    policy->manage();
    run(store->refreshPolicy());
    ASSERT_EQ(store->tunnels().size(), 1u);
    EXPECT_EQ(store->tunnels()[0].name, "Corp");
    EXPECT_TRUE(store->tunnels()[0].isProfileInstalled);
    // The user's tunnel is disabled, not deleted: its configuration can still be looked up though
    // the list no longer shows it.
    EXPECT_FALSE(configurationOf(mine).isEnabled);
}

}  // namespace
}  // namespace tulvo::appcore
