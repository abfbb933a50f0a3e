/*
 * Compares a fresh reading of the policy with the kept one. On a difference refresh() stores it,
 * removes unmanaged tunnels if needed, awaits the reload and reports back.
 */
#include "PolicyWatch.hpp"

#include <QPointer>

#include "StoreSupport.hpp"

namespace tulvo::appcore {

PolicyWatch::PolicyWatch(QObject& owner, std::shared_ptr<ManagedPreferenceSource> source, TunnelList& list,
                         Hooks hooks)
    : owner_(owner), source_(std::move(source)), list_(list), hooks_(std::move(hooks)) {
    policy_ = source_->currentPolicy();
}

void PolicyWatch::set(const ManagedPolicy& policy) {
    if (policy == policy_) return;
    policy_ = policy;
    hooks_.changed();
}

QCoro::Task<void> PolicyWatch::refresh() {
    const ManagedPolicy fresh = source_->currentPolicy();
    if (fresh == policy_) co_return;
    set(fresh);
    if (fresh.isManaged) list_.removeUnmanaged();
    // The store can go away during the await, so this is checked before a member is used again.
    QPointer<QObject> self(&owner_);
    auto reloading = hooks_.reloadIfLoaded();
    co_await reloading;
    if (!self) co_return;
    hooks_.applied();
}

bool PolicyWatch::allowsUpdatesNow() {
    const ManagedPolicy fresh = source_->currentPolicy();
    if (!(fresh == policy_)) {
        QPointer<QObject> self(&owner_);
        // Put off, so the caller has its answer before tunnels are removed.
        later(owner_, [self, this] {
            if (self) refresh();
        });
    }
    return fresh.allowUpdates;
}

}  // namespace tulvo::appcore
