// The store against a real tulvo-netd with the test provider (as root): a tunnel is imported,
// connected, polled for its live status, disconnected, renamed and deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/backend/KeychainStore.hpp"
#include "Tulvo/backend/NetdServices.hpp"
#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "Tulvo/backend/testing/BackendEnvironment.hpp"
#include "tests/support/keychain.hpp"
#include "tests/support/netd.hpp"

namespace tulvo::appcore {
namespace {

using namespace std::chrono_literals;
using State = TunnelSummary::State;
using testing::waitUntil;
using testsupport::NetdSession;

class StoreNetdTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = NetdSession::unavailable()) GTEST_SKIP() << *why;
        testing::ensureApplication();
        netd = std::make_unique<NetdSession>();
        keychain::setItemStore(items);
        auto environment = backend::testing::backendEnvironment(
            std::make_shared<backend::NetdVPNService>(netd->socketPath()), dir);
        backend = std::make_shared<backend::NetworkExtensionBackend>(environment);
        observer = std::make_shared<backend::NetdVPNService>(netd->socketPath());
        // The wall clock of the samples is virtual; the waits are real.
        store = std::make_unique<TunnelStore>(backend, policy, TunnelStore::Environment{clock, announcer});
    }
    void TearDown() override {
        // An announcement of a change may have started a reload, in a task that runs later; a load
        // still waiting when the store goes is never resumed (its frames leak). tulvo-netd answers
        // one connection in order: the first reload lets that task begin, and the second's answer
        // comes after that task's.
        if (store && netd) {
            for (int i = 0; i < 2; ++i) run(store->reload());
        }
        store.reset();
        testing::settle();
        backend.reset();
        observer.reset();
        keychain::setItemStore(nullptr);
        if (HasFailure() && netd) std::fprintf(stderr, "--- tulvo-netd ---\n%s\n", netd->output().c_str());
        netd.reset();
    }

    // Runs the task on the event loop until it ends, under a generous deadline.
    template <class T>
    T run(QCoro::Task<T> task) {
        bool done = false;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
        [](QCoro::Task<T> inner, bool& finished, auto& out) -> QCoro::Task<void> {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
                out.emplace(true);
            } else {
                out.emplace(co_await inner);
            }
            finished = true;
        }(std::move(task), done, value);
        EXPECT_TRUE(waitUntil([&] { return done; }, 60s));
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }
    State stateOf(const UUID& id) { return store->tunnel(id).value_or(backend::Tunnel{}).state; }
    std::vector<std::string> systemNames() {
        std::vector<std::string> out;
        for (const auto& c :
             run(observer->loadAllConfigurations()).value_or(std::vector<backend::Configuration>{}))
            out.push_back(c.localizedDescription.value_or(""));
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<NetdSession> netd;
    std::shared_ptr<testsupport::MemoryItemStore> items = std::make_shared<testsupport::MemoryItemStore>();
    std::shared_ptr<backend::NetworkExtensionBackend> backend;
    std::shared_ptr<backend::NetdVPNService> observer;
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    std::shared_ptr<testing::MemoryPolicySource> policy = std::make_shared<testing::MemoryPolicySource>();
    std::shared_ptr<testing::RecordingAnnouncer> announcer = std::make_shared<testing::RecordingAnnouncer>();
    std::unique_ptr<TunnelStore> store;
};

TEST_F(StoreNetdTest, ATunnelGoesThroughItsLife) {
    const auto imported =
        run(store->handle(ControlRequest::importConfig("Office", testing::validText(), false)));
    ASSERT_EQ(imported, ControlResponse::ok("Imported Office")) << imported;
    ASSERT_EQ(store->tunnels().size(), 1u);
    const UUID id = store->tunnels()[0].id;
    EXPECT_EQ(systemNames(), std::vector<std::string>{"Office"});
    // The import handed the text to the provider for later on-demand starts.
    EXPECT_FALSE(netd->providerCalls("storeOnly").empty());

    run(store->connect(id, false));
    ASSERT_TRUE(waitUntil([&] { return stateOf(id) == State::connected; }, 60s))
        << State(stateOf(id)).rawValue();
    EXPECT_EQ(store->tunnel(id)->lastError, std::nullopt);
    ASSERT_TRUE(store->hasPollTask());

    // Two passes a second apart: the second reading makes a sample of the counters' growth.
    run(store->refreshRunning());
    clock->elapsed += 1s;
    run(store->refreshRunning());
    const auto live = store->live(id);
    ASSERT_TRUE(live->runtime());
    EXPECT_TRUE(live->runtime()->interfaceName && live->runtime()->interfaceName->rfind("utun", 0) == 0);
    EXPECT_EQ(live->runtime()->engineVersion, "test");
    EXPECT_TRUE(live->hasCompletedHandshake());
    ASSERT_FALSE(live->samples().empty());
    EXPECT_EQ(live->samples().back().rx, 1000);
    EXPECT_EQ(live->samples().back().tx, 500);
    EXPECT_EQ(store->tunnel(id)->runtimeHealth, TunnelHealth::healthy);
    const auto summary = run(store->handle(ControlRequest::status("office")));
    ASSERT_TRUE(summary.as<ControlResponse::Tunnels>());
    EXPECT_TRUE(summary.as<ControlResponse::Tunnels>()->tunnels.at(0).runtime);

    run(store->disconnect(id));
    ASSERT_TRUE(waitUntil([&] { return stateOf(id) == State::disconnected; }, 60s))
        << State(stateOf(id)).rawValue();
    EXPECT_FALSE(store->hasPollTask());
    EXPECT_FALSE(live->runtime());

    const UUID renamed = run(store->save(id, "Office 2", testing::validText(2), std::nullopt, false));
    EXPECT_EQ(renamed, id);
    EXPECT_EQ(store->tunnel(id)->name, "Office 2");
    EXPECT_EQ(systemNames(), std::vector<std::string>{"Office 2"});
    EXPECT_EQ(backend::KeychainStore::read(id), testing::validText(2));

    run(store->deleteTunnel(id));
    EXPECT_TRUE(store->tunnels().empty());
    EXPECT_TRUE(systemNames().empty());
    EXPECT_EQ(backend::KeychainStore::read(id), std::nullopt);
}

}  // namespace
}  // namespace tulvo::appcore
