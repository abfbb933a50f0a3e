#pragma once
// The store's tunnels in the order of the last load, and each one's live data: lookup by id or by
// what the user calls a tunnel, the groups the sidebar and the tray panel show, and the health of
// the tray icon. Main thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "Tulvo/appcore/TunnelStore.hpp"

namespace tulvo::appcore {

class TunnelList {
  public:
    // `changed` is called after the list changed (the store's tunnelsChanged).
    explicit TunnelList(std::function<void()> changed) : changed_(std::move(changed)) {}

    const std::vector<backend::Tunnel>& tunnels() const noexcept { return tunnels_; }
    // Replaces the list; an equal list changes nothing.
    void set(std::vector<backend::Tunnel> tunnels);
    // The tunnel to change in place, or null; after the change, changed().
    backend::Tunnel* find(const UUID& id);
    // Tells that a tunnel was changed in place.
    void changed() { changed_(); }
    // Drops the tunnels no profile installed, as a managed policy wants them gone at once.
    void removeUnmanaged();

    // TunnelStore::tunnel, groupedTunnels and overallHealth.
    std::optional<backend::Tunnel> tunnel(const std::optional<UUID>& id) const;
    std::optional<backend::Tunnel> tunnel(std::string_view named) const;
    std::vector<TunnelGroup> groupedTunnels() const;
    backend::DisplayHealth overallHealth() const;

    // TunnelStore::live and resetLive.
    std::shared_ptr<backend::TunnelLive> live(const UUID& id);
    void resetLive(const UUID& id);
    // Forgets the live data of every tunnel not in `kept`.
    void keepLive(const std::set<UUID>& kept);

  private:
    std::function<void()> changed_;
    std::vector<backend::Tunnel> tunnels_;
    std::map<UUID, std::shared_ptr<backend::TunnelLive>> liveData_;
};

}  // namespace tulvo::appcore
