#pragma once
// The app's shortcuts: connect, disconnect, toggle and ask the status of a tunnel, and the
// queries that list tunnels to choose from. Desktops and scripts reach them through the session
// bus (TunnelShortcutsService); the logic is here, free of the bus, over the tunnel store.
//
// Every entry point first reads the managed policy again and waits for the tunnel list, so a
// call that arrives while the app is still starting sees the current policy and a loaded list.
// The shortcuts never open a window. Main thread only.

#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/Errors.hpp"
#include "Tulvo/backend/Tunnel.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::appcore {

// A tunnel as the shortcuts offer it: a snapshot, never updated.
struct TunnelEntity {
    UUID id;
    std::string name;
    std::string status;  // Tunnel::statusText() when made

    static TunnelEntity from(const backend::Tunnel& tunnel);
    friend bool operator==(const TunnelEntity&, const TunnelEntity&) = default;
};

// Why a shortcut failed.
class TunnelIntentError : public backend::UserFacingError {
  public:
    enum class Kind { failed, notFound };

    static TunnelIntentError failed(std::string message);
    static TunnelIntentError notFound();

    Kind kind() const noexcept { return kind_; }
    // The text shown: the message of `failed`, or "That tunnel no longer exists.".
    std::optional<std::string> errorDescription() const override;

  private:
    TunnelIntentError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// One offered shortcut, with its phrases: "{tunnel}" stands for the chosen tunnel and
// "{applicationName}" for the app's name.
struct ShortcutDescription {
    std::string intent;            // "ConnectTunnel", "DisconnectTunnel", "ToggleTunnel", "GetTunnelStatus"
    std::string title;             // "Connect Tunnel"
    std::string parameterSummary;  // "Connect {tunnel}"
    std::vector<std::string> phrases;
    std::string shortTitle;
    std::string systemImageName;
    friend bool operator==(const ShortcutDescription&, const ShortcutDescription&) = default;
};

namespace TunnelIntents {

// The type's display name, "Tunnel", and the parameter's title, also "Tunnel".
std::string entityTypeName();
std::string parameterTitle();
// The four shortcuts in the order offered.
std::vector<ShortcutDescription> appShortcuts();

// Queries; they never fail.
// The tunnels with these ids, in the store's order, each once; unknown ids are skipped.
QCoro::Task<std::vector<TunnelEntity>> entities(std::shared_ptr<TunnelStore> store, std::vector<UUID> ids);
QCoro::Task<std::vector<TunnelEntity>> suggestedEntities(std::shared_ptr<TunnelStore> store);
// Every tunnel for an empty string; otherwise those whose name contains it, case ignored,
// diacritics significant.
QCoro::Task<std::vector<TunnelEntity>> entitiesMatching(std::shared_ptr<TunnelStore> store, std::string text);

// Runs one store operation for a tunnel and returns the tunnel as the store holds it after the
// operation. Refuses state changes while the computer is managed without user toggling (before
// looking the tunnel up), a tunnel that is gone before or after, and, for a state change, a
// tunnel whose lastError the operation left set. Throws TunnelIntentError.
using StoreAction = std::function<QCoro::Task<void>(TunnelStore&, UUID)>;
QCoro::Task<backend::Tunnel> runTunnelAction(std::shared_ptr<TunnelStore> store, UUID id, bool changesState,
                                             StoreAction action);

// The intents; each answers its dialog text or throws TunnelIntentError.
QCoro::Task<std::string> connect(std::shared_ptr<TunnelStore> store, UUID id);
QCoro::Task<std::string> disconnect(std::shared_ptr<TunnelStore> store, UUID id);
// Disconnects an active tunnel ("Disconnecting {name}."), connects a disconnected or invalid one
// ("Connecting {name}."), and leaves one that is disconnecting alone ("Disconnecting {name}.").
QCoro::Task<std::string> toggle(std::shared_ptr<TunnelStore> store, UUID id);
struct Status {
    std::string value;   // the tunnel's status text
    std::string dialog;  // "{name}: {status}"
};
QCoro::Task<Status> status(std::shared_ptr<TunnelStore> store, UUID id);

// The dialog texts.
std::string connectingText(const std::string& name);
std::string disconnectingText(const std::string& name);

// Whether `name` contains `text` with letter case ignored (full case folding) and diacritics
// significant.
bool containsIgnoringCase(std::string_view name, std::string_view text);

}  // namespace TunnelIntents

}  // namespace tulvo::appcore
