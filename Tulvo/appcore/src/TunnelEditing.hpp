#pragma once
// Editing the store's tunnels (save, delete, duplicate) and the names they may take. The editing
// operations throw BackendError, whose description the caller shows. Main thread.

#include <QCoro/QCoroTask>
#include <QObject>
#include <optional>
#include <string>
#include <string_view>

#include "PolicyWatch.hpp"
#include "TunnelActions.hpp"
#include "TunnelList.hpp"
#include "TunnelLoader.hpp"
#include "TunnelMessages.hpp"

namespace tulvo::appcore {

class TunnelEditing {
  public:
    // `owner` is the store: an edit whose store has gone does nothing more.
    TunnelEditing(QObject& owner, backend::TunnelBackend& backend, TunnelList& list, PolicyWatch& policy,
                  TunnelLoader& loader, TunnelActions& actions, TunnelMessages& messages);

    // TunnelStore's operations of the same names.
    QCoro::Task<UUID> save(std::optional<UUID> id, std::string name, std::string wgQuick,
                           std::optional<TunnelPreferences> preferences, bool wait);
    QCoro::Task<void> deleteTunnel(UUID id);
    QCoro::Task<UUID> duplicate(UUID id);
    std::string uniqueName(std::string_view name, const std::optional<UUID>& excluding) const;
    std::optional<std::string> nameTakenMessage(std::string_view name,
                                                const std::optional<UUID>& excluding) const;

  private:
    // The tunnel once the policy is fresh: refused when it is gone or the policy keeps it from
    // being changed, cancelled when the store went meanwhile.
    QCoro::Task<backend::Tunnel> changeableTunnel(UUID id);

    QObject& owner_;
    backend::TunnelBackend& backend_;
    TunnelList& list_;
    PolicyWatch& policy_;
    TunnelLoader& loader_;
    TunnelActions& actions_;
    TunnelMessages& messages_;
};

}  // namespace tulvo::appcore
