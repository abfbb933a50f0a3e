#pragma once
// The app's view of its tunnels: one stored tunnel (Tunnel), its live data while it runs
// (TunnelLive), one throughput measurement (RateSample) and the five-valued health that status
// marks show (DisplayHealth).

#include <QObject>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TulvoKit/ControlMessages.hpp"
#include "TulvoKit/Date.hpp"
#include "TulvoKit/RuntimeStatus.hpp"
#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/TunnelPreferences.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::backend {

// What a status mark shows. Views compare by case order.
enum class DisplayHealth { off, connecting, healthy, degraded, error };

// The localised label of a health ("Off", "Connecting", "Connected", "Degraded", "Error").
std::string title(DisplayHealth health);
// The spoken label of the tray icon, such as "Tulvo: connected".
std::string menuBarAccessibilityLabel(DisplayHealth health);

// One stored tunnel as the app knows it. Replaced as a whole when anything changes.
struct Tunnel {
    UUID id = UUID();
    std::string name = {};
    std::string wgQuick = {};
    std::optional<TunnelConfig> config = std::nullopt;  // none when the text could not be read
    std::optional<std::string> parseError = std::nullopt;
    TunnelPreferences preferences = {};
    TunnelSummary::State state = TunnelSummary::State::disconnected;
    bool isProfileInstalled = false;
    std::optional<TunnelHealth> runtimeHealth = std::nullopt;  // none before the first status answer
    std::optional<std::string> lastError = std::nullopt;       // the last failure of an action
    std::optional<std::string> startFailure = std::nullopt;    // the provider's last start failure

    // Connecting, connected or reasserting.
    bool isActive() const noexcept;
    // Connected or reasserting.
    bool isConnected() const noexcept;
    DisplayHealth displayHealth() const noexcept;
    // The localised status line under the tunnel's name.
    std::string statusText() const;
    // The status line with live data: an idle healthy tunnel shows its last handshake.
    std::string statusText(const class TunnelLive& live) const;

    friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

// One throughput measurement, in bytes per second.
struct RateSample {
    Date date = {};
    double rx = 0;
    double tx = 0;
    friend bool operator==(const RateSample&, const RateSample&) = default;
};

// Whether two status answers differ: exactly one is none, or both are present and not equal.
bool runtimeStatusChanged(const std::optional<TunnelRuntimeStatus>& a,
                          const std::optional<TunnelRuntimeStatus>& b);

// The live data of one tunnel, on the main thread only. Each setter stores the value and emits
// its signal only when the value differs from the stored one, so repeated identical status
// answers repaint nothing.
class TunnelLive : public QObject {
    Q_OBJECT

  public:
    // The byte totals of the previous status answer and when they were read.
    struct Counters {
        Date date;
        std::uint64_t rx = 0;
        std::uint64_t tx = 0;
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    explicit TunnelLive(QObject* parent = nullptr);

    const std::optional<TunnelRuntimeStatus>& runtime() const noexcept { return runtime_; }
    void setRuntime(std::optional<TunnelRuntimeStatus> runtime);

    // Oldest first.
    const std::vector<RateSample>& samples() const noexcept { return samples_; }
    void setSamples(std::vector<RateSample> samples);
    // Appends in place; always a change.
    void appendSample(const RateSample& sample);

    const std::vector<TunnelEvent>& events() const noexcept { return events_; }
    void setEvents(std::vector<TunnelEvent> events);

    bool hasCompletedHandshake() const noexcept { return hasCompletedHandshake_; }
    void setHasCompletedHandshake(bool value);

    // Not observed.
    std::optional<Counters> counters;

    // Sums of the peers' byte counters in the runtime status; 0 without one.
    std::uint64_t totalReceived() const noexcept;
    std::uint64_t totalSent() const noexcept;
    // The smallest handshake age among the peers; none without a runtime status or a handshake.
    std::optional<std::uint64_t> lastHandshakeAge() const noexcept;

    // A new connection: no runtime, samples, events, handshake flag or counters.
    void reset();

  signals:
    void runtimeChanged();
    void samplesChanged();
    void eventsChanged();
    void hasCompletedHandshakeChanged();

  private:
    std::optional<TunnelRuntimeStatus> runtime_;
    std::vector<RateSample> samples_;
    std::vector<TunnelEvent> events_;
    bool hasCompletedHandshake_ = false;
};

}  // namespace tulvo::backend
