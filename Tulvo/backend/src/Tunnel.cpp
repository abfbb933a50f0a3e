#include "Tulvo/backend/Tunnel.hpp"

#include <algorithm>

#include "Tulvo/backend/Formatters.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::backend {

using State = TunnelSummary::State;

namespace {
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
}  // namespace

std::string title(DisplayHealth health) {
    switch (health) {
        case DisplayHealth::off:
            //: Status of a tunnel that is not connected, shown under its name, and the accessibility label of
            //: its status icon.
            return utf8(QCoreApplication::translate("Tulvo", "Off"));
        case DisplayHealth::connecting:
            return utf8(QCoreApplication::translate("Tulvo", "Connecting"));
        case DisplayHealth::healthy:
            return utf8(QCoreApplication::translate("Tulvo", "Connected"));
        case DisplayHealth::degraded:
            //: Accessibility label of a tunnel’s status icon: connected, but not working properly.
            return utf8(QCoreApplication::translate("Tulvo", "Degraded"));
        case DisplayHealth::error:
            //: Accessibility label of an error icon, and the state of a tunnel that failed.
            return utf8(QCoreApplication::translate("Tulvo", "Error"));
    }
    return {};
}

std::string menuBarAccessibilityLabel(DisplayHealth health) {
    QString pattern;
    switch (health) {
        case DisplayHealth::connecting:
            //: Accessibility label of the menu bar icon. The placeholder is the app’s name.
            pattern = QCoreApplication::translate("Tulvo", "%1: connecting");
            break;
        case DisplayHealth::healthy:
            //: Accessibility label of the menu bar icon. The placeholder is the app’s name.
            pattern = QCoreApplication::translate("Tulvo", "%1: connected");
            break;
        case DisplayHealth::degraded:
            //: Accessibility label of the menu bar icon. The placeholder is the app’s name.
            pattern = QCoreApplication::translate("Tulvo", "%1: connection needs attention");
            break;
        case DisplayHealth::off:
        case DisplayHealth::error:
            //: Accessibility label of the menu bar icon. The placeholder is the app’s name.
            pattern = QCoreApplication::translate("Tulvo", "%1: no tunnel connected");
            break;
    }
    return utf8(pattern.arg(QString::fromUtf8(TulvoProduct::name)));
}

bool Tunnel::isActive() const noexcept {
    return state == State::connecting || state == State::connected || state == State::reasserting;
}

bool Tunnel::isConnected() const noexcept {
    return state == State::connected || state == State::reasserting;
}

DisplayHealth Tunnel::displayHealth() const noexcept {
    if (!config) return DisplayHealth::error;
    switch (state) {
        case State::connecting:
            return DisplayHealth::connecting;
        case State::connected:
        case State::reasserting:
            if (!runtimeHealth) return DisplayHealth::connecting;
            switch (*runtimeHealth) {
                case TunnelHealth::handshaking:
                    return DisplayHealth::connecting;
                case TunnelHealth::healthy:
                    return DisplayHealth::healthy;
                case TunnelHealth::stale:
                case TunnelHealth::waitingForNetwork:
                    return DisplayHealth::degraded;
            }
            return DisplayHealth::connecting;
        case State::invalid:
            return DisplayHealth::error;
        case State::disconnected:
        case State::disconnecting:
            return lastError ? DisplayHealth::error : DisplayHealth::off;
    }
    return DisplayHealth::error;
}

std::string Tunnel::statusText() const {
    if (parseError && !config) {
        if (isProfileInstalled) return *parseError;
        //: Status of a tunnel whose configuration cannot be read, shown under its name. The placeholder is
        //: the reason, a full sentence.
        return utf8(QCoreApplication::translate("Tulvo", "Invalid configuration: %1").arg(qs(*parseError)));
    }
    switch (state) {
        case State::disconnected:
            if (lastError) return *lastError;
            //: Status of a tunnel that is not connected, shown under its name, and the accessibility label of
            //: its status icon.
            return utf8(QCoreApplication::translate("Tulvo", "Off"));
        case State::connecting:
            return utf8(QCoreApplication::translate("Tulvo", "Connecting"));
        case State::connected:
        case State::reasserting:
            if (!runtimeHealth) {
                //: Status of a tunnel that is being brought up, shown under its name.
                return utf8(QCoreApplication::translate("Tulvo", "Starting"));
            }
            switch (*runtimeHealth) {
                case TunnelHealth::healthy:
                    return utf8(QCoreApplication::translate("Tulvo", "Connected"));
                case TunnelHealth::stale:
                    return utf8(QCoreApplication::translate("Tulvo", "No recent handshake"));
                case TunnelHealth::waitingForNetwork:
                    return utf8(QCoreApplication::translate("Tulvo", "Waiting for network"));
                case TunnelHealth::handshaking:
                    return utf8(QCoreApplication::translate("Tulvo", "Waiting for handshake"));
            }
            return {};
        case State::disconnecting:
            return utf8(QCoreApplication::translate("Tulvo", "Disconnecting"));
        case State::invalid:
            return utf8(QCoreApplication::translate("Tulvo", "Configuration unavailable"));
    }
    return {};
}

std::string Tunnel::statusText(const TunnelLive& live) const {
    if (displayHealth() == DisplayHealth::healthy && live.runtime() && !live.runtime()->stats.peers.empty()) {
        const auto& peers = live.runtime()->stats.peers;
        const bool anyInSession =
            std::any_of(peers.begin(), peers.end(), [](const auto& p) { return p.hasSession; });
        const auto age = live.lastHandshakeAge();
        if (!anyInSession && age) {
            //: Status of a connected tunnel that has been idle, shown under its name. The placeholder is a
            //: relative time such as “5 minutes ago”.
            return utf8(QCoreApplication::translate("Tulvo", "Connected · last handshake %1")
                            .arg(qs(relativeTimeText(*age))));
        }
    }
    return statusText();
}

bool runtimeStatusChanged(const std::optional<TunnelRuntimeStatus>& a,
                          const std::optional<TunnelRuntimeStatus>& b) {
    if (a.has_value() != b.has_value()) return true;
    return a && *a != *b;
}

TunnelLive::TunnelLive(QObject* parent) : QObject(parent) {}

void TunnelLive::setRuntime(std::optional<TunnelRuntimeStatus> runtime) {
    const bool changed = runtimeStatusChanged(runtime_, runtime);
    runtime_ = std::move(runtime);
    if (changed) Q_EMIT runtimeChanged();
}

void TunnelLive::setSamples(std::vector<RateSample> samples) {
    const bool changed = samples != samples_;
    samples_ = std::move(samples);
    if (changed) Q_EMIT samplesChanged();
}

void TunnelLive::appendSample(const RateSample& sample) {
    samples_.push_back(sample);
    Q_EMIT samplesChanged();
}

void TunnelLive::setEvents(std::vector<TunnelEvent> events) {
    const bool changed = events != events_;
    events_ = std::move(events);
    if (changed) Q_EMIT eventsChanged();
}

void TunnelLive::setHasCompletedHandshake(bool value) {
    const bool changed = value != hasCompletedHandshake_;
    hasCompletedHandshake_ = value;
    if (changed) Q_EMIT hasCompletedHandshakeChanged();
}

std::uint64_t TunnelLive::totalReceived() const noexcept {
    std::uint64_t total = 0;
    if (runtime_) {
        for (const auto& peer : runtime_->stats.peers) total = saturatingAdd(total, peer.rxBytes);
    }
    return total;
}

std::uint64_t TunnelLive::totalSent() const noexcept {
    std::uint64_t total = 0;
    if (runtime_) {
        for (const auto& peer : runtime_->stats.peers) total = saturatingAdd(total, peer.txBytes);
    }
    return total;
}

std::optional<std::uint64_t> TunnelLive::lastHandshakeAge() const noexcept {
    std::optional<std::uint64_t> smallest;
    if (!runtime_) return smallest;
    for (const auto& peer : runtime_->stats.peers) {
        if (peer.lastHandshakeAgeSecs && (!smallest || *peer.lastHandshakeAgeSecs < *smallest)) {
            smallest = peer.lastHandshakeAgeSecs;
        }
    }
    return smallest;
}

void TunnelLive::reset() {
    setRuntime(std::nullopt);
    setSamples({});
    setEvents({});
    setHasCompletedHandshake(false);
    counters.reset();
}

}  // namespace tulvo::backend
