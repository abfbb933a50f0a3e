/*
 * Keeps the displayed status, transfer rates and health of running tunnels current. A loop asks
 * each running tunnel in turn and then sleeps, and apply folds each answer into the list and the
 * tunnel's live data. The loop exists only while some tunnel runs, so update must be called
 * whenever tunnel states change. Requests suspend, and the owner or a tunnel may vanish meanwhile,
 * so the owner is checked after each wait and tunnels are looked up again by id.
 */
#include "LivePolling.hpp"

#include <QPointer>
#include <algorithm>

#include "StoreSupport.hpp"
#include "Text.hpp"

namespace tulvo::appcore {

using namespace std::chrono_literals;

namespace {

// Polling: every second while something shows live data, else every 5 seconds.
constexpr auto visiblePollInterval = 1000ms;
constexpr auto visiblePollTolerance = 100ms;
constexpr auto hiddenPollInterval = 5000ms;
constexpr auto hiddenPollTolerance = 1500ms;
// Two readings closer than this make no rate sample.
constexpr auto leastSampleSpacing = 200ms;
// At one sample a second this holds about 15 minutes; at one every five seconds, about 75.
constexpr std::size_t samplesKept = 900;

// Compares against the room left, because a + b itself could wrap. With a five below the maximum
// and b = 10 the result is the maximum.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The live status of a tunnel the user may not look into: no peers, endpoints or listening port.
TunnelRuntimeStatus restricted(TunnelRuntimeStatus status) {
    status.stats = EngineStats{std::nullopt, true, false, {}};
    status.resolvedEndpoints.clear();
    return status;
}

}  // namespace

// The running poll loop; cancelling cuts its sleep short and ends it.
struct LivePolling::PollTask {
    CancelToken cancel;
};

LivePolling::LivePolling(QObject& owner, backend::TunnelBackend& backend, TunnelList& list,
                         const PolicyWatch& policy, const TunnelMessages& messages,
                         std::shared_ptr<Clock> clock)
    : owner_(owner),
      backend_(backend),
      list_(list),
      policy_(policy),
      messages_(messages),
      clock_(std::move(clock)) {}

void LivePolling::update() {
    const std::vector<backend::Tunnel>& tunnels = list_.tunnels();
    const bool anyRunning = std::any_of(tunnels.begin(), tunnels.end(),
                                        [](const backend::Tunnel& t) { return isRunning(t.state); });
    if (anyRunning) {
        // A running loop is left alone, so repeated calls do not add a second one.
        if (pollTask_) return;
        pollTask_ = std::make_shared<PollTask>();
        // The lambda captures nothing, because the closure is destroyed at the end of this
        // statement while the coroutine goes on. What it needs is passed as parameters, which live
        // in the coroutine's frame.
        [](QPointer<QObject> owner, LivePolling* polling, CancelToken cancel,
           std::shared_ptr<Clock> clock) -> QCoro::Task<void> {
            for (;;) {
                // The raw polling pointer may be used only while the owner exists, so this test
                // comes before each use that follows a suspension.
                if (cancel.isCancelled() || !owner) co_return;
                auto pass = polling->refreshRunning();
                co_await pass;
                if (cancel.isCancelled() || !owner) co_return;
                // Read anew on each round, so a change in visibility sets the length of the next
                // pause, not of one already begun.
                const bool visible = polling->visibleSurfaces_ > 0;
                auto pause = clock->sleep(visible ? visiblePollInterval : hiddenPollInterval,
                                          visible ? visiblePollTolerance : hiddenPollTolerance, cancel);
                co_await pause;
            }
        }(QPointer<QObject>(&owner_), this, pollTask_->cancel, clock_);
    } else if (pollTask_) {
        // The old loop ends through its token. Clearing the pointer lets the next running tunnel
        // start a new loop with a token of its own.
        pollTask_->cancel.cancel();
        pollTask_ = nullptr;
    }
}

void LivePolling::stop() {
    // The pointer stays set, so a later update does not start another loop while tunnels are
    // running.
    if (pollTask_) pollTask_->cancel.cancel();
}

QCoro::Task<void> LivePolling::askStatus(UUID id) {
    QPointer<QObject> self(&owner_);
    try {
        auto sending = backend_.send(ProviderRequest::status(), id);
        const ProviderResponse response = co_await sending;
        if (!self) co_return;
        // An answer of another kind is ignored, just like a failed request, and the last known
        // status stays.
        if (const auto* status = response.as<ProviderResponse::Status>()) apply(status->status, id);
    } catch (...) {
        // Dropped: the next pass asks again.
    }
}

QCoro::Task<void> LivePolling::refreshRunning() {
    // The ids are copied first, since the list may change during the waits below. A tunnel removed
    // meanwhile is ignored by apply.
    std::vector<UUID> ids;
    for (const backend::Tunnel& t : list_.tunnels()) {
        if (isRunning(t.state)) ids.push_back(t.id);
    }
    QPointer<QObject> self(&owner_);
    for (const UUID& id : ids) {
        auto asking = askStatus(id);
        co_await asking;
        if (!self) co_return;
    }
}

QCoro::Task<void> LivePolling::refresh(UUID id, bool includeEvents) {
    QPointer<QObject> self(&owner_);
    auto asking = askStatus(id);
    co_await asking;
    // Events are asked for only after the status has been dealt with, so a failure here does not
    // lose the status.
    if (!self || !includeEvents) co_return;
    try {
        auto sending = backend_.send(ProviderRequest::events(), id);
        const ProviderResponse response = co_await sending;
        if (!self) co_return;
        if (const auto* events = response.as<ProviderResponse::Events>())
            list_.live(id)->setEvents(events->events);
    } catch (...) {
    }
}

QCoro::Task<void> LivePolling::refreshDetails(UUID id) {
    const auto t = list_.tunnel(id);
    if (!t || !isRunning(t->state)) co_return;
    auto refreshing = refresh(id, true);
    co_await refreshing;
}

void LivePolling::apply(const TunnelRuntimeStatus& incoming, const UUID& id) {
    backend::Tunnel* t = list_.find(id);
    // The answer may arrive after the tunnel was removed or stopped; such a late status is
    // dropped.
    if (!t || !isRunning(t->state)) return;
    const std::shared_ptr<backend::TunnelLive> data = list_.live(id);
    // A different start time means another run of the tunnel, so the live data of the earlier run
    // is reset.
    if (data->runtime() && data->runtime()->startedAt != incoming.startedAt) list_.resetLive(id);
    // Taken from the full answer, because a restricted status has no peers left to tell of a
    // handshake. The flag is only ever raised here.
    const bool handshake =
        std::any_of(incoming.stats.peers.begin(), incoming.stats.peers.end(),
                    [](const auto& p) { return p.hasSession || p.lastHandshakeAgeSecs.has_value(); });
    if (handshake) data->setHasCompletedHandshake(true);
    const TunnelRuntimeStatus status = policy_.restricts(*t) ? restricted(incoming) : incoming;

    const Date now = clock_->now();
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    for (const auto& peer : status.stats.peers) {
        rx = saturatingAdd(rx, peer.rxBytes);
        tx = saturatingAdd(tx, peer.txBytes);
    }
    // A rate needs an earlier reading, so the first one only stores its counters. Going from 1000
    // to 6000 bytes in 2 seconds gives 2500 bytes a second. A total lower than before counts as a
    // rate of 0, since the unsigned subtraction would wrap to a huge number.
    if (data->counters && now - data->counters->date > leastSampleSpacing) {
        const double elapsed = std::chrono::duration<double>(now - data->counters->date).count();
        const double rxRate =
            rx < data->counters->rx ? 0.0 : static_cast<double>(rx - data->counters->rx) / elapsed;
        const double txRate =
            tx < data->counters->tx ? 0.0 : static_cast<double>(tx - data->counters->tx) / elapsed;
        const backend::RateSample sample{now, rxRate, txRate};
        if (data->samples().size() < samplesKept) {
            data->appendSample(sample);
        } else {
            // At the limit the newest 899 samples are kept and the new one makes 900, so the
            // oldest falls out.
            std::vector<backend::RateSample> samples(
                data->samples().end() - static_cast<std::ptrdiff_t>(samplesKept - 1), data->samples().end());
            samples.push_back(sample);
            data->setSamples(std::move(samples));
        }
    }
    // Stored even when the spacing was too small for a sample, so the next rate is measured from
    // this reading.
    data->counters = backend::TunnelLive::Counters{now, rx, tx};
    data->setRuntime(status);

    if (!t->runtimeHealth || *t->runtimeHealth != status.health) {
        t->runtimeHealth = status.health;
        list_.changed();
        // Looked up again because observers of the change may have altered the list, leaving the
        // earlier pointer stale. Only healthy and degraded are announced, and only when the
        // reported health differs from the last.
        if (backend::Tunnel* current = list_.find(id)) {
            const backend::DisplayHealth health = current->displayHealth();
            if (health == backend::DisplayHealth::healthy || health == backend::DisplayHealth::degraded)
                messages_.announce(nameAndMessage(current->name, current->statusText()));
        }
    }
}

void LivePolling::setVisibleSurfaces(int count) {
    visibleSurfaces_ = std::max(count, 0);
}

void LivePolling::surfaceBecameVisible() {
    const bool first = visibleSurfaces_ == 0;
    // Only the step from none to one asks for an extra pass; further surfaces find the fast pace
    // already in use.
    setVisibleSurfaces(visibleSurfaces_ + 1);
    // A surface just shown does not wait for the rest of a long pause.
    if (first && pollTask_) {
        QPointer<QObject> self(&owner_);
        // Runs later, outside the caller's own call, so the owner is checked again before this
        // object is used.
        later(owner_, [self, this] {
            if (self) refreshRunning();
        });
    }
}

void LivePolling::surfaceBecameHidden() {
    // One hide too many leaves the count at zero, so the next surface shown still counts as the
    // first.
    setVisibleSurfaces(visibleSurfaces_ - 1);
}

}  // namespace tulvo::appcore
