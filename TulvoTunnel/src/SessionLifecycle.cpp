// Session construction, preparation, engine start, start report and stop.
#include <net/if.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "TulvoTunnel/ProviderLog.hpp"
#include "TulvoTunnel/TunnelSession.hpp"

namespace tulvo {

const char* phaseName(TunnelSession::Phase phase) {
    switch (phase) {
        case TunnelSession::Phase::idle:
            return "idle";
        case TunnelSession::Phase::preparing:
            return "preparing";
        case TunnelSession::Phase::running:
            return "running";
        case TunnelSession::Phase::stopped:
            return "stopped";
    }
    return "unknown";
}

// startedInstant reads the member environment, since the parameter has been moved from. The strand
// is what the entry points below run their work on.
TunnelSession::TunnelSession(asio::any_io_executor executor, std::shared_ptr<EventLog> events_,
                             SessionEnvironment environment_)
    : environment(std::move(environment_)),
      events(std::move(events_)),
      startedAt(currentDate()),
      startedInstant(environment.now()),
      lastStats(emptyEngineStats()),
      interfaceIndex(
          [](const std::string& name) { return static_cast<std::uint32_t>(if_nametoindex(name.c_str())); }),
      engineVersionText([] { return engineVersion(); }),
      strand_(asio::make_strand(executor)) {}

std::shared_ptr<TunnelSession> TunnelSession::create(asio::any_io_executor executor,
                                                     std::shared_ptr<EventLog> events,
                                                     SessionEnvironment environment) {
    // Shared ownership is required, because the entry points call shared_from_this.
    return std::make_shared<TunnelSession>(std::move(executor), std::move(events), std::move(environment));
}

// ---- Entry points ----

asio::awaitable<NetworkPlan> TunnelSession::prepare(std::string wgQuick, std::string name,
                                                    std::shared_ptr<ProviderHooks> hooks_) {
    // The arguments move into the closure, so they stay alive until the work runs on the session's
    // side.
    auto work = [wgQuick = std::move(wgQuick), name = std::move(name),
                 hooks_ = std::move(hooks_)](TunnelSession& s) mutable {
        return s.doPrepare(std::move(wgQuick), std::move(name), std::move(hooks_));
    };
    co_return co_await onActor(std::move(work));
}

asio::awaitable<void> TunnelSession::startEngine(std::int32_t tunFD, std::string name) {
    // The captured pointer keeps the session alive until the spawned work finishes, even if the
    // caller drops its own. Spawning on strand_ keeps this work from running at the same moment as
    // other handlers there.
    auto self = shared_from_this();
    auto work = [self, tunFD, name = std::move(name)]() mutable {
        return self->doStartEngine(tunFD, std::move(name));
    };
    co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
}

asio::awaitable<void> TunnelSession::reportStarted() {
    auto self = shared_from_this();
    auto work = [self]() -> asio::awaitable<void> {
        self->doReportStarted();
        co_return;
    };
    co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
}

asio::awaitable<void> TunnelSession::stop(std::string reason) {
    auto self = shared_from_this();
    auto work = [self, reason = std::move(reason)]() mutable { return self->doStop(std::move(reason)); };
    co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
}

asio::awaitable<void> TunnelSession::sleep() {
    auto self = shared_from_this();
    auto work = [self]() { return self->doSleep(); };
    co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
}

asio::awaitable<void> TunnelSession::wake() {
    auto self = shared_from_this();
    auto work = [self]() { return self->doWake(); };
    co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
}

asio::awaitable<ProviderResponse> TunnelSession::reconnect() {
    co_return co_await onActor(
        [](TunnelSession& s) -> asio::awaitable<ProviderResponse> { co_return s.doReconnect(); });
}

asio::awaitable<bool> TunnelSession::refreshStats() {
    co_return co_await onActor([](TunnelSession& s) { return s.doRefreshStats(); });
}

asio::awaitable<TunnelRuntimeStatus> TunnelSession::runtimeStatus() {
    co_return co_await onActor(
        [](TunnelSession& s) -> asio::awaitable<TunnelRuntimeStatus> { co_return s.doRuntimeStatus(); });
}

asio::awaitable<std::optional<TunnelRuntimeStatus>> TunnelSession::statusAnswer() {
    co_return co_await onActor([](TunnelSession& s) -> asio::awaitable<std::optional<TunnelRuntimeStatus>> {
        // An idle or stopped session gives no status. Otherwise the counters are refreshed first,
        // so that the status is built after the new sample.
        if (s.phase != Phase::preparing && s.phase != Phase::running) co_return std::nullopt;
        co_await s.doRefreshStats();
        co_return s.doRuntimeStatus();
    });
}

asio::awaitable<TunnelSession::Phase> TunnelSession::currentPhase() {
    co_return co_await onActor([](TunnelSession& s) -> asio::awaitable<Phase> { co_return s.phase; });
}

// ---- Preparation ----

asio::awaitable<NetworkPlan> TunnelSession::doPrepare(std::string wgQuick, std::string name,
                                                      std::shared_ptr<ProviderHooks> hooks_) {
    // A session can be prepared once. The phase changes only after the text has been accepted, so
    // a rejected configuration leaves it idle.
    if (phase != Phase::idle) throw TunnelError::cancelled();

    ImportCheck check = TunnelConfig::importCheck(wgQuick, name, {});
    std::vector<ConfigIssue> kept;
    for (auto& issue : check.issues) {
        // Problems with the name are dropped here and so neither stop the start nor appear as
        // warnings.
        if (issue.code.kind() != ConfigIssue::Code::Kind::invalidName) kept.push_back(issue);
    }
    for (const auto& issue : kept) {
        if (issue.severity == ConfigIssue::Severity::error) {
            if (issue.line) {
                throw TunnelError::invalidConfiguration("line " + std::to_string(*issue.line) + ": " +
                                                        issue.message);
            }
            throw TunnelError::invalidConfiguration(issue.message);
        }
    }
    if (!check.config) throw TunnelError::invalidConfiguration("the configuration could not be read");

    // Taken before the configuration is moved into the member below.
    NetworkPlan plan = check.config->networkPlan();

    int recorded = 0;
    for (const auto& issue : kept) {
        const auto kind = issue.code.kind();
        // These kinds are passed over without using up one of the five warnings recorded at most.
        if (kind == ConfigIssue::Code::Kind::dnsAppliesToAllDomains ||
            kind == ConfigIssue::Code::Kind::fwMarkIgnored ||
            kind == ConfigIssue::Code::Kind::saveConfigIgnored) {
            continue;
        }
        if (recorded == 5) break;
        events->record(TunnelEvent::Kind::warning, issue.message);
        ++recorded;
    }

    config = std::move(*check.config);
    mtu = plan.mtu;
    hooks = std::move(hooks_);
    // Configuration, hooks and phase are set before path updates start, and the phase checks after
    // each wait below rely on this value.
    phase = Phase::preparing;

    startPathUpdates();

    // Wait for the first path update, at most about a second.
    auto waitTimer = std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
    // The timer has no real deadline, so the wait ends through this cancel. A stop releases the
    // waiter as well, so preparation does not hang on it.
    firstPathWaiter = std::make_shared<std::function<void()>>([waitTimer] { waitTimer->cancel(); });
    // A weak reference, so the one-second task does not keep a dropped session alive.
    std::weak_ptr<TunnelSession> weak = weak_from_this();
    auto sleepFn = environment.sleep;
    SessionTask timer = spawnSessionTask(
        strand_, [weak, sleepFn](std::shared_ptr<SessionTask::Flag> state) -> asio::awaitable<void> {
            co_await sleepFn(std::chrono::seconds(1));
            if (state->cancelled) co_return;
            if (auto s = weak.lock()) s->releaseFirstPathWaiter();
        });
    asio::error_code ignored;
    // Cancelling the timer completes the wait with an error; redirecting it keeps that normal
    // ending from being thrown.
    co_await waitTimer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    timer.cancel();
    // Other work on the strand can run during the wait. If doStop did, the configuration is gone
    // and preparation must end here.
    if (phase != Phase::preparing) throw TunnelError::cancelled();

    const std::vector<Endpoint> names = hostNameEndpoints();
    Resolutions answer = co_await environment.resolve(names, 5.0, Resolutions{}, std::nullopt);
    // The lookup is another suspension, so the phase is checked again before its answer is stored.
    if (phase != Phase::preparing) throw TunnelError::cancelled();

    resolved = std::move(answer);
    for (const auto& endpoint : names) {
        const std::string text = endpoint.description();
        // An unresolved name is only a warning and the start goes on. If no endpoint is usable,
        // doStartEngine begins with waitingForNetwork.
        if (!resolved.count(text)) {
            events->record(TunnelEvent::Kind::warning, "Could not resolve " + text + "; will keep trying");
        }
    }
    co_return plan;
}

// ---- Engine start ----

asio::awaitable<void> TunnelSession::doStartEngine(std::int32_t tunFD, std::string name) {
    if (phase != Phase::preparing || !config) throw TunnelError::cancelled();

    EngineConfig engineConfig = makeEngineConfig(*config, resolved, mtu, std::nullopt);
    engineConfig.bindInterfaceIndex = bindInterfaceIndex;
    // Copied before the configuration is moved away, to record what the engine was really given.
    // bindInterfaceIndex itself may change while the engine starts.
    const std::optional<std::uint32_t> sentIndex = engineConfig.bindInterfaceIndex;

    std::shared_ptr<Engine> started;
    try {
        started = co_await Engine::start(std::move(engineConfig), tunFD, environment.sleep);
    } catch (const EngineFailure& failure) {
        // Only EngineFailure is translated; other exceptions reach the caller unchanged.
        throw TunnelError::engineStartFailed(failure.message);
    }
    appliedBindIndex = sentIndex;

    if (phase != Phase::preparing) {
        // A stop during the start found no engine in the member, so this coroutine has to stop the
        // one it just received.
        co_await started->stop(2.0);
        throw TunnelError::cancelled();
    }

    engine = started;
    interfaceName = name;
    startedAt = currentDate();
    startedInstant = environment.now();
    // For 15 s inGracePeriod holds, so a tunnel still handshaking does not raise reasserting.
    // Waiting for the network does raise it, as that case is tested earlier.
    settleUntil = environment.now() + std::chrono::seconds(15);
    health = allEndpointsUnresolved() ? TunnelHealth::waitingForNetwork : TunnelHealth::handshaking;
    // Must precede updateReasserting, which lowers the flag in any other phase.
    phase = Phase::running;

    const std::size_t peers = config->peers.size();
    events->record(TunnelEvent::Kind::started, "Tunnel started on " + name + " with " +
                                                   std::to_string(peers) + (peers == 1 ? " peer" : " peers"));

    startTick();
    updateReasserting();

    // Catches path changes that arrived while the engine was starting, including an interface
    // index that differs from the one sent.
    if (pathDirty || bindInterfaceIndex != appliedBindIndex) {
        pathDirty = true;
        handlePathDirty();
    }
}

void TunnelSession::doReportStarted() {
    if (phase != Phase::running) return;
    // From here on updateReasserting tells the provider about changes directly. A flag raised
    // before this point is delivered below, and a lowered one needs no call.
    startReported = true;
    providerlog::session().info("start reported to the system; pending reasserting = %{bool,public}d",
                                reasserting);
    if (reasserting && hooks) {
        if (auto provider = hooks->provider.lock()) provider->setReasserting(true);
    }
}

// ---- Stop ----

asio::awaitable<void> TunnelSession::doStop(std::string reason) {
    // A repeated stop returns at once, without waiting for an engine stop that is still under way.
    if (phase == Phase::stopped) co_return;
    const Phase old = phase;
    // Set before the first suspension, so that a preparation or engine start resuming later sees
    // it and gives up.
    phase = Phase::stopped;

    tickTask.cancel();
    pathTask.cancel();
    debounceTask.cancel();
    tickTask = SessionTask();
    pathTask = SessionTask();
    debounceTask = SessionTask();

    hooks.reset();
    // Without a configuration, a late processStats call returns before it touches the session.
    config.reset();
    // Wakes a preparation still waiting for its first path; it then finds the stopped phase and
    // throws cancelled.
    releaseFirstPathWaiter();

    // The local pointer keeps the engine alive during the wait below while the member is already
    // empty.
    std::shared_ptr<Engine> stopping = std::move(engine);
    engine.reset();

    // A stop during preparation records no event, since no start was recorded either.
    if (old == Phase::running) events->record(TunnelEvent::Kind::stopped, "Tunnel stopped (" + reason + ")");

    if (stopping) {
        const Instant begin = environment.now();
        // A false result means the engine did not finish within the limit; this is logged as an
        // error and the session still counts as stopped.
        const bool inTime = co_await stopping->stop(2.0);
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(environment.now() - begin).count();
        if (inTime) {
            providerlog::session().info("engine stopped in %{public}lld ms", ms);
        } else {
            providerlog::session().error(
                "engine still busy after %{public}lld ms; stop continues in the background", ms);
        }
    }
}

}  // namespace tulvo
