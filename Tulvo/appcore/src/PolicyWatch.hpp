#pragma once
// The administrator's policy as the store last read it, and what a change of it sets off: a
// managed policy removes the tunnels no profile installed at once, then the list is loaded again.
// Main thread.

#include <QCoro/QCoroTask>
#include <QObject>
#include <functional>
#include <memory>

#include "TunnelList.hpp"

namespace tulvo::appcore {

class PolicyWatch {
  public:
    struct Hooks {
        std::function<void()> changed;                      // after policy() changed (policyChanged)
        std::function<QCoro::Task<void>()> reloadIfLoaded;  // loads the list again once it has loaded
        std::function<void()> applied;                      // after a change has been applied
    };

    // Reads the policy once. `owner` is the store: nothing here goes on after it has gone.
    PolicyWatch(QObject& owner, std::shared_ptr<ManagedPreferenceSource> source, TunnelList& list,
                Hooks hooks);

    const ManagedPolicy& policy() const noexcept { return policy_; }
    const ManagedPreferenceSource& source() const noexcept { return *source_; }

    // TunnelStore::refreshPolicy and allowsUpdatesNow.
    QCoro::Task<void> refresh();
    bool allowsUpdatesNow();

    // Managed, and the user may not connect or disconnect.
    bool refusesToggle() const noexcept { return policy_.isManaged && !policy_.allowUserToggle; }
    // What the user may not look into or change: every tunnel of a managed computer, and a
    // profile's tunnel anywhere.
    bool restricts(const backend::Tunnel& tunnel) const noexcept {
        return policy_.isManaged || tunnel.isProfileInstalled;
    }

  private:
    void set(const ManagedPolicy& policy);

    QObject& owner_;
    std::shared_ptr<ManagedPreferenceSource> source_;
    TunnelList& list_;
    Hooks hooks_;
    ManagedPolicy policy_ = ManagedPolicy::standalone;
};

}  // namespace tulvo::appcore
