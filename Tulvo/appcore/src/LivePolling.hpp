#pragma once
// The live status of running tunnels: the poll loop that runs while a tunnel is connected or
// reasserting, every second while a window or menu that shows live data is visible and every 5
// seconds otherwise, and the folding of each status answer into the tunnel and its live data.
// Main thread.

#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>

#include "PolicyWatch.hpp"
#include "TunnelList.hpp"
#include "TunnelMessages.hpp"

namespace tulvo::appcore {

class LivePolling {
  public:
    // `owner` is the store: the loop and the refreshes end when it has gone.
    LivePolling(QObject& owner, backend::TunnelBackend& backend, TunnelList& list, const PolicyWatch& policy,
                const TunnelMessages& messages, std::shared_ptr<Clock> clock);

    // TunnelStore::updatePolling and hasPollTask.
    void update();
    bool isPolling() const noexcept { return pollTask_ != nullptr; }
    // Ends the loop for good (the store is going).
    void stop();

    // TunnelStore::refreshRunning, refresh, refreshDetails and apply.
    QCoro::Task<void> refreshRunning();
    QCoro::Task<void> refresh(UUID id, bool includeEvents);
    QCoro::Task<void> refreshDetails(UUID id);
    void apply(const TunnelRuntimeStatus& status, const UUID& id);

    // TunnelStore's visible-surface count.
    int visibleSurfaces() const noexcept { return visibleSurfaces_; }
    void surfaceBecameVisible();
    void surfaceBecameHidden();
    void setVisibleSurfaces(int count);

  private:
    struct PollTask;
    // Asks the tunnel's provider for its status and folds the answer in; a failed ask is dropped.
    QCoro::Task<void> askStatus(UUID id);

    QObject& owner_;
    backend::TunnelBackend& backend_;
    TunnelList& list_;
    const PolicyWatch& policy_;
    const TunnelMessages& messages_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<PollTask> pollTask_;
    int visibleSurfaces_ = 0;
};

}  // namespace tulvo::appcore
