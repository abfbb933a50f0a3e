#include "Tulvo/appcore/TunnelStore.hpp"

#include <QPointer>
#include <algorithm>
#include <set>

#include "Gate.hpp"
#include "ParsedTunnels.hpp"
#include "Text.hpp"
#include "Tulvo/appcore/Diagnostics.hpp"
#include "Tulvo/appcore/ProblemTexts.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "Tulvo/backend/StringCompare.hpp"
#include "TulvoKit/ConfigChecks.hpp"
#include "TulvoKit/ImportCheck.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/Redactor.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WgQuickImport.hpp"
#include "platform/log/Logger.hpp"
#include "platform/netext/Types.hpp"

namespace tulvo {

using namespace std::chrono_literals;
using text::qs;
using text::utf8;
using State = TunnelSummary::State;

namespace {

const platform::Logger& storeLog() {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "store");
    return logger;
}

// The waits for a tunnel to go down: a check every 100 ms, at most 50.
constexpr auto checkInterval = 100ms;
constexpr int maximumChecks = 50;
// Polling: every second while something shows live data, else every 5 seconds.
constexpr auto visiblePollInterval = 1000ms;
constexpr auto visiblePollTolerance = 100ms;
constexpr auto hiddenPollInterval = 5000ms;
constexpr auto hiddenPollTolerance = 1500ms;
// Two readings closer than this make no rate sample.
constexpr auto leastSampleSpacing = 200ms;
constexpr std::size_t samplesKept = 900;

// The system's VPN configuration errors that have sentences of their own. tulvo-netd reports
// them with these codes.
constexpr std::int64_t configurationInvalidCode = 1;
constexpr std::int64_t configurationDisabledCode = 2;
constexpr std::int64_t configurationReadWriteFailedCode = 5;
static_assert(static_cast<std::int64_t>(netext::NetdErrorCode::configurationInvalid) ==
              configurationInvalidCode);
static_assert(static_cast<std::int64_t>(netext::NetdErrorCode::configurationDisabled) ==
              configurationDisabledCode);
static_assert(static_cast<std::int64_t>(netext::NetdErrorCode::permissionDenied) ==
              configurationReadWriteFailedCode);

bool isRunning(State state) {
    return state == State::connected || state == State::reasserting;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string offText() {
    //: Status of a tunnel that is not connected, shown under its name, and the accessibility label of
    //: its status icon.
    return utf8(QCoreApplication::translate("Tulvo", "Off"));
}

std::string invalidManagedText() {
    return utf8(QCoreApplication::translate(
        "Tulvo", "This tunnel’s configuration is invalid. Contact your administrator."));
}

std::string connectFallback() {
    return utf8(QCoreApplication::translate("Tulvo", "Couldn’t connect. Try again."));
}

std::string reconnectFallback() {
    return utf8(QCoreApplication::translate("Tulvo", "Couldn’t reconnect. Disconnect and connect again."));
}

// The live status of a tunnel the user may not look into: no peers, endpoints or listening port.
TunnelRuntimeStatus restricted(TunnelRuntimeStatus status) {
    status.stats = EngineStats{std::nullopt, true, false, {}};
    status.resolvedEndpoints.clear();
    return status;
}

// What a failure is, in the manner of a platform error.
struct ErrorFacts {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

}  // namespace

// The first load while it runs: everyone who asks waits for the same one.
class TunnelStore::Latch : public detail::Gate {};

// The running poll loop; cancelling cuts its sleep short and ends it.
struct TunnelStore::PollTask {
    CancelToken cancel;
};

TunnelStore::TunnelStore(std::shared_ptr<TunnelBackend> backend,
                         std::shared_ptr<ManagedPreferenceSource> policySource, Environment environment)
    : backend_(std::move(backend)),
      parsed_(std::make_unique<ParsedTunnels>()),
      policySource_(std::move(policySource)),
      environment_(std::move(environment)) {
    if (!environment_.clock) environment_.clock = systemClock();
    policy_ = policySource_->currentPolicy();
    QPointer<TunnelStore> self(this);
    backend_->onStateChange = [self](const UUID& id, State state) {
        if (self) self->stateChanged(id, state);
    };
    backend_->onConfigurationsChanged = [self] {
        if (!self) return;
        self->later([self] {
            if (self) self->reload();
        });
    };
}

TunnelStore::~TunnelStore() {
    if (pollTask_) pollTask_->cancel.cancel();
    backend_->onStateChange = nullptr;
    backend_->onConfigurationsChanged = nullptr;
}

void TunnelStore::later(std::function<void()> action) {
    QMetaObject::invokeMethod(this, std::move(action), Qt::QueuedConnection);
}

// ---- state ----

Tunnel* TunnelStore::find(const UUID& id) {
    auto it = std::find_if(tunnels_.begin(), tunnels_.end(), [&](const Tunnel& t) { return t.id == id; });
    return it == tunnels_.end() ? nullptr : &*it;
}

void TunnelStore::setTunnels(std::vector<Tunnel> tunnels) {
    if (tunnels == tunnels_) return;
    tunnels_ = std::move(tunnels);
    Q_EMIT tunnelsChanged();
}

void TunnelStore::setHasLoaded(bool value) {
    if (value == hasLoaded_) return;
    hasLoaded_ = value;
    Q_EMIT hasLoadedChanged();
}

void TunnelStore::setPolicy(const ManagedPolicy& policy) {
    if (policy == policy_) return;
    policy_ = policy;
    Q_EMIT policyChanged();
}

void TunnelStore::setLoadError(std::optional<std::string> message) {
    if (message == loadError_) return;
    loadError_ = std::move(message);
    Q_EMIT loadErrorChanged();
}

// ---- loading ----

QCoro::Task<void> TunnelStore::ensureLoaded() {
    if (hasLoaded_) co_return;
    if (!loadTask_) {
        loadTask_ = std::make_shared<Latch>();
        [](QPointer<TunnelStore> store, std::shared_ptr<Latch> latch) -> QCoro::Task<void> {
            auto loading = store->reload();
            co_await loading;
            latch->open();
        }(this, loadTask_);
    }
    QPointer<TunnelStore> self(this);
    std::shared_ptr<Latch> latch = loadTask_;
    co_await latch->wait();
    if (self) loadTask_ = nullptr;
}

QCoro::Task<void> TunnelStore::reload() {
    QPointer<TunnelStore> self(this);
    const std::uint64_t number = ++reloadsAsked_;
    std::vector<BackendTunnel> loaded;
    std::exception_ptr failure;
    try {
        auto loading = backend_->loadTunnels();
        loaded = co_await loading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // A reload asked for later has already been applied: this result is older than what the
    // list shows, so it is dropped.
    if (reloadApplied_ > number) co_return;
    if (failure) {
        reloadApplied_ = number;
        //: Shown in the dashboard when the list of tunnels cannot be read.
        setLoadError(userFacingMessage(
            failure, utf8(QCoreApplication::translate("Tulvo", "Couldn’t load your tunnels."))));
        setHasLoaded(true);
        updatePolling();
        co_return;
    }
    if (policy_.isManaged) {
        auto disabling = backend_->disableUnmanagedTunnels();
        co_await disabling;
        if (!self || reloadApplied_ > number) co_return;
    }
    reloadApplied_ = number;

    std::vector<const BackendTunnel*> kept;
    std::set<UUID> keptIDs;
    for (const BackendTunnel& value : loaded) {
        if (policy_.isManaged && !value.isProfileInstalled) continue;
        if (!keptIDs.insert(value.id).second) continue;
        kept.push_back(&value);
    }
    std::map<UUID, const Tunnel*> previous;
    for (const Tunnel& t : tunnels_) previous.emplace(t.id, &t);
    std::vector<Tunnel> list;
    list.reserve(kept.size());
    for (const BackendTunnel* value : kept) list.push_back(makeTunnel(*value, previous));
    parsed_->finishLoad();
    setTunnels(std::move(list));
    for (auto it = liveData_.begin(); it != liveData_.end();) {
        it = keptIDs.count(it->first) ? std::next(it) : liveData_.erase(it);
    }
    setLoadError(std::nullopt);
    setHasLoaded(true);
    updatePolling();
}

Tunnel TunnelStore::makeTunnel(const BackendTunnel& value, const std::map<UUID, const Tunnel*>& previous) {
    Tunnel t;
    t.id = value.id;
    t.name = value.name;
    t.wgQuick = value.wgQuick;
    t.preferences = value.preferences;
    t.state = value.state;
    t.isProfileInstalled = value.isProfileInstalled;
    const ParsedTunnels::Parse& parse = parsed_->parse(value, [&] {
        ParsedTunnels::Parse made;
        try {
            made.config = TunnelConfig::fromWgQuick(value.wgQuick, value.name);
        } catch (...) {
            made.parseError = value.isProfileInstalled ? invalidManagedText()
                                                       : parseFailureMessage(std::current_exception());
        }
        return made;
    });
    t.config = parse.config;
    t.parseError = parse.parseError;
    if (auto it = previous.find(value.id); it != previous.end()) {
        t.runtimeHealth = it->second->runtimeHealth;
        t.lastError = it->second->lastError;
        t.startFailure = it->second->startFailure;
    }
    return t;
}

// ---- lookup and grouping ----

std::optional<Tunnel> TunnelStore::tunnel(const std::optional<UUID>& id) const {
    if (!id) return std::nullopt;
    for (const Tunnel& t : tunnels_) {
        if (t.id == *id) return t;
    }
    return std::nullopt;
}

std::optional<Tunnel> TunnelStore::tunnel(std::string_view named) const {
    if (auto id = UUID::fromUUIDString(named)) {
        if (auto found = tunnel(*id)) return found;
    }
    for (const Tunnel& t : tunnels_) {
        if (t.name == named) return t;
    }
    for (const Tunnel& t : tunnels_) {
        if (text::equalIgnoringCaseAndDiacritics(t.name, named)) return t;
    }
    return std::nullopt;
}

std::shared_ptr<TunnelLive> TunnelStore::live(const UUID& id) {
    auto& entry = liveData_[id];
    if (!entry) entry = std::make_shared<TunnelLive>();
    return entry;
}

void TunnelStore::resetLive(const UUID& id) {
    if (auto it = liveData_.find(id); it != liveData_.end()) it->second->reset();
}

std::vector<TunnelGroup> TunnelStore::groupedTunnels() const {
    // Keys in the order they first occur, so that keys comparing equal keep that order.
    std::vector<std::string> keys;
    std::map<std::string, std::vector<Tunnel>> members;
    for (const Tunnel& t : tunnels_) {
        std::string key =
            t.preferences.group ? text::trimmingSpacesAndTabs(*t.preferences.group) : std::string();
        auto [it, inserted] = members.try_emplace(key);
        if (inserted) keys.push_back(key);
        it->second.push_back(t);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        if (a.empty() || b.empty()) return a.empty() && !b.empty();
        return localizedStandardCompare(a, b) < 0;
    });
    std::vector<TunnelGroup> groups;
    groups.reserve(keys.size());
    for (const std::string& key : keys) {
        groups.push_back(TunnelGroup{key.empty() ? std::nullopt : std::optional<std::string>(key),
                                     std::move(members[key])});
    }
    return groups;
}

DisplayHealth TunnelStore::overallHealth() const {
    bool anyActive = false;
    bool anyConnecting = false;
    for (const Tunnel& t : tunnels_) {
        if (!t.isActive()) continue;
        anyActive = true;
        const DisplayHealth health = t.displayHealth();
        if (health == DisplayHealth::degraded || health == DisplayHealth::error)
            return DisplayHealth::degraded;
        if (health == DisplayHealth::connecting) anyConnecting = true;
    }
    if (!anyActive) return DisplayHealth::off;
    return anyConnecting ? DisplayHealth::connecting : DisplayHealth::healthy;
}

void TunnelStore::stateChanged(const UUID& id, State state) {
    Tunnel* t = find(id);
    if (!t) return;
    const State old = t->state;
    if (old == state) return;
    if (old == State::connecting && state == State::disconnected) {
        QPointer<TunnelStore> self(this);
        later([self, id] {
            if (self) self->recordStartFailure(id);
        });
    } else if (state == State::disconnected) {
        announce(text::nameAndMessage(t->name, offText()));
    } else if (state == State::invalid) {
        announce(text::nameAndMessage(
            t->name, utf8(QCoreApplication::translate("Tulvo", "Configuration unavailable"))));
    }
    t->state = state;
    const bool newRun = state == State::connecting || state == State::disconnected ||
                        state == State::invalid || (isRunning(state) && !isRunning(old));
    if (newRun) {
        t->runtimeHealth = std::nullopt;
        t->startFailure = std::nullopt;
    }
    Q_EMIT tunnelsChanged();
    if (newRun) resetLive(id);
    updatePolling();
}

// ---- managed policy ----

QCoro::Task<void> TunnelStore::refreshPolicy() {
    const ManagedPolicy fresh = policySource_->currentPolicy();
    if (fresh == policy_) co_return;
    setPolicy(fresh);
    if (fresh.isManaged) {
        const auto before = tunnels_.size();
        std::erase_if(tunnels_, [](const Tunnel& t) { return !t.isProfileInstalled; });
        if (tunnels_.size() != before) Q_EMIT tunnelsChanged();
    }
    if (hasLoaded_) {
        QPointer<TunnelStore> self(this);
        auto reloading = reload();
        co_await reloading;
        if (!self) co_return;
    }
    if (onPolicyChanged) onPolicyChanged();
}

bool TunnelStore::allowsUpdatesNow() {
    const ManagedPolicy fresh = policySource_->currentPolicy();
    if (!(fresh == policy_)) {
        QPointer<TunnelStore> self(this);
        later([self] {
            if (self) self->refreshPolicy();
        });
    }
    return fresh.allowUpdates;
}

// ---- live status ----

void TunnelStore::updatePolling() {
    const bool anyRunning =
        std::any_of(tunnels_.begin(), tunnels_.end(), [](const Tunnel& t) { return isRunning(t.state); });
    if (anyRunning) {
        if (pollTask_) return;
        pollTask_ = std::make_shared<PollTask>();
        [](QPointer<TunnelStore> store, CancelToken cancel,
           std::shared_ptr<Clock> clock) -> QCoro::Task<void> {
            for (;;) {
                if (cancel.isCancelled() || !store) co_return;
                auto pass = store->refreshRunning();
                co_await pass;
                if (cancel.isCancelled() || !store) co_return;
                const bool visible = store->visibleSurfaces_ > 0;
                auto pause = clock->sleep(visible ? visiblePollInterval : hiddenPollInterval,
                                          visible ? visiblePollTolerance : hiddenPollTolerance, cancel);
                co_await pause;
            }
        }(QPointer<TunnelStore>(this), pollTask_->cancel, environment_.clock);
    } else if (pollTask_) {
        pollTask_->cancel.cancel();
        pollTask_ = nullptr;
    }
}

QCoro::Task<void> TunnelStore::refreshRunning() {
    std::vector<UUID> ids;
    for (const Tunnel& t : tunnels_) {
        if (isRunning(t.state)) ids.push_back(t.id);
    }
    QPointer<TunnelStore> self(this);
    for (const UUID& id : ids) {
        try {
            auto sending = backend_->send(ProviderRequest::status(), id);
            const ProviderResponse response = co_await sending;
            if (!self) co_return;
            if (const auto* status = response.as<ProviderResponse::Status>()) apply(status->status, id);
        } catch (...) {
            // Dropped: the next pass asks again.
        }
        if (!self) co_return;
    }
}

QCoro::Task<void> TunnelStore::refresh(UUID id, bool includeEvents) {
    QPointer<TunnelStore> self(this);
    try {
        auto sending = backend_->send(ProviderRequest::status(), id);
        const ProviderResponse response = co_await sending;
        if (!self) co_return;
        if (const auto* status = response.as<ProviderResponse::Status>()) apply(status->status, id);
    } catch (...) {
    }
    if (!self || !includeEvents) co_return;
    try {
        auto sending = backend_->send(ProviderRequest::events(), id);
        const ProviderResponse response = co_await sending;
        if (!self) co_return;
        if (const auto* events = response.as<ProviderResponse::Events>()) live(id)->setEvents(events->events);
    } catch (...) {
    }
}

QCoro::Task<void> TunnelStore::refreshDetails(UUID id) {
    const auto t = tunnel(id);
    if (!t || !isRunning(t->state)) co_return;
    auto refreshing = refresh(id, true);
    co_await refreshing;
}

void TunnelStore::apply(const TunnelRuntimeStatus& incoming, const UUID& id) {
    Tunnel* t = find(id);
    if (!t || !isRunning(t->state)) return;
    const std::shared_ptr<TunnelLive> data = live(id);
    if (data->runtime() && data->runtime()->startedAt != incoming.startedAt) resetLive(id);
    const bool handshake =
        std::any_of(incoming.stats.peers.begin(), incoming.stats.peers.end(),
                    [](const auto& p) { return p.hasSession || p.lastHandshakeAgeSecs.has_value(); });
    if (handshake) data->setHasCompletedHandshake(true);
    const TunnelRuntimeStatus status =
        policy_.isManaged || t->isProfileInstalled ? restricted(incoming) : incoming;

    const Date now = environment_.clock->now();
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    for (const auto& peer : status.stats.peers) {
        rx = saturatingAdd(rx, peer.rxBytes);
        tx = saturatingAdd(tx, peer.txBytes);
    }
    if (data->counters && now - data->counters->date > leastSampleSpacing) {
        const double elapsed = std::chrono::duration<double>(now - data->counters->date).count();
        const double rxRate =
            rx < data->counters->rx ? 0.0 : static_cast<double>(rx - data->counters->rx) / elapsed;
        const double txRate =
            tx < data->counters->tx ? 0.0 : static_cast<double>(tx - data->counters->tx) / elapsed;
        const RateSample sample{now, rxRate, txRate};
        if (data->samples().size() < samplesKept) {
            data->appendSample(sample);
        } else {
            std::vector<RateSample> samples(
                data->samples().end() - static_cast<std::ptrdiff_t>(samplesKept - 1), data->samples().end());
            samples.push_back(sample);
            data->setSamples(std::move(samples));
        }
    }
    data->counters = TunnelLive::Counters{now, rx, tx};
    data->setRuntime(status);

    if (!t->runtimeHealth || *t->runtimeHealth != status.health) {
        t->runtimeHealth = status.health;
        Q_EMIT tunnelsChanged();
        if (Tunnel* current = find(id)) {
            const DisplayHealth health = current->displayHealth();
            if (health == DisplayHealth::healthy || health == DisplayHealth::degraded)
                announce(text::nameAndMessage(current->name, current->statusText()));
        }
    }
}

void TunnelStore::setVisibleSurfaces(int count) {
    visibleSurfaces_ = std::max(count, 0);
}

void TunnelStore::surfaceBecameVisible() {
    const bool first = visibleSurfaces_ == 0;
    setVisibleSurfaces(visibleSurfaces_ + 1);
    // A surface just shown does not wait for the rest of a long pause.
    if (first && pollTask_) {
        QPointer<TunnelStore> self(this);
        later([self] {
            if (self) self->refreshRunning();
        });
    }
}

void TunnelStore::surfaceBecameHidden() {
    setVisibleSurfaces(visibleSurfaces_ - 1);
}

// ---- actions ----

QCoro::Task<std::optional<Tunnel>> TunnelStore::actionableTunnel(UUID id) {
    QPointer<TunnelStore> self(this);
    auto refreshing = refreshPolicy();
    co_await refreshing;
    if (!self) co_return std::nullopt;
    if (policy_.isManaged && !policy_.allowUserToggle) co_return std::nullopt;
    auto t = tunnel(id);
    if (!t) co_return std::nullopt;
    if (!policy_.isManaged || t->isProfileInstalled) co_return t;
    co_return std::nullopt;
}

TunnelStore::ActionOutcome TunnelStore::failedOn(const UUID& id) {
    // A failure recorded nowhere, because the tunnel went meanwhile, did nothing visible.
    return find(id) ? ActionOutcome::failed : ActionOutcome::notDone;
}

QCoro::Task<TunnelStore::ActionOutcome> TunnelStore::connectTunnel(UUID id, bool wait) {
    QPointer<TunnelStore> self(this);
    auto gating = actionableTunnel(id);
    const std::optional<Tunnel> t = co_await gating;
    if (!self || !t) co_return ActionOutcome::notDone;
    if (!t->config) {
        if (policy_.isManaged || t->isProfileInstalled) {
            setLastError(invalidManagedText(), id);
        } else {
            setLastError(utf8(QCoreApplication::translate(
                             "Tulvo", "The configuration is invalid. Edit the tunnel to fix it.")),
                         id);
        }
        co_return ActionOutcome::failed;
    }
    setLastError(std::nullopt, id);
    if (Tunnel* current = find(id); current && current->startFailure) {
        current->startFailure = std::nullopt;
        Q_EMIT tunnelsChanged();
    }
    std::exception_ptr failure;
    try {
        auto readying = backend_->ensureExtensionReady(wait);
        co_await readying;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return ActionOutcome::notDone;
    if (!failure) {
        auto gatingAgain = actionableTunnel(id);
        const std::optional<Tunnel> still = co_await gatingAgain;
        if (!self || !still) co_return ActionOutcome::notDone;
        try {
            auto starting = backend_->start(id);
            co_await starting;
            co_return ActionOutcome::done;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return ActionOutcome::notDone;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        co_return ActionOutcome::cancelled;
    } catch (...) {
    }
    setLastError(userFacingMessage(failure, connectFallback()), id);
    co_return failedOn(id);
}

QCoro::Task<void> TunnelStore::connect(UUID id, bool wait) {
    auto connecting = connectTunnel(id, wait);
    co_await connecting;
}

QCoro::Task<TunnelStore::ActionOutcome> TunnelStore::disconnectTunnel(UUID id) {
    QPointer<TunnelStore> self(this);
    auto refreshing = refreshPolicy();
    co_await refreshing;
    if (!self || (policy_.isManaged && !policy_.allowUserToggle)) co_return ActionOutcome::notDone;
    setLastError(std::nullopt, id);
    std::exception_ptr failure;
    try {
        auto stopping = backend_->stop(id);
        co_await stopping;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return ActionOutcome::notDone;
    if (!failure) co_return ActionOutcome::done;
    setLastError(userFacingMessage(
                     failure, utf8(QCoreApplication::translate("Tulvo", "Couldn’t disconnect. Try again."))),
                 id);
    co_return failedOn(id);
}

QCoro::Task<void> TunnelStore::disconnect(UUID id) {
    auto disconnecting = disconnectTunnel(id);
    co_await disconnecting;
}

QCoro::Task<void> TunnelStore::toggle(UUID id, bool wait) {
    const auto t = tunnel(id);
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

QCoro::Task<void> TunnelStore::toggle(const Tunnel& tunnel, bool wait) {
    auto toggling = toggle(tunnel.id, wait);
    co_await toggling;
}

QCoro::Task<TunnelStore::ActionOutcome> TunnelStore::reconnectTunnel(UUID id, bool wait) {
    QPointer<TunnelStore> self(this);
    auto refreshing = refreshPolicy();
    co_await refreshing;
    if (!self || (policy_.isManaged && !policy_.allowUserToggle)) co_return ActionOutcome::notDone;
    const auto t = tunnel(id);
    if (!t) co_return ActionOutcome::notDone;
    if (!isRunning(t->state)) {
        auto connecting = connectTunnel(id, wait);
        const ActionOutcome outcome = co_await connecting;
        co_return outcome;
    }
    setLastError(std::nullopt, id);
    std::optional<ProviderResponse> reply;
    std::exception_ptr failure;
    try {
        auto sending = backend_->send(ProviderRequest::reconnect(), id);
        reply = co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return ActionOutcome::notDone;
    if (failure) {
        setLastError(userFacingMessage(failure, reconnectFallback()), id);
        co_return failedOn(id);
    }
    const auto* refused = reply->as<ProviderResponse::Failure>();
    if (!refused) co_return ActionOutcome::done;
    const std::string message = refused->message;
    auto refreshingAgain = refreshPolicy();
    co_await refreshingAgain;
    if (!self) co_return ActionOutcome::notDone;
    const auto current = tunnel(id);
    const bool profile = current ? current->isProfileInstalled : t->isProfileInstalled;
    setLastError(!policy_.isManaged && !profile ? message : reconnectFallback(), id);
    co_return failedOn(id);
}

QCoro::Task<void> TunnelStore::reconnect(UUID id, bool wait) {
    auto reconnecting = reconnectTunnel(id, wait);
    co_await reconnecting;
}

QCoro::Task<void> TunnelStore::reconnect(const Tunnel& tunnel, bool wait) {
    auto reconnecting = reconnect(tunnel.id, wait);
    co_await reconnecting;
}

QCoro::Task<bool> TunnelStore::waitUntilDisconnected(UUID id) {
    QPointer<TunnelStore> self(this);
    const std::shared_ptr<Clock> clock = environment_.clock;
    for (int check = 0; check < maximumChecks; ++check) {
        const auto t = tunnel(id);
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

QCoro::Task<void> TunnelStore::reconnectInterrupted(std::vector<UUID> ids) {
    QPointer<TunnelStore> self(this);
    for (const UUID& id : ids) {
        auto waiting = waitUntilDisconnected(id);
        co_await waiting;
        if (!self) co_return;
        const auto t = tunnel(id);
        if (t && t->state == State::disconnected) {
            auto connecting = connect(id, false);
            co_await connecting;
            if (!self) co_return;
        }
    }
}

QCoro::Task<void> TunnelStore::restart(UUID id, bool wait) {
    QPointer<TunnelStore> self(this);
    auto disconnecting = disconnect(id);
    co_await disconnecting;
    if (!self) co_return;
    auto waiting = waitUntilDisconnected(id);
    co_await waiting;
    if (!self) co_return;
    auto connecting = connect(id, wait);
    co_await connecting;
}

QCoro::Task<void> TunnelStore::recordStartFailure(UUID id) {
    QPointer<TunnelStore> self(this);
    auto fetching = backend_->startFailure(id);
    const std::optional<std::string> reason = co_await fetching;
    if (!self) co_return;
    Tunnel* t = find(id);
    if (!t || t->state != State::disconnected) co_return;
    const bool hadError = t->lastError.has_value();
    if (t->startFailure != reason) {
        t->startFailure = reason;
        Q_EMIT tunnelsChanged();
    }
    if (reason && !hadError) {
        if (Tunnel* current = find(id)) announce(text::nameAndMessage(current->name, connectFallback()));
    }
}

// ---- editing ----

QCoro::Task<UUID> TunnelStore::save(std::optional<UUID> id, std::string name, std::string wgQuick,
                                    std::optional<TunnelPreferences> preferences, bool wait) {
    QPointer<TunnelStore> self(this);
    auto refreshing = refreshPolicy();
    co_await refreshing;
    if (!self) throw CancellationError();
    if (policy_.isManaged) throw BackendError::managed();
    const std::optional<Tunnel> existing = tunnel(id);
    if (existing && existing->isProfileInstalled) throw BackendError::managed();
    const ImportCheck check = TunnelConfig::importCheck(wgQuick, name, {});
    if (const auto errors = check.errors(); !errors.empty())
        throw BackendError::message(displayText(errors.front()));
    if (auto taken = nameTakenMessage(name, id)) throw BackendError::message(*taken);

    const UUID tunnelID = id.value_or(UUID());
    const TunnelPreferences chosen = preferences ? *preferences
                                     : existing  ? existing->preferences
                                                 : TunnelPreferences{};
    const bool wasActive = existing && existing->isActive();
    const bool nameUnchanged = existing && existing->name == name;

    std::exception_ptr failure;
    try {
        auto saving = backend_->save(tunnelID, name, wgQuick, chosen);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        throw BackendError::message(userFacingMessage(
            failure, utf8(QCoreApplication::translate("Tulvo", "Couldn’t save the tunnel. Try again."))));
    }
    if (!self) co_return tunnelID;

    if (wasActive) {
        auto reloading = reload();
        co_await reloading;
        if (self && !nameUnchanged) {
            auto restarting = restart(tunnelID, wait);
            co_await restarting;
        }
        co_return tunnelID;
    }

    std::optional<std::string> message;
    try {
        auto applying = backend_->applyOnDemand(tunnelID, false);
        co_await applying;
    } catch (...) {
        if (chosen.onDemand) {
            message = userFacingMessage(std::current_exception(),
                                        utf8(QCoreApplication::translate(
                                            "Tulvo",
                                            "Couldn’t turn on automatic connection for this tunnel. Connect "
                                            "it once, then save it again.")));
        }
    }
    if (!self) co_return tunnelID;
    auto reloading = reload();
    co_await reloading;
    if (self && message) setLastError(message, tunnelID);
    co_return tunnelID;
}

QCoro::Task<void> TunnelStore::deleteTunnel(UUID id) {
    QPointer<TunnelStore> self(this);
    auto refreshing = refreshPolicy();
    co_await refreshing;
    if (!self) throw CancellationError();
    const auto t = tunnel(id);
    if (!t) throw BackendError::tunnelNotFound();
    if (policy_.isManaged || t->isProfileInstalled) throw BackendError::managed();
    if (t->isActive()) {
        try {
            auto stopping = backend_->stop(id);
            co_await stopping;
        } catch (...) {
            // The tunnel is removed all the same.
        }
    }
    if (!self) throw CancellationError();
    std::exception_ptr failure;
    try {
        auto removing = backend_->remove(id);
        co_await removing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        throw BackendError::message(userFacingMessage(
            failure, utf8(QCoreApplication::translate("Tulvo", "Couldn’t delete the tunnel. Try again."))));
    }
    resetLive(id);
    auto reloading = reload();
    co_await reloading;
}

QCoro::Task<void> TunnelStore::deleteTunnel(const Tunnel& tunnel) {
    auto deleting = deleteTunnel(tunnel.id);
    co_await deleting;
}

QCoro::Task<UUID> TunnelStore::duplicate(UUID id) {
    QPointer<TunnelStore> self(this);
    auto refreshing = refreshPolicy();
    co_await refreshing;
    if (!self) throw CancellationError();
    const auto t = tunnel(id);
    if (!t) throw BackendError::tunnelNotFound();
    if (policy_.isManaged || t->isProfileInstalled) throw BackendError::managed();
    //: Name of a copy of a tunnel. The placeholder is the name of the tunnel that was copied.
    const std::string name =
        uniqueName(utf8(QCoreApplication::translate("Tulvo", "%1 Copy").arg(qs(t->name))), std::nullopt);
    TunnelPreferences preferences = t->preferences;
    preferences.onDemand = false;
    auto saving = save(std::nullopt, name, t->wgQuick, preferences, true);
    const UUID copy = co_await saving;
    co_return copy;
}

QCoro::Task<UUID> TunnelStore::duplicate(const Tunnel& tunnel) {
    auto duplicating = duplicate(tunnel.id);
    const UUID copy = co_await duplicating;
    co_return copy;
}

std::string TunnelStore::uniqueName(std::string_view name, const std::optional<UUID>& excluding) const {
    std::set<std::string> taken;
    for (const Tunnel& t : tunnels_) {
        if (excluding && t.id == *excluding) continue;
        taken.insert(text::lowercased(t.name));
    }
    const std::string trimmed = text::trimmingWhitespaceAndNewlines(name);
    const std::string base = trimmed.empty() ? utf8(QCoreApplication::translate("Tulvo", "Tunnel"))
                                             : TunnelConfig::sanitizedName(trimmed);
    if (!taken.count(text::lowercased(base))) return base;
    for (std::int64_t n = 2;; ++n) {
        const std::string suffix = " " + std::to_string(n);
        const std::size_t room = static_cast<std::size_t>(TunnelConfig::maximumNameLength) - suffix.size();
        const std::string candidate = text::trimmingWhitespace(text::prefixCharacters(base, room)) + suffix;
        if (!taken.count(text::lowercased(candidate))) return candidate;
    }
}

std::optional<std::string> TunnelStore::nameTakenMessage(std::string_view name,
                                                         const std::optional<UUID>& excluding) const {
    for (const Tunnel& t : tunnels_) {
        if (excluding && t.id == *excluding) continue;
        if (text::equalIgnoringCase(t.name, name)) {
            return utf8(
                QCoreApplication::translate("Tulvo", "A tunnel named “%1” already exists.").arg(qs(name)));
        }
    }
    return std::nullopt;
}

// ---- error texts ----

std::string TunnelStore::userFacingMessage(const std::exception_ptr& error, const std::string& fallback) {
    ErrorFacts facts{"org.tulvo.Tulvo.error", 0, "unknown error"};
    try {
        if (error) std::rethrow_exception(error);
    } catch (const WgQuickError&) {
        return parseFailureMessage(error);
    } catch (const LocalizedError& e) {
        const std::optional<std::string> description = e.errorDescription();
        if (dynamic_cast<const UserFacingError*>(&e) && description) return *description;
        facts = {e.domain(), e.code(), description.value_or(e.what())};
    } catch (const std::exception& e) {
        facts.description = e.what();
    } catch (...) {
    }
    if (auto access = netdAccessText(facts.domain, facts.code)) {
        // The socket's own answer goes to the log; the user reads what to do about it.
        storeLog().error("%{public}s %ld: %{public}s", facts.domain, facts.code,
                         Redactor::redact(facts.description));
        return *access;
    }
    if (facts.domain == netext::netdErrorDomain) {
        switch (facts.code) {
            case configurationReadWriteFailedCode:
                // tulvo-netd refuses for several reasons (a profile's configuration, another's
                // tunnel ID, an operation for root only) and says which: its reason is the sentence.
                return facts.description;
            case configurationDisabledCode:
                return onThisPlatform(
                    utf8(QCoreApplication::translate("Tulvo",
                                                     "This tunnel is turned off in System Settings. Turn it "
                                                     "on under VPN, then connect again.")));
            case configurationInvalidCode:
                return onThisPlatform(
                    utf8(QCoreApplication::translate("Tulvo",
                                                     "macOS no longer has this tunnel’s VPN configuration. "
                                                     "Edit the tunnel and save it again.")));
            default:
                break;
        }
    }
    // The description may quote configuration text: keys never reach the log.
    storeLog().error("%{public}s %ld: %{public}s", facts.domain, facts.code,
                     Redactor::redact(facts.description));
    return fallback;
}

std::string TunnelStore::parseFailureMessage(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const WgQuickError& e) {
        return displayText(e);
    } catch (...) {
    }
    return utf8(QCoreApplication::translate("Tulvo", "This is not a valid WireGuard configuration."));
}

void TunnelStore::setLastError(std::optional<std::string> message, const UUID& id) {
    Tunnel* t = find(id);
    if (!t || t->lastError == message) return;
    t->lastError = message;
    const std::string name = t->name;
    Q_EMIT tunnelsChanged();
    if (message) announce(text::nameAndMessage(name, *message));
}

void TunnelStore::announce(const std::string& message, std::vector<std::string> alsoHosts) const {
    const std::shared_ptr<Announcer> announcer =
        environment_.announcer ? environment_.announcer : sharedAnnouncer();
    announcer->announce(message, announcedNames(std::move(alsoHosts)));
}

AnnouncedNames TunnelStore::announcedNames(std::vector<std::string> alsoHosts) const {
    AnnouncedNames names{std::move(alsoHosts), {}};
    for (const Tunnel& tunnel : tunnels_) {
        for (std::string& host : endpointHosts(tunnel)) names.hosts.push_back(std::move(host));
        for (std::string& domain : searchDomains(tunnel)) names.domains.push_back(std::move(domain));
    }
    return names;
}

}  // namespace tulvo
