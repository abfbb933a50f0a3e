/*
 * Turns what the backend reports into the store's list: a reload fetches the tunnels, leaves out
 * those ruled out by the policy or by a repeated ID, parses the rest and hands them to the list,
 * then updates the load state and the polling. Reloads may overlap, so each has a number and stale
 * results are dropped. The owner may go away during a wait, so reload() checks a weak pointer to
 * it before it touches members again.
 */
#include "TunnelLoader.hpp"

#include <QCoreApplication>
#include <QPointer>
#include <set>
#include <vector>

#include "Text.hpp"
#include "TunnelMessages.hpp"

namespace tulvo::appcore {

TunnelLoader::TunnelLoader(QObject& owner, backend::TunnelBackend& backend, TunnelList& list,
                           const PolicyWatch& policy, LivePolling& polling, Hooks hooks)
    : owner_(owner),
      backend_(backend),
      list_(list),
      policy_(policy),
      polling_(polling),
      hooks_(std::move(hooks)) {}

void TunnelLoader::setHasLoaded(bool value) {
    if (value == hasLoaded_) return;
    hasLoaded_ = value;
    hooks_.hasLoadedChanged();
}

void TunnelLoader::setLoadError(std::optional<std::string> message) {
    if (message == loadError_) return;
    loadError_ = std::move(message);
    hooks_.loadErrorChanged();
}

QCoro::Task<void> TunnelLoader::ensureLoaded() {
    if (hasLoaded_) co_return;
    if (!firstLoad_) {
        firstLoad_ = std::make_shared<backend::Gate>();
        // The first caller starts the load and does not await it directly; later callers find the
        // latch and wait for the same load. The latch is a parameter, so the coroutine can open it
        // even when the owner has gone. A failed fetch ends in loadError and opens it as well.
        [](TunnelLoader* loader, std::shared_ptr<backend::Gate> latch) -> QCoro::Task<void> {
            auto loading = loader->reload();
            co_await loading;
            latch->open();
        }(this, firstLoad_);
    }
    QPointer<QObject> self(&owner_);
    // The local copy keeps the gate alive while waiting, since another waiter that resumes first
    // may clear firstLoad_.
    std::shared_ptr<backend::Gate> latch = firstLoad_;
    co_await latch->wait();
    if (self) firstLoad_ = nullptr;
}

QCoro::Task<void> TunnelLoader::reloadIfLoaded() {
    if (!hasLoaded_) co_return;
    auto reloading = reload();
    co_await reloading;
}

QCoro::Task<void> TunnelLoader::reload() {
    QPointer<QObject> self(&owner_);
    // The number is taken before the wait, so it follows the order of asking, not of finishing. If
    // reload 2 finishes before reload 1, reloadApplied_ is 2 and the result of 1 is dropped, as 2
    // > 1.
    const std::uint64_t number = ++reloadsAsked_;
    std::vector<backend::BackendTunnel> loaded;
    std::exception_ptr failure;
    try {
        auto loading = backend_.loadTunnels();
        loaded = co_await loading;
    } catch (...) {
        // Kept for later, so that the checks for a gone owner and a stale result apply to failures
        // too.
        failure = std::current_exception();
    }
    if (!self) co_return;
    // A reload asked for later has already been applied: this result is older than what the
    // list shows, so it is dropped.
    if (reloadApplied_ > number) co_return;
    if (failure) {
        // A failure counts as applied: an older reload that succeeds afterwards cannot clear its
        // message. The list itself keeps its previous tunnels.
        reloadApplied_ = number;
        //: Shown in the dashboard when the list of tunnels cannot be read.
        setLoadError(TunnelMessages::userFacingMessage(
            failure, backend::utf8(QCoreApplication::translate("Tulvo", "Couldn’t load your tunnels."))));
        // Set after a failure too, so that reloadIfLoaded() may try again and ensureLoaded() does
        // not start another first load.
        setHasLoaded(true);
        polling_.update();
        co_return;
    }
    if (policy_.policy().isManaged) {
        auto disabling = backend_.disableUnmanagedTunnels();
        co_await disabling;
        // A newer reload may have been applied while the backend was disabling tunnels, so both
        // checks are repeated after this wait.
        if (!self || reloadApplied_ > number) co_return;
    }
    reloadApplied_ = number;

    // Read again, because the policy may have changed during the wait above.
    const bool managed = policy_.policy().isManaged;
    std::vector<const backend::BackendTunnel*> kept;
    std::set<UUID> keptIDs;
    for (const backend::BackendTunnel& value : loaded) {
        if (managed && !value.isProfileInstalled) continue;
        // Of several tunnels with one ID the first is kept; insert() reports false for the others.
        if (!keptIDs.insert(value.id).second) continue;
        kept.push_back(&value);
    }
    // These pointers lead into the current list, so the new tunnels must be complete before
    // list_.set() frees the old ones.
    std::map<UUID, const backend::Tunnel*> previous;
    for (const backend::Tunnel& t : list_.tunnels()) previous.emplace(t.id, &t);
    std::vector<backend::Tunnel> tunnels;
    tunnels.reserve(kept.size());
    for (const backend::BackendTunnel* value : kept) tunnels.push_back(makeTunnel(*value, previous));
    parsed_.finishLoad();
    // The list comes before the load flags, so a listener to hasLoadedChanged already sees the new
    // tunnels.
    list_.set(std::move(tunnels));
    list_.keepLive(keptIDs);
    setLoadError(std::nullopt);
    setHasLoaded(true);
    polling_.update();
}

backend::Tunnel TunnelLoader::makeTunnel(const backend::BackendTunnel& value,
                                         const std::map<UUID, const backend::Tunnel*>& previous) {
    backend::Tunnel t;
    t.id = value.id;
    t.name = value.name;
    t.wgQuick = value.wgQuick;
    t.preferences = value.preferences;
    t.state = value.state;
    t.isProfileInstalled = value.isProfileInstalled;
    // A configuration that cannot be parsed becomes a text in the result instead of an exception,
    // so one bad tunnel does not fail the whole load.
    const ParsedTunnels::Parse& parse = parsed_.parse(value, [&] {
        ParsedTunnels::Parse made;
        try {
            made.config = TunnelConfig::fromWgQuick(value.wgQuick, value.name);
        } catch (...) {
            made.parseError = value.isProfileInstalled
                                  ? TunnelMessages::invalidManagedText()
                                  : TunnelMessages::parseFailureMessage(std::current_exception());
        }
        return made;
    });
    t.config = parse.config;
    t.parseError = parse.parseError;
    // The backend's value is not the source of these three fields; without carrying them over by
    // ID, a reload would wipe the health and errors on show.
    if (auto it = previous.find(value.id); it != previous.end()) {
        t.runtimeHealth = it->second->runtimeHealth;
        t.lastError = it->second->lastError;
        t.startFailure = it->second->startFailure;
    }
    return t;
}

}  // namespace tulvo::appcore
