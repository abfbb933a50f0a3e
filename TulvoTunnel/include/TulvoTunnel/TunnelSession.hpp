/*
 * Declares the actor behind one tunnel, from preparation to stop. The awaitable entry points pass
 * through onActor, which spawns the work on strand_; the do... methods, the recovery steps and the
 * path handlers then share the fields below without a mutex. Exclusion lasts only between waits:
 * after a co_await, other work may have changed a field, so a value read earlier has to be checked
 * again. Sessions must be owned by a shared_ptr, because onActor captures one to keep the object
 * alive while its work runs.
 */
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "TulvoTunnel/Backoff.hpp"
#include "TulvoTunnel/Engine.hpp"
#include "TulvoTunnel/EventLog.hpp"
#include "TulvoTunnel/Kit.hpp"
#include "TulvoTunnel/NetworkSettings.hpp"
#include "TulvoTunnel/PathSnapshot.hpp"
#include "TulvoTunnel/PeerHealth.hpp"
#include "TulvoTunnel/SessionEnvironment.hpp"
#include "TulvoTunnel/Time.hpp"

namespace tulvo {

// One started tunnel: an actor whose methods all run on its own strand, in order, and may
// interleave only where they wait.
class TunnelSession : public std::enable_shared_from_this<TunnelSession> {
  public:
    enum class Phase { idle, preparing, running, stopped };

    // One peer's configuration together with its judged condition. peerConditions() builds the
    // list and inGracePeriod() takes it as an argument, so a caller can make several decisions
    // from one evaluation.
    struct Condition {
        PeerConfig peer;
        PeerCondition condition;
        Duration quietFor;
    };

    // Returns a shared_ptr because onActor() calls shared_from_this(), which throws
    // std::bad_weak_ptr for a session that no shared_ptr owns, such as one built on the stack with
    // the public constructor.
    static std::shared_ptr<TunnelSession> create(asio::any_io_executor executor,
                                                 std::shared_ptr<EventLog> events,
                                                 SessionEnvironment environment);

    // Actor entry points: each hops onto the session's strand.
    asio::awaitable<NetworkPlan> prepare(std::string wgQuick, std::string name,
                                         std::shared_ptr<ProviderHooks> hooks);
    // Coroutine parameters are taken by value so that they live in the coroutine frame; a
    // reference to a caller's temporary could dangle by the time the body runs or resumes.
    asio::awaitable<void> startEngine(std::int32_t tunFD, std::string interfaceName);
    asio::awaitable<void> reportStarted();
    asio::awaitable<void> stop(std::string reason);
    asio::awaitable<void> sleep();
    asio::awaitable<void> wake();
    asio::awaitable<ProviderResponse> reconnect();
    asio::awaitable<bool> refreshStats();
    asio::awaitable<TunnelRuntimeStatus> runtimeStatus();
    // The status request: none unless preparing or running; otherwise statistics are
    // refreshed and the status taken.
    asio::awaitable<std::optional<TunnelRuntimeStatus>> statusAnswer();
    asio::awaitable<Phase> currentPhase();

    // Runs `f(session)` (returning an awaitable) on the strand and yields its value.
    template <typename F>
    auto onActor(F f) -> asio::awaitable<typename std::invoke_result_t<F, TunnelSession&>::value_type> {
        using R = typename std::invoke_result_t<F, TunnelSession&>::value_type;
        // The captured pointer keeps the session alive until the work ends, even if the caller's
        // own reference goes away during a wait.
        auto self = shared_from_this();
        // The work is a named local: a capturing lambda written inside a co_await expression
        // would be destroyed twice by this compiler.
        if constexpr (std::is_void_v<R>) {
            // This lambda is no coroutine itself: it hands back f's awaitable. Since co_spawn
            // holds the closure until that awaitable completes, f and its captures outlive every
            // suspension inside it. It is mutable so that f may have a non-const call operator.
            auto work = [self, f = std::move(f)]() mutable { return f(*self); };
            // The caller suspends here and resumes on its own executor, not on the strand. An
            // exception thrown by f is rethrown at this point.
            co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
        } else {
            // co_spawn needs a default-constructible result.
            auto work = [self, f = std::move(f)]() mutable -> asio::awaitable<std::optional<R>> {
                co_return co_await f(*self);
            };
            // The optional always holds a value once this returns, because work either returns f's
            // value or throws, and a throw leaves onActor before the dereference below.
            auto result = co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
            co_return std::move(*result);
        }
    }
    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }

    // ---- Everything below runs on the strand only. ----

    // Part of sleep/wake/reconnect/statistics.
    asio::awaitable<void> doSleep();
    // Code already on the strand can await the do... forms directly and so avoid another spawn,
    // whose wait could let other strand work in between.
    asio::awaitable<void> doWake();
    // Not a coroutine: it cannot wait for the engine or the network, and no other strand work can
    // interleave with it. The same holds for doRuntimeStatus(), whose answer therefore describes
    // one moment.
    ProviderResponse doReconnect();
    TunnelRuntimeStatus doRuntimeStatus() const;
    asio::awaitable<bool> doRefreshStats();
    asio::awaitable<void> rebind(std::string reason);
    asio::awaitable<std::optional<std::string>> reconfigureEngine(std::shared_ptr<Engine> engine);
    asio::awaitable<bool> applyBindInterface();
    void fail(const TunnelError& error);

    // Peer health.
    void processStats(const EngineStats& stats);
    std::vector<Condition> peerConditions() const;
    bool inGracePeriod(const std::vector<Condition>& conditions) const;
    bool transportDown() const;
    std::vector<Endpoint> hostNameEndpoints() const;
    bool allEndpointsUnresolved() const;
    void updateReasserting();

    // Recovery.
    asio::awaitable<void> recoveryStep();
    asio::awaitable<void> reresolve(std::vector<Endpoint> endpoints, std::string reason, bool keepCurrent);
    asio::awaitable<void> applyResolutions(Resolutions answers, std::vector<Endpoint> endpoints,
                                           std::string reason);
    void resetBackoff();

    // Network path.
    void startPathUpdates();
    void handlePath(const PathSnapshot& snapshot);
    void releaseFirstPathWaiter();
    void handlePathDirty();
    asio::awaitable<void> applyNetworkChange();

    // Fields (read by tests on the strand).
    SessionEnvironment environment;
    std::shared_ptr<EventLog> events;
    Phase phase = Phase::idle;
    std::shared_ptr<ProviderHooks> hooks;
    std::optional<TunnelConfig> config;
    std::uint16_t mtu = 1420;
    // In the form EndpointResolver::resolve() gives: endpoint description to numeric
    // "address:port" text. A name that got no usable answer has no entry.
    Resolutions resolved;
    std::shared_ptr<Engine> engine;
    std::optional<std::string> interfaceName;
    Date startedAt;
    Instant startedInstant;
    EngineStats lastStats;
    TunnelHealth health = TunnelHealth::waitingForNetwork;
    bool reasserting = false;
    bool startReported = false;
    bool cancelled = false;
    bool pathSatisfied = true;
    bool isAsleep = false;
    std::optional<std::string> pathSignature;
    std::string pathSummary;
    std::optional<std::string> physicalInterface;
    std::optional<std::uint32_t> bindInterfaceIndex;
    std::optional<std::uint32_t> appliedBindIndex;
    bool pathDirty = false;
    bool pathChangeUnreported = false;
    SessionTask tickTask;
    SessionTask pathTask;
    SessionTask debounceTask;
    std::shared_ptr<std::function<void()>> firstPathWaiter;
    // Raw key bytes may include zero, which std::string stores and compares like any other byte;
    // passing c_str() to a C string function would cut such a key short.
    std::map<std::string, PeerTrack> tracks;  // by public key bytes
    int statsFailures = 0;
    // The strand does not stop a second run from starting while a first one waits, so work in
    // progress has to be recorded in a field such as this one.
    bool statsInFlight = false;
    std::optional<Instant> settleUntil;
    Backoff backoff;
    std::optional<Instant> nextRetry;
    bool resolveInFlight = false;
    bool resolveAgain = false;
    SessionTask reconnecting;
    bool reconnectRunning = false;

    // Interface index lookup (if_nametoindex); replaceable in tests.
    std::function<std::uint32_t(const std::string&)> interfaceIndex;
    // The engine's version text, read for status answers.
    std::function<std::string()> engineVersionText;

    TunnelSession(asio::any_io_executor executor, std::shared_ptr<EventLog> events,
                  SessionEnvironment environment);

    // Serialises handlers even when the underlying executor runs on several threads. Work that
    // touches the fields must be spawned or posted here, not on the bare executor.
    asio::strand<asio::any_io_executor> strand_;

  private:
    asio::awaitable<NetworkPlan> doPrepare(std::string wgQuick, std::string name,
                                           std::shared_ptr<ProviderHooks> hooks);
    asio::awaitable<void> doStartEngine(std::int32_t tunFD, std::string interfaceName);
    void doReportStarted();
    asio::awaitable<void> doStop(std::string reason);
    std::map<std::string, EngineStats::Peer> statsPeersByKey() const;
    void startTick();
    asio::awaitable<void> reconnectTask();
    asio::awaitable<void> tick();
};

const char* phaseName(TunnelSession::Phase phase);

}  // namespace tulvo
