/*
 * Carries out connect, disconnect, toggle, reconnect and restart as coroutines and applies the
 * backend's state reports to the list. Connect, disconnect and reconnect refresh the policy, clear
 * the tunnel's last error, ask the backend, and turn a thrown failure into a new last error plus
 * an ActionOutcome; the other actions are built from them. The owner is watched through a QPointer
 * and checked after a co_await before members are used again, because the store can be destroyed
 * while a coroutine is suspended. In the other direction, stateChanged stores each new state and
 * passes a start that ended in disconnected on to recordStartFailure.
 */
#include "TunnelActions.hpp"

#include <QCoreApplication>
#include <QPointer>

#include "StoreSupport.hpp"
#include "Text.hpp"
#include "Tulvo/backend/Errors.hpp"

namespace tulvo::appcore {

using namespace std::chrono_literals;
using State = TunnelSummary::State;

namespace {

// The waits for a tunnel to go down: a check every 100 ms, at most 50.
constexpr auto checkInterval = 100ms;
// With the interval above this bounds one wait at about 5 seconds (50 × 100 ms).
constexpr int maximumChecks = 50;

std::string offText() {
    //: Status of a tunnel that is not connected, shown under its name, and the accessibility label of
    //: its status icon.
    return backend::utf8(QCoreApplication::translate("Tulvo", "Off"));
}

std::string connectFallback() {
    return backend::utf8(QCoreApplication::translate("Tulvo", "Couldn’t connect. Try again."));
}

std::string reconnectFallback() {
    return backend::utf8(
        QCoreApplication::translate("Tulvo", "Couldn’t reconnect. Disconnect and connect again."));
}

}  // namespace

// All but the clock are kept as references and must outlive this object. The clock is shared so
// that a wait can hold it by itself while it sleeps.
TunnelActions::TunnelActions(QObject& owner, backend::TunnelBackend& backend, TunnelList& list,
                             PolicyWatch& policy, TunnelMessages& messages, LivePolling& polling,
                             std::shared_ptr<Clock> clock)
    : owner_(owner),
      backend_(backend),
      list_(list),
      policy_(policy),
      messages_(messages),
      polling_(polling),
      clock_(std::move(clock)) {}

// Gives a copy of the tunnel if it may be acted on now, otherwise nullopt. Under a managed policy
// only profile-installed tunnels pass; without one every listed tunnel does.
QCoro::Task<std::optional<backend::Tunnel>> TunnelActions::actionableTunnel(UUID id) {
    QPointer<QObject> self(&owner_);
    auto refreshing = policy_.refresh();
    co_await refreshing;
    if (!self) co_return std::nullopt;
    if (policy_.refusesToggle()) co_return std::nullopt;
    auto t = list_.tunnel(id);
    if (!t) co_return std::nullopt;
    if (!policy_.policy().isManaged || t->isProfileInstalled) co_return t;
    co_return std::nullopt;
}

ActionOutcome TunnelActions::failedOn(const UUID& id) {
    // A failure recorded nowhere, because the tunnel went meanwhile, did nothing visible.
    return list_.find(id) ? ActionOutcome::failed : ActionOutcome::notDone;
}

// Passes actionableTunnel twice, before and after the extension is readied. `wait` only affects
// the readying.
QCoro::Task<ActionOutcome> TunnelActions::connect(UUID id, bool wait) {
    QPointer<QObject> self(&owner_);
    auto gating = actionableTunnel(id);
    const std::optional<backend::Tunnel> t = co_await gating;
    if (!self || !t) co_return ActionOutcome::notDone;
    // Nothing can be started without a parsed configuration. Where the policy restricts the tunnel
    // the user cannot edit it, so the text must not suggest that.
    if (!t->config) {
        if (policy_.restricts(*t)) {
            messages_.setLastError(TunnelMessages::invalidManagedText(), id);
        } else {
            messages_.setLastError(backend::utf8(QCoreApplication::translate(
                                       "Tulvo", "The configuration is invalid. Edit the tunnel to fix it.")),
                                   id);
        }
        co_return ActionOutcome::failed;
    }
    messages_.setLastError(std::nullopt, id);
    // The reason of an earlier failed start would otherwise stay on the tunnel during the new
    // attempt.
    if (backend::Tunnel* current = list_.find(id); current && current->startFailure) {
        current->startFailure = std::nullopt;
        list_.changed();
    }
    // Failures of readying and of starting are both kept here, so that one block at the end sorts
    // them.
    std::exception_ptr failure;
    try {
        auto readying = backend_.ensureExtensionReady(wait);
        co_await readying;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return ActionOutcome::notDone;
    if (!failure) {
        // Readying suspends, and meanwhile the policy can change or the tunnel be removed; such a
        // tunnel must not be started.
        auto gatingAgain = actionableTunnel(id);
        const std::optional<backend::Tunnel> still = co_await gatingAgain;
        if (!self || !still) co_return ActionOutcome::notDone;
        try {
            auto starting = backend_.start(id);
            co_await starting;
            // Done means the start request returned without throwing. Whether the tunnel comes up
            // is reported through stateChanged.
            co_return ActionOutcome::done;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return ActionOutcome::notDone;
    }
    // `failure` is set on every path that gets here, as rethrow_exception requires. Rethrowing
    // sorts it by type: a cancellation records no error, anything else falls through to the
    // message below.
    try {
        std::rethrow_exception(failure);
    } catch (const backend::CancellationError&) {
        co_return ActionOutcome::cancelled;
    } catch (...) {
    }
    messages_.setLastError(TunnelMessages::userFacingMessage(failure, connectFallback()), id);
    co_return failedOn(id);
}

// Does not use actionableTunnel, so a managed policy blocks it only through refusesToggle, not
// because the tunnel lacks a profile.
QCoro::Task<ActionOutcome> TunnelActions::disconnect(UUID id) {
    QPointer<QObject> self(&owner_);
    auto refreshing = policy_.refresh();
    co_await refreshing;
    if (!self || policy_.refusesToggle()) co_return ActionOutcome::notDone;
    messages_.setLastError(std::nullopt, id);
    std::exception_ptr failure;
    try {
        auto stopping = backend_.stop(id);
        co_await stopping;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return ActionOutcome::notDone;
    if (!failure) co_return ActionOutcome::done;
    messages_.setLastError(
        TunnelMessages::userFacingMessage(
            failure, backend::utf8(QCoreApplication::translate("Tulvo", "Couldn’t disconnect. Try again."))),
        id);
    co_return failedOn(id);
}

// A tunnel still connecting is disconnected, so toggling again calls the attempt off. One already
// disconnecting is left alone.
QCoro::Task<void> TunnelActions::toggle(UUID id, bool wait) {
    const auto t = list_.tunnel(id);
    if (!t) co_return;
    switch (t->state) {
        case State::disconnecting:
            co_return;
        case State::connecting:
        case State::connected:
        case State::reasserting: {
            auto disconnecting = disconnect(id);
            co_await disconnecting;
            co_return;
        }
        case State::disconnected:
        case State::invalid: {
            auto connecting = connect(id, wait);
            co_await connecting;
            co_return;
        }
    }
}

// Asks a running tunnel's provider to reconnect instead of stopping and starting it. A tunnel that
// is not running goes through connect, the only path that uses `wait`.
QCoro::Task<ActionOutcome> TunnelActions::reconnect(UUID id, bool wait) {
    QPointer<QObject> self(&owner_);
    auto refreshing = policy_.refresh();
    co_await refreshing;
    if (!self || policy_.refusesToggle()) co_return ActionOutcome::notDone;
    const auto t = list_.tunnel(id);
    if (!t) co_return ActionOutcome::notDone;
    if (!isRunning(t->state)) {
        auto connecting = connect(id, wait);
        const ActionOutcome outcome = co_await connecting;
        co_return outcome;
    }
    messages_.setLastError(std::nullopt, id);
    std::optional<ProviderResponse> reply;
    std::exception_ptr failure;
    try {
        auto sending = backend_.send(ProviderRequest::reconnect(), id);
        reply = co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return ActionOutcome::notDone;
    if (failure) {
        messages_.setLastError(TunnelMessages::userFacingMessage(failure, reconnectFallback()), id);
        co_return failedOn(id);
    }
    // A send that did not throw can still bring back a refusal as a Failure reply.
    const auto* refused = reply->as<ProviderResponse::Failure>();
    if (!refused) co_return ActionOutcome::done;
    const std::string message = refused->message;
    auto refreshingAgain = policy_.refresh();
    co_await refreshingAgain;
    if (!self) co_return ActionOutcome::notDone;
    // If the tunnel left the list during the refresh, the copy taken earlier supplies the profile
    // flag. The provider's own words are shown only when the policy is unmanaged and the tunnel
    // has no profile; otherwise the general text is used.
    const auto current = list_.tunnel(id);
    const bool profile = current ? current->isProfileInstalled : t->isProfileInstalled;
    messages_.setLastError(!policy_.policy().isManaged && !profile ? message : reconnectFallback(), id);
    co_return failedOn(id);
}

// Looks before it sleeps, so a tunnel already down returns at once. A tunnel missing from the list
// is polled until the checks run out.
QCoro::Task<bool> TunnelActions::waitUntilDisconnected(UUID id) {
    QPointer<QObject> self(&owner_);
    const std::shared_ptr<Clock> clock = clock_;
    for (int check = 0; check < maximumChecks; ++check) {
        const auto t = list_.tunnel(id);
        if (t && t->state == State::disconnected) co_return true;
        try {
            auto pause = clock->sleep(checkInterval, 0ms, CancelToken());
            co_await pause;
        } catch (...) {
        }
        if (!self) co_return false;
    }
    co_return false;
}

// Handles the tunnels one after another, so three that never go down take about 15 seconds. Those
// are skipped, and a failed connect does not stop the rest. The ids are taken by value because the
// loop spans suspensions.
QCoro::Task<void> TunnelActions::reconnectInterrupted(std::vector<UUID> ids) {
    QPointer<QObject> self(&owner_);
    for (const UUID& id : ids) {
        auto waiting = waitUntilDisconnected(id);
        co_await waiting;
        if (!self) co_return;
        const auto t = list_.tunnel(id);
        if (t && t->state == State::disconnected) {
            auto connecting = connect(id, false);
            co_await connecting;
            if (!self) co_return;
        }
    }
}

// The outcomes of the disconnect and of the wait are not consulted; connect applies its own
// checks.
QCoro::Task<void> TunnelActions::restart(UUID id, bool wait) {
    QPointer<QObject> self(&owner_);
    auto disconnecting = disconnect(id);
    co_await disconnecting;
    if (!self) co_return;
    auto waiting = waitUntilDisconnected(id);
    co_await waiting;
    if (!self) co_return;
    auto connecting = connect(id, wait);
    co_await connecting;
}

QCoro::Task<void> TunnelActions::recordStartFailure(UUID id) {
    QPointer<QObject> self(&owner_);
    auto fetching = backend_.startFailure(id);
    const std::optional<std::string> reason = co_await fetching;
    if (!self) co_return;
    backend::Tunnel* t = list_.find(id);
    // A new attempt may have begun while the reason was fetched; the old reason must not be put on
    // it.
    if (!t || t->state != State::disconnected) co_return;
    const bool hadError = t->lastError.has_value();
    if (t->startFailure != reason) {
        t->startFailure = reason;
        list_.changed();
    }
    if (reason && !hadError) {
        // Looked up again because changed() has run since `t` was found.
        if (backend::Tunnel* current = list_.find(id))
            messages_.announce(nameAndMessage(current->name, connectFallback()));
    }
}

void TunnelActions::stateChanged(const UUID& id, State state) {
    backend::Tunnel* t = list_.find(id);
    if (!t) return;
    const State old = t->state;
    if (old == state) return;
    // Handed to later() because recordStartFailure accepts only a stored state of disconnected,
    // and the reset below would wipe a reason set now. It also makes the announcement, so “Off” is
    // not spoken here.
    if (old == State::connecting && state == State::disconnected) {
        QPointer<QObject> self(&owner_);
        later(owner_, [self, this, id] {
            if (self) recordStartFailure(id);
        });
    } else if (state == State::disconnected) {
        messages_.announce(nameAndMessage(t->name, offText()));
    } else if (state == State::invalid) {
        messages_.announce(nameAndMessage(
            t->name, backend::utf8(QCoreApplication::translate("Tulvo", "Configuration unavailable"))));
    }
    t->state = state;
    // Runtime health, start failure and live data belong to one run. Going from a state that is
    // not running straight to a running one also begins a run, even if connecting was never
    // reported; other changes keep the data.
    const bool newRun = state == State::connecting || state == State::disconnected ||
                        state == State::invalid || (isRunning(state) && !isRunning(old));
    if (newRun) {
        t->runtimeHealth = std::nullopt;
        t->startFailure = std::nullopt;
    }
    list_.changed();
    if (newRun) list_.resetLive(id);
    // Comes last, when the new state and the reset are already in the list.
    polling_.update();
}

}  // namespace tulvo::appcore
