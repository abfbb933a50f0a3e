#pragma once
// The app's one owner of its tunnels.
//
// TunnelStore holds the list of Tunnel values that every view, shortcut and control request
// reads, one TunnelLive of live data per tunnel, the administrator's policy as last read and the
// outcome of the last load. It is the only caller of the backend: it loads the tunnels, follows
// the backend's state reports, polls running tunnels for their status, carries out every tunnel
// operation (connect, disconnect, toggle, reconnect, save, delete, duplicate) and answers the
// control socket's requests. The work is done by its parts, one concern each (TunnelStore.cpp
// names them): the store owns them, puts them together and hands each call to the part that
// answers it.
//
// Main thread only, except ControlHandling::handle(request, reply), which the control server calls
// from its own threads. Observable: each property below has a signal that is sent after the
// property changed; assigning an equal value sends nothing, a change made in place to one tunnel
// always sends tunnelsChanged.
//
// Errors: the tunnel actions (connect, disconnect, toggle, reconnect) never throw; a failure the
// user must see becomes the tunnel's lastError, a refusal by managed policy is silent. The editing
// operations (save, deleteTunnel, duplicate) throw BackendError, whose description the caller
// shows.

#include <QCoro/QCoroTask>
#include <QObject>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tulvo/appcore/Announcer.hpp"
#include "Tulvo/appcore/Clock.hpp"
#include "Tulvo/appcore/ManagedPreferences.hpp"
#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/backend/TunnelBackend.hpp"
#include "TulvoKit/ControlMessages.hpp"
#include "TulvoKit/ManagedPolicy.hpp"

namespace tulvo::components::core {
class SurfaceCounter;
}  // namespace tulvo::components::core

namespace tulvo::appcore {

class ControlRequests;
class LivePolling;
class PolicyWatch;
class TunnelActions;
class TunnelEditing;
class TunnelList;
class TunnelLoader;
class TunnelMessages;

// One group of the tunnel list as the sidebar and the tray panel show it.
struct TunnelGroup {
    std::optional<std::string> title;      // none for the tunnels without a group, listed first
    std::vector<backend::Tunnel> tunnels;  // in the store's order
    friend bool operator==(const TunnelGroup&, const TunnelGroup&) = default;
};

class TunnelStore : public QObject, public ControlHandling {
    Q_OBJECT

  public:
    using State = TunnelSummary::State;

    // What the store works with besides the backend and the policy; members left empty take
    // their defaults.
    struct Environment {
        std::shared_ptr<Clock> clock;          // default: systemClock()
        std::shared_ptr<Announcer> announcer;  // default: sharedAnnouncer() at each announcement
    };

    // Reads the policy once; starts no load. The store keeps the backend and installs its two
    // callbacks.
    TunnelStore(std::shared_ptr<backend::TunnelBackend> backend,
                std::shared_ptr<ManagedPreferenceSource> policySource, Environment environment = {});
    ~TunnelStore() override;

    // ---- state ----

    // In the order of the last successful load (by name).
    const std::vector<backend::Tunnel>& tunnels() const noexcept;
    // True once the first load attempt has finished, whether or not it succeeded.
    bool hasLoaded() const noexcept;
    // The administrator's settings as last read.
    const ManagedPolicy& policy() const noexcept;
    // The sentence of the last failed load; none after a successful one.
    const std::optional<std::string>& loadError() const noexcept;

    backend::TunnelBackend& backend() const noexcept { return *backend_; }
    const ManagedPreferenceSource& policySource() const noexcept;

    // Called after a change of policy has been applied (set by the app model).
    std::function<void()> onPolicyChanged;

    // ---- loading, lookup, grouping ----

    // Returns once the first load has finished; later calls return at once. Callers that
    // arrive while it runs wait for the same load.
    QCoro::Task<void> ensureLoaded();
    // Loads the list again. When reloads overlap, the result of the one asked for last wins: an
    // older load that finishes after a newer one has been applied is dropped.
    QCoro::Task<void> reload();

    // The tunnel with that id (a copy), or none.
    std::optional<backend::Tunnel> tunnel(const std::optional<UUID>& id) const;
    // The tunnel the user means by `text`: the tunnel with that UUID, else the first with exactly
    // that name, else the first whose name matches ignoring case and diacritics.
    std::optional<backend::Tunnel> tunnel(std::string_view named) const;
    // The tunnel's live data, created empty on first use; the same object on every later call
    // until a reload drops the tunnel.
    std::shared_ptr<backend::TunnelLive> live(const UUID& id);
    // Clears the tunnel's live data if it has any.
    void resetLive(const UUID& id);

    // Grouped by each tunnel's group name (outer spaces and tabs removed); the unnamed group
    // first, the others in the order of a file browser (case ignored, numbers by value), groups
    // whose names compare equal in the order they first occur.
    std::vector<TunnelGroup> groupedTunnels() const;
    // The health of the tray icon: off without an active tunnel, else degraded over
    // connecting over healthy; never error.
    backend::DisplayHealth overallHealth() const;

    // The backend's state report (installed as its onStateChange).
    void stateChanged(const UUID& id, State state);

    // ---- managed policy ----

    // Reads the policy again and applies a change: a managed policy removes the tunnels no
    // profile installed at once, then reloads (when loaded) and calls onPolicyChanged.
    QCoro::Task<void> refreshPolicy();
    // Whether updates are allowed right now, read afresh; a changed policy is applied later.
    bool allowsUpdatesNow();

    // ---- live status ----

    // Starts the poll loop while a tunnel is connected or reasserting; stops it when none is.
    void updatePolling();
    // Whether the poll loop runs.
    bool hasPollTask() const noexcept;
    // One pass: the status of every connected or reasserting tunnel, one after the other.
    QCoro::Task<void> refreshRunning();
    // The tunnel's status, and its events when asked.
    QCoro::Task<void> refresh(UUID id, bool includeEvents);
    // Status and events of a connected or reasserting tunnel; nothing otherwise.
    QCoro::Task<void> refreshDetails(UUID id);
    // Folds a status answer into the tunnel and its live data.
    void apply(const TunnelRuntimeStatus& status, const UUID& id);

    // How many windows and menus that show live data are visible. Polling runs every second
    // while it is above 0, else every 5 seconds.
    int visibleSurfaces() const noexcept;
    // A tracked window or menu became visible: counts it and, when it is the first while the poll
    // loop runs, starts a pass at once.
    void surfaceBecameVisible();
    // A counted window or menu was hidden or closed; never below 0.
    void surfaceBecameHidden();
    // Sets the count as the views keep it (never below 0), and nothing else: the views' surface
    // tracking starts the immediate pass for the first visible surface itself (hasPollTask(),
    // refreshRunning()).
    void setVisibleSurfaces(int count);
    // The count as the views' surface tracking keeps it (SurfaceTracking takes it): a counter that
    // outlives the store counts nothing.
    std::unique_ptr<components::core::SurfaceCounter> surfaceCounter();

    // ---- tunnel actions (never throw) ----

    // The tunnel, when the policy lets the user act on it.
    QCoro::Task<std::optional<backend::Tunnel>> actionableTunnel(UUID id);
    // `wait`: wait as long as the extension's activation takes (the app's own windows), or
    // give up at once when the user or a restart must act (shortcuts, control requests).
    QCoro::Task<void> connect(UUID id, bool wait);
    QCoro::Task<void> disconnect(UUID id);
    // Disconnects an active tunnel, connects a disconnected or invalid one, leaves a
    // disconnecting one alone.
    QCoro::Task<void> toggle(UUID id, bool wait);
    QCoro::Task<void> toggle(const backend::Tunnel& tunnel, bool wait);
    // Asks a connected tunnel's extension to reconnect; connects any other.
    QCoro::Task<void> reconnect(UUID id, bool wait);
    QCoro::Task<void> reconnect(const backend::Tunnel& tunnel, bool wait);
    // After the extension was replaced: connects again each of these tunnels once it is down.
    QCoro::Task<void> reconnectInterrupted(std::vector<UUID> ids);
    // Disconnects, waits until down (about 5 s at most), connects.
    QCoro::Task<void> restart(UUID id, bool wait);
    // After a failed start: keeps the extension's reason as the tunnel's startFailure.
    QCoro::Task<void> recordStartFailure(UUID id);

    // ---- editing (throw BackendError) ----

    // Stores a new tunnel (no id, or an id no tunnel has) or changes one; returns its id.
    // `preferences` none keeps the tunnel's own (or the defaults for a new one). `wait` is
    // handed to the restart of an active tunnel whose name changed.
    QCoro::Task<UUID> save(std::optional<UUID> id, std::string name, std::string wgQuick,
                           std::optional<TunnelPreferences> preferences, bool wait);
    // Removes the tunnel (stopping it first when active).
    QCoro::Task<void> deleteTunnel(UUID id);
    QCoro::Task<void> deleteTunnel(const backend::Tunnel& tunnel);
    // A copy named "<name> Copy" (made unique), on demand off; returns its id.
    QCoro::Task<UUID> duplicate(UUID id);
    QCoro::Task<UUID> duplicate(const backend::Tunnel& tunnel);
    // A valid name that no other tunnel has (letter case ignored), numbered when taken.
    std::string uniqueName(std::string_view name, const std::optional<UUID>& excluding) const;
    // "A tunnel named “…” already exists." when another tunnel has the name (letter case
    // ignored), else none.
    std::optional<std::string> nameTakenMessage(std::string_view name,
                                                const std::optional<UUID>& excluding) const;

    // ---- error texts and announcements ----

    // The one sentence for a failure: a user-facing error's own text, a reader error's problem
    // text, the system's VPN configuration errors by code, else `fallback` (and a log line).
    static std::string userFacingMessage(const std::exception_ptr& error, const std::string& fallback);
    // The text for a configuration that cannot be read.
    static std::string parseFailureMessage(const std::exception_ptr& error);
    // Records the message (none clears it) on the tunnel and announces it.
    void setLastError(std::optional<std::string> message, const UUID& id);
    // Speaks the text to assistive technologies; its log hides announcedNames(alsoHosts).
    void announce(const std::string& message, std::vector<std::string> alsoHosts = {}) const;
    // What announcements may name and their log hides: every tunnel's endpoint host names and
    // search domains, as its diagnostics report does, and `alsoHosts`.
    AnnouncedNames announcedNames(std::vector<std::string> alsoHosts = {}) const;

    // ---- control requests ----

    // Answers one control request; never throws. Main thread.
    QCoro::Task<ControlResponse> handle(ControlRequest request);
    // ControlHandling: runs handle(request) on the store's thread and replies when it is done.
    void handle(ControlRequest request, std::function<void(ControlResponse)> reply) override;
    // The summaries of every tunnel, in the store's order.
    std::vector<TunnelSummary> summaries();
    TunnelSummary summary(const backend::Tunnel& tunnel);

  Q_SIGNALS:
    void tunnelsChanged();
    void hasLoadedChanged();
    void policyChanged();
    void loadErrorChanged();

  private:
    std::shared_ptr<backend::TunnelBackend> backend_;
    Environment environment_;
    // The parts, each made over those before it.
    std::unique_ptr<TunnelList> list_;
    std::unique_ptr<TunnelMessages> messages_;
    std::unique_ptr<PolicyWatch> policy_;
    std::unique_ptr<LivePolling> polling_;
    std::unique_ptr<TunnelLoader> loader_;
    std::unique_ptr<TunnelActions> actions_;
    std::unique_ptr<TunnelEditing> editing_;
    std::unique_ptr<ControlRequests> control_;
};

}  // namespace tulvo::appcore
