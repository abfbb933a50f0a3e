/*
 * Gives view tests a store that needs no running service. makeEmptyStore() wires it to an
 * EmptyBackend, whose coroutines finish without awaiting anything, and to a NothingForced source,
 * which reports each key as absent. Neither class has state, so the backend remembers nothing
 * between calls.
 */
#pragma once
// A real tunnel store over a backend without tunnels and a computer without forced preferences,
// for the views that read or count in the store.

#include <memory>

#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/TunnelBackend.hpp"

namespace tulvo::appviews::testing {

class EmptyBackend final : public backend::TunnelBackend {
  public:
    QCoro::Task<std::vector<backend::BackendTunnel>> loadTunnels() override {
        co_return std::vector<backend::BackendTunnel>{};
    }
    // Accepts the tunnel and drops it: a loadTunnels() after a save still returns an empty list.
    QCoro::Task<void> save(UUID, std::string, std::string, TunnelPreferences) override { co_return; }
    QCoro::Task<void> remove(UUID) override { co_return; }
    QCoro::Task<void> start(UUID) override { co_return; }
    QCoro::Task<void> stop(UUID) override { co_return; }
    QCoro::Task<void> applyOnDemand(UUID, bool) override { co_return; }
    // The request is not looked at, so one that expects another kind of reply also gets an empty
    // event list.
    QCoro::Task<ProviderResponse> send(ProviderRequest, UUID) override {
        co_return ProviderResponse::events({});
    }
    QCoro::Task<std::optional<std::string>> startFailure(UUID) override { co_return std::nullopt; }
    QCoro::Task<void> disableUnmanagedTunnels() override { co_return; }
    QCoro::Task<void> ensureExtensionReady(bool) override { co_return; }
};

class NothingForced final : public appcore::ManagedPreferenceSource {
  public:
    ForcedPreference value(std::string_view) const override { return ForcedPreference::absent; }
};

// Each call builds a new backend and source, so stores share nothing between tests.
inline std::unique_ptr<appcore::TunnelStore> makeEmptyStore() {
    return std::make_unique<appcore::TunnelStore>(std::make_shared<EmptyBackend>(),
                                                  std::make_shared<NothingForced>());
}

}  // namespace tulvo::appviews::testing
