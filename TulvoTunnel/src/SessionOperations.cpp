// Sleep, wake, reconnect, status, rebind, bind-interface moves and the statistics tick.
#include "TulvoTunnel/ProviderLog.hpp"
#include "TulvoTunnel/TunnelSession.hpp"

namespace tulvo {

// isAsleep is set before the suspend is awaited, so a tick or a debounced path change that runs in
// the meantime already returns early. It stays set when the engine reports a failure, and doWake
// clears it.
asio::awaitable<void> TunnelSession::doSleep() {
    if (phase != Phase::running || isAsleep || !engine) co_return;
    isAsleep = true;
    // Dropping the pending debounce loses nothing: doWake marks the path dirty and schedules a new
    // one.
    debounceTask.cancel();
    events->record(TunnelEvent::Kind::sleep, "System going to sleep; tunnel suspended");
    auto answer = co_await engine->perform(EngineInterface::current().suspend);
    if (answer != std::optional<bool>(true)) providerlog::session().error("engine suspend failed");
}

asio::awaitable<void> TunnelSession::doWake() {
    if (phase != Phase::running || !isAsleep || !engine) co_return;
    isAsleep = false;
    events->record(TunnelEvent::Kind::wake, "System woke; tunnel resumed");
    // The 15 seconds count from before the resume, not from its completion.
    settleUntil = environment.now() + std::chrono::seconds(15);
    auto answer = co_await engine->perform(EngineInterface::current().resume);
    // The phase can change while the resume is awaited, so it is checked again.
    if (phase == Phase::running) {
        if (answer != std::optional<bool>(true)) {
            providerlog::session().error("no socket yet after resume; the engine keeps retrying");
        }
        // applyNetworkChange returns at once unless pathDirty is set. Setting it here forces a
        // rebind or move and a fresh name lookup one second after waking, even if no path update
        // arrives. If pathSatisfied is false by then, it stops before both.
        pathDirty = true;
        handlePathDirty();
    }
}

// An ok answer means the request was accepted, not that the reconnect has finished. A request made
// while one is running also gets ok and starts nothing new.
ProviderResponse TunnelSession::doReconnect() {
    if (phase != Phase::running || !engine) return ProviderResponse::failure("The tunnel is not running.");
    if (reconnectRunning) return ProviderResponse::ok();
    events->record(TunnelEvent::Kind::reconnect, "Reconnect requested");
    // Set before the task is spawned, so a second request that comes before the task's first step
    // is still caught.
    reconnectRunning = true;
    auto self = shared_from_this();
    reconnecting = spawnSessionTask(strand_, [self](std::shared_ptr<SessionTask::Flag>) {
        return shielded(self->strand_, self->reconnectTask());
    });
    return ProviderResponse::ok();
}

// Clearing the back-off first lets the next recovery step act without waiting for an older
// nextRetry. The lookup passes false for keepCurrent, so the resolver is given no earlier answers.
asio::awaitable<void> TunnelSession::reconnectTask() {
    resetBackoff();
    co_await rebind("reconnect");
    co_await reresolve(hostNameEndpoints(), "reconnect", false);
    reconnectRunning = false;
    reconnecting = SessionTask();
}

// No fresh statistics are requested; lastStats is reported as stored.
TunnelRuntimeStatus TunnelSession::doRuntimeStatus() const {
    return TunnelRuntimeStatus{health, interfaceName, lastStats, resolved, startedAt, engineVersionText()};
}

// Returns no result: a failed rebind is logged and callers go on to resolve names. The reason is
// used for the log alone.
asio::awaitable<void> TunnelSession::rebind(std::string reason) {
    if (phase != Phase::running || !engine) co_return;
    settleUntil = environment.now() + std::chrono::seconds(15);
    auto answer = co_await engine->perform(EngineInterface::current().rebind);
    if (phase != Phase::running) co_return;
    if (answer == std::optional<bool>(true)) {
        providerlog::recovery().info("sockets rebound (%{public}s)", reason);
    } else {
        providerlog::recovery().error("no socket yet after rebind (%{public}s); the engine keeps retrying",
                                      reason);
    }
}

// Builds the whole engine configuration from the session's current fields and returns the failure
// text, or nothing on success. Interface moves and address changes both go through here, so an
// address change also carries the latest bind index.
asio::awaitable<std::optional<std::string>> TunnelSession::reconfigureEngine(std::shared_ptr<Engine> target) {
    if (!config) co_return std::string("engine stopped");
    EngineConfig engineConfig = makeEngineConfig(*config, resolved, mtu, std::nullopt);
    engineConfig.bindInterfaceIndex = bindInterfaceIndex;
    // bindInterfaceIndex may change during the await, so the value sent is remembered. If 4 is
    // sent and a path update stores 7 meanwhile, appliedBindIndex becomes 4 and the difference
    // still shows that a move is due.
    const std::optional<std::uint32_t> sent = engineConfig.bindInterfaceIndex;
    auto failure = co_await target->reconfigure(std::move(engineConfig));
    if (!failure) appliedBindIndex = sent;
    co_return failure;
}

// Returns true when the engine took the new index. On false, applyNetworkChange falls back to a
// plain rebind.
asio::awaitable<bool> TunnelSession::applyBindInterface() {
    if (phase != Phase::running || !engine) co_return false;
    settleUntil = environment.now() + std::chrono::seconds(15);
    auto failure = co_await reconfigureEngine(engine);
    if (phase != Phase::running) co_return false;
    if (failure) {
        events->record(TunnelEvent::Kind::warning,
                       "Could not move the tunnel to the new network interface: " + *failure);
        co_return false;
    }
    providerlog::recovery().info("engine moved to interface index %{public}u", appliedBindIndex.value_or(0u));
    co_return true;
}

// The loop holds only a weak reference while it sleeps, so it does not keep the session alive.
// Each tick is awaited before the next sleep, so ticks from this loop do not overlap: a tick that
// takes 2 s puts the next one 7 s after its start.
void TunnelSession::startTick() {
    std::weak_ptr<TunnelSession> weak = weak_from_this();
    auto sleepFn = environment.sleep;
    tickTask = spawnSessionTask(
        strand_, [weak, sleepFn](std::shared_ptr<SessionTask::Flag> state) -> asio::awaitable<void> {
            for (;;) {
                if (state->cancelled) co_return;
                co_await sleepFn(std::chrono::seconds(5));
                if (state->cancelled) co_return;
                auto session = weak.lock();
                if (!session) co_return;
                co_await shielded(session->strand_, session->tick());
            }
        });
}

// Recovery judges peers by the statistics, so it is skipped when no fresh sample was read.
asio::awaitable<void> TunnelSession::tick() {
    const bool read = co_await doRefreshStats();
    if (read) co_await recoveryStep();
}

// Returns true when a new sample was processed and the tunnel interface is still open. A call that
// overlaps another returns false without counting as a failure.
asio::awaitable<bool> TunnelSession::doRefreshStats() {
    if (phase != Phase::running || isAsleep || statsInFlight || !engine) co_return false;
    statsInFlight = true;
    std::optional<EngineStats> stats;
    // An exception counts the same as missing statistics. Catching it here also makes sure that
    // statsInFlight is cleared.
    try {
        stats = co_await engine->statistics();
    } catch (...) {
    }
    statsInFlight = false;
    // An answer that arrives after sleep or a phase change is dropped and counts neither as a
    // success nor as a failure.
    if (phase != Phase::running || isAsleep) co_return false;
    if (stats) {
        statsFailures = 0;
        processStats(*stats);
        if (stats->tunClosed) {
            fail(TunnelError::interfaceGone());
            co_return false;
        }
        co_return true;
    }
    ++statsFailures;
    providerlog::session().error("engine returned no statistics (%{public}ld in a row)",
                                 static_cast<long>(statsFailures));
    // Only failures in a row count: two failures, a good sample and another failure leave the
    // counter at 1.
    if (statsFailures >= 3) fail(TunnelError::engineStopped());
    co_return false;
}

// The cancelled flag lets the first error through and drops later ones. The event is recorded even
// when there are no hooks or the provider is already gone.
void TunnelSession::fail(const TunnelError& error) {
    if (cancelled) return;
    cancelled = true;
    events->record(TunnelEvent::Kind::error, error.message());
    if (!hooks) return;
    if (auto provider = hooks->provider.lock()) provider->cancelTunnelWithError(error.nsError());
}

}  // namespace tulvo
