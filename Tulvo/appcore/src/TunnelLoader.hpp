#pragma once
// Loading the store's list from the backend, and loading it again: the first load that everyone
// who asks waits for, reloads of which the one asked for last wins, and the parses kept from one
// load to the next. Main thread.

#include <QCoro/QCoroTask>
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "LivePolling.hpp"
#include "ParsedTunnels.hpp"
#include "PolicyWatch.hpp"
#include "Tulvo/backend/Awaitables.hpp"
#include "TunnelList.hpp"

namespace tulvo::appcore {

class TunnelLoader {
  public:
    struct Hooks {
        std::function<void()> hasLoadedChanged;  // after hasLoaded() changed
        std::function<void()> loadErrorChanged;  // after loadError() changed
    };

    // `owner` is the store: a load that finishes after it has gone changes nothing.
    TunnelLoader(QObject& owner, backend::TunnelBackend& backend, TunnelList& list, const PolicyWatch& policy,
                 LivePolling& polling, Hooks hooks);

    // TunnelStore::hasLoaded, loadError, ensureLoaded and reload.
    bool hasLoaded() const noexcept { return hasLoaded_; }
    const std::optional<std::string>& loadError() const noexcept { return loadError_; }
    QCoro::Task<void> ensureLoaded();
    QCoro::Task<void> reload();
    // A reload once the first load has finished; nothing before.
    QCoro::Task<void> reloadIfLoaded();

  private:
    backend::Tunnel makeTunnel(const backend::BackendTunnel& value,
                               const std::map<UUID, const backend::Tunnel*>& previous);
    void setHasLoaded(bool value);
    void setLoadError(std::optional<std::string> message);

    QObject& owner_;
    backend::TunnelBackend& backend_;
    TunnelList& list_;
    const PolicyWatch& policy_;
    LivePolling& polling_;
    Hooks hooks_;
    bool hasLoaded_ = false;
    std::optional<std::string> loadError_;
    // The first load while it runs.
    std::shared_ptr<backend::Gate> firstLoad_;
    // The parses of the tunnels of the last load.
    ParsedTunnels parsed_;
    // Reloads are numbered as they are asked for; only a result newer than the last applied
    // one is applied.
    std::uint64_t reloadsAsked_ = 0;
    std::uint64_t reloadApplied_ = 0;
};

}  // namespace tulvo::appcore
