#pragma once
// The tunnel actions (connect, disconnect, toggle, reconnect, restart), the reconnects after the
// extension was replaced, and what follows the backend's state reports. They never throw: a
// failure the user must see becomes the tunnel's lastError, a refusal by managed policy is
// silent. Main thread.

#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>
#include <optional>
#include <vector>

#include "LivePolling.hpp"
#include "PolicyWatch.hpp"
#include "TunnelList.hpp"
#include "TunnelMessages.hpp"

namespace tulvo::appcore {

// How a tunnel action ended: the backend was asked to act; nothing was done because the tunnel is
// gone or the policy refuses it (or the store went); the failure is the tunnel's lastError;
// cancelled.
enum class ActionOutcome { done, notDone, failed, cancelled };

class TunnelActions {
  public:
    using State = TunnelSummary::State;

    // `owner` is the store: an action whose store has gone does nothing more.
    TunnelActions(QObject& owner, backend::TunnelBackend& backend, TunnelList& list, PolicyWatch& policy,
                  TunnelMessages& messages, LivePolling& polling, std::shared_ptr<Clock> clock);

    // TunnelStore's actions of the same names, with how they ended.
    QCoro::Task<std::optional<backend::Tunnel>> actionableTunnel(UUID id);
    QCoro::Task<ActionOutcome> connect(UUID id, bool wait);
    QCoro::Task<ActionOutcome> disconnect(UUID id);
    QCoro::Task<ActionOutcome> reconnect(UUID id, bool wait);
    QCoro::Task<void> toggle(UUID id, bool wait);
    QCoro::Task<void> reconnectInterrupted(std::vector<UUID> ids);
    QCoro::Task<void> restart(UUID id, bool wait);
    QCoro::Task<void> recordStartFailure(UUID id);

    // TunnelStore::stateChanged: the backend's state report.
    void stateChanged(const UUID& id, State state);

  private:
    // After a failure was recorded: failed, or notDone when the tunnel is gone.
    ActionOutcome failedOn(const UUID& id);
    // Waits up to 50 checks, 100 ms apart, for the tunnel to be disconnected; whether it was.
    QCoro::Task<bool> waitUntilDisconnected(UUID id);

    QObject& owner_;
    backend::TunnelBackend& backend_;
    TunnelList& list_;
    PolicyWatch& policy_;
    TunnelMessages& messages_;
    LivePolling& polling_;
    std::shared_ptr<Clock> clock_;
};

}  // namespace tulvo::appcore
