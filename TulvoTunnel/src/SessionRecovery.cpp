// The recovery loop: rebinds for stalled peers and re-resolution of endpoint names.
#include <algorithm>
#include <set>

#include "TulvoTunnel/ProviderLog.hpp"
#include "TulvoTunnel/TunnelSession.hpp"

namespace tulvo {

void TunnelSession::resetBackoff() {
    backoff.reset();
    nextRetry.reset();
}

// Called by tick after a good sample. It looks for peers that stay unanswered past the threshold
// and for host names without an address, and acts on them at growing intervals.
asio::awaitable<void> TunnelSession::recoveryStep() {
    const auto conditions = peerConditions();
    // These pointers refer into conditions, which must stay alive and unchanged until the function
    // ends.
    std::vector<const Condition*> stalled;
    for (const auto& c : conditions) {
        if (c.condition == PeerCondition::unanswered && c.quietFor >= stalledThreshold) stalled.push_back(&c);
    }
    std::vector<Endpoint> unresolved;
    for (const auto& e : hostNameEndpoints()) {
        if (!resolved.count(e.description())) unresolved.push_back(e);
    }
    // Nothing is wrong any more, so the next problem starts from the shortest delay.
    if (stalled.empty() && unresolved.empty()) {
        resetBackoff();
        co_return;
    }
    // Returning before backoff.next() keeps time spent without a network from lengthening the
    // delay.
    if (!pathSatisfied) co_return;
    const Instant now = environment.now();
    // The tick comes more often than most retries are due. With a jitter factor of 1 the gaps grow
    // as 5, 10, 20 s up to 120 s, and the step runs on the first tick at or after nextRetry.
    if (nextRetry && now < *nextRetry) co_return;
    const auto delay = backoff.next();
    nextRetry = now + delay;

    providerlog::recovery().info(
        "recovery step: %{public}ld stalled peer(s), %{public}ld unresolved name(s), transport up "
        "%{bool,public}d; "
        "next in %{public}lld s",
        static_cast<long>(stalled.size()), static_cast<long>(unresolved.size()), lastStats.transportUp,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));

    const bool anyConnected = std::any_of(conditions.begin(), conditions.end(), [](const Condition& c) {
        return c.condition == PeerCondition::connected;
    });
    std::vector<Endpoint> names = unresolved;
    for (const Condition* c : stalled) {
        if (c->peer.endpoint && !c->peer.endpoint->isIPLiteral()) names.push_back(*c->peer.endpoint);
    }
    // Known addresses are handed to the resolver only when no peer is stalled. A stalled peer may
    // have an outdated address, so its lookup starts without them.
    const bool keepCurrent = stalled.empty();
    // One connected peer shows that the sockets work, so the stalled ones get a new lookup but no
    // rebind.
    if (!stalled.empty() && !anyConnected && !transportDown()) co_await rebind("no handshake");
    co_await reresolve(std::move(names), "recovery", keepCurrent);
}

// Runs one lookup at a time. A call made during another only sets resolveAgain and returns; the
// running call then repeats with all current host names, but with its own reason and keepCurrent.
asio::awaitable<void> TunnelSession::reresolve(std::vector<Endpoint> endpoints, std::string reason,
                                               bool keepCurrent) {
    if (endpoints.empty() || phase != Phase::running) co_return;
    if (resolveInFlight) {
        resolveAgain = true;
        co_return;
    }
    resolveInFlight = true;
    std::vector<Endpoint> list;
    std::set<std::string> seen;
    for (auto& e : endpoints) {
        // A name can occur twice, for instance when two peers share an endpoint or a stalled
        // peer's name is also unresolved. It is looked up once.
        if (seen.insert(e.description()).second) list.push_back(std::move(e));
    }
    for (;;) {
        // Cleared before the lookup, so a request that arrives during the awaits below is noticed
        // afterwards.
        resolveAgain = false;
        Resolutions earlier = keepCurrent ? resolved : Resolutions{};
        Resolutions answers = co_await environment.resolve(list, 10.0, std::move(earlier), physicalInterface);
        if (phase != Phase::running) {
            resolveInFlight = false;
            co_return;
        }
        co_await applyResolutions(std::move(answers), list, reason);
        if (phase == Phase::running && resolveAgain) {
            list.clear();
            seen.clear();
            for (auto& e : hostNameEndpoints()) {
                if (seen.insert(e.description()).second) list.push_back(std::move(e));
            }
            continue;
        }
        resolveInFlight = false;
        co_return;
    }
}

// Applies the answers one name at a time, so an address the engine rejects does not undo the
// others. A name without an answer keeps the address it had.
asio::awaitable<void> TunnelSession::applyResolutions(Resolutions answers, std::vector<Endpoint> endpoints,
                                                      std::string reason) {
    for (const auto& endpoint : endpoints) {
        if (phase != Phase::running || !engine) co_return;
        const std::string name = endpoint.description();
        auto answer = answers.find(name);
        if (answer == answers.end()) {
            providerlog::recovery().error("could not resolve %{private}s (%{public}s)", name, reason);
            continue;
        }
        std::optional<std::string> old;
        if (auto current = resolved.find(name); current != resolved.end()) {
            if (current->second == answer->second) continue;
            old = current->second;
        }
        // reconfigureEngine reads resolved, so the new address must be stored before the call. On
        // failure the old entry is put back, or removed if there was none, so the map matches what
        // the engine last accepted and a later lookup tries again.
        resolved[name] = answer->second;
        auto failure = co_await reconfigureEngine(engine);
        if (phase != Phase::running) co_return;
        if (failure) {
            if (old) {
                resolved[name] = *old;
            } else {
                resolved.erase(name);
            }
            events->record(TunnelEvent::Kind::error,
                           "Could not apply the new address for " + name + ": " + *failure);
        } else {
            settleUntil = environment.now() + std::chrono::seconds(15);
            std::string message = name + " now resolves to " + answer->second;
            if (old) message += " (was " + *old + ")";
            events->record(TunnelEvent::Kind::endpointChanged, message);
        }
    }
}

}  // namespace tulvo
