// Network path handling: snapshots, the one-second debounce and the reaction to a change.
#include "TulvoTunnel/ProviderLog.hpp"
#include "TulvoTunnel/TunnelSession.hpp"

namespace tulvo {

// The loop ends when it is cancelled, when the stream throws or yields no snapshot, or when the
// session is gone. It holds the stream strongly but the session weakly, so waiting for the next
// snapshot does not keep the session alive.
void TunnelSession::startPathUpdates() {
    std::shared_ptr<PathStream> stream = environment.paths();
    std::weak_ptr<TunnelSession> weak = weak_from_this();
    pathTask = spawnSessionTask(
        strand_, [weak, stream](std::shared_ptr<SessionTask::Flag> state) -> asio::awaitable<void> {
            for (;;) {
                if (state->cancelled) co_return;
                std::optional<PathSnapshot> snapshot;
                try {
                    snapshot = co_await stream->next();
                } catch (...) {
                    co_return;
                }
                if (!snapshot || state->cancelled) co_return;
                auto session = weak.lock();
                if (!session) co_return;
                session->handlePath(*snapshot);
            }
        });
}

// The first snapshot only sets the baseline. Signatures A, A, B give baseline, unchanged and
// changed, and of these only the last marks a network change.
void TunnelSession::handlePath(const PathSnapshot& snapshot) {
    if (phase != Phase::preparing && phase != Phase::running) return;
    const char* word =
        !pathSignature ? "baseline" : (*pathSignature == snapshot.signature ? "unchanged" : "changed");
    const bool changed = pathSignature && *pathSignature != snapshot.signature;
    providerlog::recovery().info("path update: %{private}s (%{public}s)", snapshot.signature, word);
    pathSatisfied = snapshot.satisfied;
    pathSignature = snapshot.signature;
    pathSummary = snapshot.summary;
    physicalInterface = snapshot.physicalInterface;
    if (physicalInterface) {
        const std::uint32_t index = interfaceIndex(*physicalInterface);
        // With no physical interface, or an index of 0, the previous bind index stays in place.
        if (index != 0) bindInterfaceIndex = index;
    }
    updateReasserting();
    releaseFirstPathWaiter();
    if (changed) {
        pathChangeUnreported = true;
        pathDirty = true;
        handlePathDirty();
    } else if (phase == Phase::running && bindInterfaceIndex != appliedBindIndex) {
        pathDirty = true;
        handlePathDirty();
    }
}

void TunnelSession::releaseFirstPathWaiter() {
    if (!firstPathWaiter) return;
    // Moved out and cleared before the call, so the waiter runs once and the code it calls finds
    // the member empty.
    auto waiter = std::move(firstPathWaiter);
    firstPathWaiter.reset();
    (*waiter)();
}

// Each call restarts the one-second wait. Changes at 0, 0.4 and 0.8 s therefore lead to a single
// applyNetworkChange at about 1.8 s.
void TunnelSession::handlePathDirty() {
    debounceTask.cancel();
    std::weak_ptr<TunnelSession> weak = weak_from_this();
    auto sleepFn = environment.sleep;
    debounceTask = spawnSessionTask(
        strand_, [weak, sleepFn](std::shared_ptr<SessionTask::Flag> state) -> asio::awaitable<void> {
            co_await sleepFn(std::chrono::seconds(1));
            if (state->cancelled) co_return;
            auto session = weak.lock();
            if (!session) co_return;
            co_await shielded(session->strand_, session->applyNetworkChange());
        });
}

asio::awaitable<void> TunnelSession::applyNetworkChange() {
    if (phase != Phase::running || !pathDirty || isAsleep) co_return;
    // Cleared before the first await, so a path update that arrives during the work sets it again
    // and gets a run of its own.
    pathDirty = false;
    if (pathChangeUnreported) {
        pathChangeUnreported = false;
        events->record(TunnelEvent::Kind::networkChanged, "Network changed: " + pathSummary);
    }
    // The event above is still recorded without a usable path, but the sockets and names are left
    // alone.
    if (!pathSatisfied) co_return;
    resetBackoff();
    bool moved = false;
    if (bindInterfaceIndex != appliedBindIndex) moved = co_await applyBindInterface();
    // A successful move already reconfigured the engine, so the rebind is needed only when the
    // index was the same or the move failed.
    if (!moved) co_await rebind("network change");
    co_await reresolve(hostNameEndpoints(), "network change", true);
}

}  // namespace tulvo
