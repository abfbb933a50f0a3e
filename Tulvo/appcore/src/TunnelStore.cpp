// The store puts its parts together and hands each call to the part that answers it:
//   TunnelList       the tunnels with their live data, lookup and grouping
//   TunnelMessages   error texts, last errors and announcements
//   PolicyWatch      the managed policy as last read, and what a change sets off
//   LivePolling      the poll loop, status answers and the visible-surface count
//   TunnelLoader     the first load and the reloads
//   TunnelActions    connect, disconnect, toggle, reconnect, restart, the backend's state reports
//   TunnelEditing    save, delete, duplicate and names
//   ControlRequests  the control socket's requests, through their table
#include "Tulvo/appcore/TunnelStore.hpp"

#include <QPointer>

#include "ControlRequests.hpp"
#include "LivePolling.hpp"
#include "PolicyWatch.hpp"
#include "StoreSupport.hpp"
#include "TunnelActions.hpp"
#include "TunnelEditing.hpp"
#include "TunnelList.hpp"
#include "TunnelLoader.hpp"
#include "TunnelMessages.hpp"

namespace tulvo::appcore {

// The order of construction matters: the parts take references to those made before them, so the
// list comes first and the control requests last. The policy watch is the exception, as its hook
// uses loader_, which is made after it. That works because the hook reads loader_ when called, so
// it must not run before the loader exists.
TunnelStore::TunnelStore(std::shared_ptr<backend::TunnelBackend> backend,
                         std::shared_ptr<ManagedPreferenceSource> policySource, Environment environment)
    : backend_(std::move(backend)), environment_(std::move(environment)) {
    // Filled in before the parts are made, because polling and actions are handed the clock. A
    // missing announcer may stay empty, as TunnelMessages finds the shared one itself.
    if (!environment_.clock) environment_.clock = systemClock();
    // The parts report through callbacks that the store turns into its signals. Capturing `this`
    // is enough here, since the store owns the parts.
    list_ = std::make_unique<TunnelList>([this] { Q_EMIT tunnelsChanged(); });
    messages_ = std::make_unique<TunnelMessages>(*list_, environment_.announcer);
    policy_ = std::make_unique<PolicyWatch>(
        *this, std::move(policySource), *list_,
        PolicyWatch::Hooks{[this] { Q_EMIT policyChanged(); }, [this] { return loader_->reloadIfLoaded(); },
                           [this] {
                               // Looked up at the time of the call, so the handler may be set or
                               // replaced after the store was made.
                               if (onPolicyChanged) onPolicyChanged();
                           }});
    polling_ =
        std::make_unique<LivePolling>(*this, *backend_, *list_, *policy_, *messages_, environment_.clock);
    loader_ = std::make_unique<TunnelLoader>(
        *this, *backend_, *list_, *policy_, *polling_,
        TunnelLoader::Hooks{[this] { Q_EMIT hasLoadedChanged(); }, [this] { Q_EMIT loadErrorChanged(); }});
    actions_ = std::make_unique<TunnelActions>(*this, *backend_, *list_, *policy_, *messages_, *polling_,
                                               environment_.clock);
    editing_ =
        std::make_unique<TunnelEditing>(*this, *backend_, *list_, *policy_, *loader_, *actions_, *messages_);
    control_ =
        std::make_unique<ControlRequests>(*this, *list_, *policy_, *loader_, *polling_, *actions_, *editing_);

    // The backend is shared and may outlive the store, so its callbacks hold a weak pointer
    // instead of `this`.
    QPointer<TunnelStore> self(this);
    backend_->onStateChange = [self](const UUID& id, State state) {
        if (self) self->stateChanged(id, state);
    };
    backend_->onConfigurationsChanged = [self] {
        if (!self) return;
        // The reload does not run inside the backend's callback but is passed to later(). The
        // store may be gone by the time it runs, hence the second check. The task is not awaited;
        // a failed fetch shows up in loadError().
        later(*self, [self] {
            if (self) self->reload();
        });
    };
}

// Polling stops while the parts it uses still exist. The callbacks are cleared by hand because a
// QPointer turns null only in QObject's destructor, after the store's own members are gone; until
// then a callback would pass the check and reach a destroyed part.
TunnelStore::~TunnelStore() {
    polling_->stop();
    backend_->onStateChange = nullptr;
    backend_->onConfigurationsChanged = nullptr;
}

// ---- state ----

const std::vector<backend::Tunnel>& TunnelStore::tunnels() const noexcept {
    // The reference shows the live list, whose elements are replaced by a reload. Code that waits
    // in between should copy what it needs.
    return list_->tunnels();
}
bool TunnelStore::hasLoaded() const noexcept {
    // Also true after a first load that failed; loadError() tells the two cases apart.
    return loader_->hasLoaded();
}
const ManagedPolicy& TunnelStore::policy() const noexcept {
    return policy_->policy();
}
const std::optional<std::string>& TunnelStore::loadError() const noexcept {
    return loader_->loadError();
}
const ManagedPreferenceSource& TunnelStore::policySource() const noexcept {
    return policy_->source();
}

// ---- loading, lookup, grouping ----

QCoro::Task<void> TunnelStore::ensureLoaded() {
    // Completes at once when a load has finished before, even a failed one; a new attempt needs
    // reload().
    return loader_->ensureLoaded();
}
QCoro::Task<void> TunnelStore::reload() {
    // A failed fetch is not thrown to the caller but kept in loadError(). The task may also end
    // without changing anything, when a reload asked for later was applied first.
    return loader_->reload();
}
std::optional<backend::Tunnel> TunnelStore::tunnel(const std::optional<UUID>& id) const {
    // Gives a copy, so editing the result does not change the list. No ID gives no tunnel.
    return list_->tunnel(id);
}
std::optional<backend::Tunnel> TunnelStore::tunnel(std::string_view named) const {
    return list_->tunnel(named);
}
std::shared_ptr<backend::TunnelLive> TunnelStore::live(const UUID& id) {
    // The caller shares ownership, so the object stays usable after the tunnel has left the list.
    return list_->live(id);
}
void TunnelStore::resetLive(const UUID& id) {
    list_->resetLive(id);
}
std::vector<TunnelGroup> TunnelStore::groupedTunnels() const {
    return list_->groupedTunnels();
}
backend::DisplayHealth TunnelStore::overallHealth() const {
    return list_->overallHealth();
}
void TunnelStore::stateChanged(const UUID& id, State state) {
    // The backend's callback ends here, on the thread the backend calls it from and without a
    // detour through later().
    actions_->stateChanged(id, state);
}

// ---- managed policy ----

QCoro::Task<void> TunnelStore::refreshPolicy() {
    return policy_->refresh();
}
bool TunnelStore::allowsUpdatesNow() {
    return policy_->allowsUpdatesNow();
}

// ---- live status ----

void TunnelStore::updatePolling() {
    polling_->update();
}
bool TunnelStore::hasPollTask() const noexcept {
    return polling_->isPolling();
}
QCoro::Task<void> TunnelStore::refreshRunning() {
    return polling_->refreshRunning();
}
QCoro::Task<void> TunnelStore::refresh(UUID id, bool includeEvents) {
    return polling_->refresh(id, includeEvents);
}
QCoro::Task<void> TunnelStore::refreshDetails(UUID id) {
    return polling_->refreshDetails(id);
}
void TunnelStore::apply(const TunnelRuntimeStatus& status, const UUID& id) {
    polling_->apply(status, id);
}
int TunnelStore::visibleSurfaces() const noexcept {
    return polling_->visibleSurfaces();
}
void TunnelStore::surfaceBecameVisible() {
    polling_->surfaceBecameVisible();
}
void TunnelStore::surfaceBecameHidden() {
    polling_->surfaceBecameHidden();
}
void TunnelStore::setVisibleSurfaces(int count) {
    polling_->setVisibleSurfaces(count);
}

// ---- tunnel actions ----

QCoro::Task<std::optional<backend::Tunnel>> TunnelStore::actionableTunnel(UUID id) {
    return actions_->actionableTunnel(id);
}
QCoro::Task<void> TunnelStore::connect(UUID id, bool wait) {
    // An exception from the action passes through the co_await to whoever awaits this task.
    auto connecting = actions_->connect(id, wait);
    co_await connecting;
}
QCoro::Task<void> TunnelStore::disconnect(UUID id) {
    auto disconnecting = actions_->disconnect(id);
    co_await disconnecting;
}
QCoro::Task<void> TunnelStore::toggle(UUID id, bool wait) {
    return actions_->toggle(id, wait);
}
QCoro::Task<void> TunnelStore::toggle(const backend::Tunnel& tunnel, bool wait) {
    // Just the ID is passed on, so a caller may hold an outdated copy of the tunnel: its state
    // plays no part in what toggle does.
    return actions_->toggle(tunnel.id, wait);
}
QCoro::Task<void> TunnelStore::reconnect(UUID id, bool wait) {
    auto reconnecting = actions_->reconnect(id, wait);
    co_await reconnecting;
}
QCoro::Task<void> TunnelStore::reconnect(const backend::Tunnel& tunnel, bool wait) {
    // Goes through the overload by ID, so both ways of asking behave alike. `tunnel` is read
    // before the task starts and is not needed afterwards.
    return reconnect(tunnel.id, wait);
}
QCoro::Task<void> TunnelStore::reconnectInterrupted(std::vector<UUID> ids) {
    return actions_->reconnectInterrupted(std::move(ids));
}
QCoro::Task<void> TunnelStore::restart(UUID id, bool wait) {
    return actions_->restart(id, wait);
}
QCoro::Task<void> TunnelStore::recordStartFailure(UUID id) {
    return actions_->recordStartFailure(id);
}

// ---- editing ----

QCoro::Task<UUID> TunnelStore::save(std::optional<UUID> id, std::string name, std::string wgQuick,
                                    std::optional<TunnelPreferences> preferences, bool wait) {
    // The texts and preferences are the store's own copies and are moved on, so the caller may
    // change or drop its originals while the task runs.
    return editing_->save(id, std::move(name), std::move(wgQuick), std::move(preferences), wait);
}
QCoro::Task<void> TunnelStore::deleteTunnel(UUID id) {
    return editing_->deleteTunnel(id);
}
QCoro::Task<void> TunnelStore::deleteTunnel(const backend::Tunnel& tunnel) {
    // As with the actions, the ID alone decides what is deleted; the name and the state in the
    // caller's copy are ignored.
    return editing_->deleteTunnel(tunnel.id);
}
QCoro::Task<UUID> TunnelStore::duplicate(UUID id) {
    return editing_->duplicate(id);
}
QCoro::Task<UUID> TunnelStore::duplicate(const backend::Tunnel& tunnel) {
    return editing_->duplicate(tunnel.id);
}
std::string TunnelStore::uniqueName(std::string_view name, const std::optional<UUID>& excluding) const {
    return editing_->uniqueName(name, excluding);
}
std::optional<std::string> TunnelStore::nameTakenMessage(std::string_view name,
                                                         const std::optional<UUID>& excluding) const {
    return editing_->nameTakenMessage(name, excluding);
}

// ---- error texts and announcements ----

std::string TunnelStore::userFacingMessage(const std::exception_ptr& error, const std::string& fallback) {
    // Needs nothing from the store's parts: the text follows from the error and the fallback
    // alone.
    return TunnelMessages::userFacingMessage(error, fallback);
}
std::string TunnelStore::parseFailureMessage(const std::exception_ptr& error) {
    return TunnelMessages::parseFailureMessage(error);
}
void TunnelStore::setLastError(std::optional<std::string> message, const UUID& id) {
    // A new message emits tunnelsChanged before it is announced, so listeners must be ready for
    // the list to change during this call. Without a message the error is cleared silently.
    messages_->setLastError(std::move(message), id);
}
void TunnelStore::announce(const std::string& message, std::vector<std::string> alsoHosts) const {
    messages_->announce(message, std::move(alsoHosts));
}
AnnouncedNames TunnelStore::announcedNames(std::vector<std::string> alsoHosts) const {
    return messages_->announcedNames(std::move(alsoHosts));
}

// ---- control requests ----

QCoro::Task<ControlResponse> TunnelStore::handle(ControlRequest request) {
    return control_->handle(std::move(request));
}

void TunnelStore::handle(ControlRequest request, std::function<void(ControlResponse)> reply) {
    // Called on a control thread: the work moves to the store's thread (and is dropped, unanswered,
    // when the store has gone by then).
    QMetaObject::invokeMethod(
        this,
        [this, request = std::move(request), reply = std::move(reply)]() mutable {
            // The request and the reply are parameters, not captures: the queued function is
            // destroyed after it has run, while the coroutine may still be waiting. They are
            // moved, which is why the outer lambda is mutable.
            [](QPointer<TunnelStore> store, ControlRequest r,
               std::function<void(ControlResponse)> done) -> QCoro::Task<void> {
                // `store` needs no check here, because Qt drops the queued call when the store has
                // been destroyed, and the coroutine starts within that call.
                auto answering = store->handle(std::move(r));
                ControlResponse response = co_await answering;
                // The store is not touched after the wait, just the response and the callback,
                // which the coroutine owns. `done` is called from this coroutine and not on the
                // control thread that made the request.
                done(std::move(response));
            }(this, std::move(request), std::move(reply));
        },
        Qt::QueuedConnection);
}

std::vector<TunnelSummary> TunnelStore::summaries() {
    return control_->summaries();
}
TunnelSummary TunnelStore::summary(const backend::Tunnel& tunnel) {
    return control_->summary(tunnel);
}

}  // namespace tulvo::appcore
