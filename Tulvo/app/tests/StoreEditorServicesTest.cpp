// The editor over the app's real tunnel store, with the backend kept in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <map>

#include "Tulvo/app/core/EditorSession.hpp"
#include "Tulvo/app/testing/TestSupport.hpp"
#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/Errors.hpp"

namespace tulvo::app::core {
namespace {

using tulvo::app::testing::privateKeyText;
using tulvo::app::testing::publicKeyText;

// Keeps tunnels in a map that the tests read and change directly, behind the store's back. None of
// its coroutines waits for anything, so an operation is complete as soon as its body has run.
class MemoryBackend final : public backend::TunnelBackend {
  public:
    QCoro::Task<std::vector<backend::BackendTunnel>> loadTunnels() override {
        std::vector<backend::BackendTunnel> list;
        for (const auto& [id, tunnel] : tunnels) list.push_back(tunnel);
        // The map is ordered by id, so sorting by name gives the store a list whose order does not
        // depend on the ids.
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        co_return list;
    }
    QCoro::Task<void> save(UUID id, std::string name, std::string wgQuick,
                           TunnelPreferences preferences) override {
        // Assignment through the id covers both cases: a new id adds a tunnel, a known one
        // replaces it.
        tunnels[id] = backend::BackendTunnel{id, std::move(name), std::move(wgQuick), std::move(preferences)};
        co_return;
    }
    QCoro::Task<void> remove(UUID id) override {
        tunnels.erase(id);
        co_return;
    }
    // From here on the operations succeed without effect; the bare co_return is what makes each
    // body a coroutine.
    QCoro::Task<void> start(UUID) override { co_return; }
    QCoro::Task<void> stop(UUID) override { co_return; }
    QCoro::Task<void> applyOnDemand(UUID, bool) override { co_return; }
    QCoro::Task<ProviderResponse> send(ProviderRequest, UUID) override { co_return ProviderResponse{}; }
    QCoro::Task<std::optional<std::string>> startFailure(UUID) override { co_return std::nullopt; }
    QCoro::Task<void> disableUnmanagedTunnels() override { co_return; }
    QCoro::Task<void> ensureExtensionReady(bool) override { co_return; }

    std::map<UUID, backend::BackendTunnel> tunnels;
};

class Preferences final : public appcore::ManagedPreferenceSource {
  public:
    ForcedPreference value(std::string_view key) const override {
        // The flag is read on each call, so a test can switch management on midway and the next
        // query sees it. Keys other than "Managed" are absent either way.
        return managed && key == "Managed" ? ForcedPreference::forcedTrue : ForcedPreference::absent;
    }
    bool managed = false;
};

// A complete configuration with one peer, so that in these tests saving can be blocked by the name
// or by management, but not by the text.
std::string validText() {
    return "[Interface]\nPrivateKey = " + privateKeyText(1) +
           "\nAddress = 10.0.0.2/32\n\n[Peer]\nPublicKey = " + publicKeyText(2) +
           "\nAllowedIPs = 10.0.0.0/24\n";
}

TEST(StoreEditorServices, TheEditorChecksNamesAndSavesThroughTheStore) {
    tulvo::testsupport::qt::ensureApplication();
    auto backend = std::make_shared<MemoryBackend>();
    const UUID home;
    backend->tunnels[home] = backend::BackendTunnel{home, "Home", validText()};
    appcore::TunnelStore store(backend, std::make_shared<Preferences>());
    // Runs an event loop until the task ends, which is why the application object has to exist
    // first.
    QCoro::waitFor(store.ensureLoaded());
    ASSERT_EQ(store.tunnels().size(), 1u);

    std::vector<UUID> selected;
    // The new tunnel's id is made during the save, so this callback is how the test learns it.
    auto services = storeEditorServices(store, [&](const UUID& id) { selected.push_back(id); });
    TunnelPreferences preferences;
    preferences.group = "Work";
    EditorSession session(std::make_unique<EditorModel>(std::nullopt, "HOME", validText(), preferences),
                          services);
    // "HOME" clashes with the stored "Home" because the comparison ignores case; the message
    // quotes the name as typed in the editor.
    EXPECT_FALSE(session.canSave());
    EXPECT_EQ(session.problemRows().at(0).text, "A tunnel named “HOME” already exists.");

    // The store's list changes under the editor: its check follows.
    backend->tunnels[home].name = "Cottage";
    // Changing the map alone tells the store nothing. The reload brings in "Cottage", and the
    // session then allows the save without being touched itself.
    QCoro::waitFor(store.reload());
    EXPECT_TRUE(session.canSave());

    // The spy has to be connected before the save starts, or a signal sent early would be missed.
    QSignalSpy finished(&session, &EditorSession::finished);
    session.save();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }));
    ASSERT_EQ(selected.size(), 1u);
    // Checked before the lookup below, because operator[] would insert an empty tunnel for an
    // unknown id.
    ASSERT_TRUE(backend->tunnels.contains(selected[0]));
    const backend::BackendTunnel& saved = backend->tunnels[selected[0]];
    EXPECT_EQ(saved.name, "HOME");
    EXPECT_EQ(saved.wgQuick, validText());
    EXPECT_EQ(saved.preferences.group, "Work");
    EXPECT_TRUE(store.tunnel(selected[0]).has_value());
}

TEST(StoreEditorServices, TheStoresRefusalIsTheEditorsSaveError) {
    tulvo::testsupport::qt::ensureApplication();
    auto backend = std::make_shared<MemoryBackend>();
    auto preferences = std::make_shared<Preferences>();
    appcore::TunnelStore store(backend, preferences);
    QCoro::waitFor(store.ensureLoaded());
    auto services = storeEditorServices(store, nullptr);
    EditorSession session(
        std::make_unique<EditorModel>(std::nullopt, "Office", validText(), TunnelPreferences{}), services);
    // Has to hold while management is still off; it shows that the later failure comes from the
    // store and not from the editor's own check.
    ASSERT_TRUE(session.canSave());

    // The administrator takes over between the check and the save.
    preferences->managed = true;
    session.save();
    // Waits for the end of the save, whichever way it ends; if it is already over, this returns at
    // once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !session.saving(); }));
    // The refusal comes before anything reaches the backend, so no tunnel is left behind.
    EXPECT_TRUE(backend->tunnels.empty());
    EXPECT_EQ(session.saveError(), backend::BackendError::managed().errorDescription());
    EXPECT_EQ(session.problemRows().at(0).id, "save.error");
}

}  // namespace
}  // namespace tulvo::app::core
