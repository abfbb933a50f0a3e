#pragma once
// The interface through which the tunnel store does every platform operation on its tunnels,
// and the record in which the backend reports one tunnel.

#include <QCoro/QCoroTask>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TulvoKit/ControlMessages.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/TunnelPreferences.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::backend {

// One tunnel as the backend reports it.
struct BackendTunnel {
    UUID id = UUID();
    std::string name = {};
    std::string wgQuick = {};  // from the secret store, or from the profile for a profile-installed tunnel
    TunnelPreferences preferences = {};
    TunnelSummary::State state = TunnelSummary::State::disconnected;  // when the list was loaded
    bool isProfileInstalled = false;  // such a tunnel cannot be saved or removed by the app

    friend bool operator==(const BackendTunnel&, const BackendTunnel&) = default;
};

// Adopted by reference types only; every member is used on the main thread. Operations report
// failures by throwing a BackendError, a KeychainStore::KeychainError, an
// SystemExtensionActivator::ActivationError, a SystemError of the system unchanged, or a
// CancellationError.
class TunnelBackend {
  public:
    using StateChangeHandler = std::function<void(const UUID&, TunnelSummary::State)>;
    using ConfigurationsChangedHandler = std::function<void()>;

    virtual ~TunnelBackend() = default;

    // Told a tunnel's new state, only when it differs from the last one the backend knew.
    StateChangeHandler onStateChange;
    // Told that the system's configurations changed from outside the app.
    ConfigurationsChangedHandler onConfigurationsChanged;

    // The full list, sorted by name.
    virtual QCoro::Task<std::vector<BackendTunnel>> loadTunnels() = 0;
    // Creates the tunnel when the identifier is new, updates it otherwise.
    virtual QCoro::Task<void> save(UUID id, std::string name, std::string wgQuick,
                                   TunnelPreferences preferences) = 0;
    virtual QCoro::Task<void> remove(UUID id) = 0;
    virtual QCoro::Task<void> start(UUID id) = 0;
    virtual QCoro::Task<void> stop(UUID id) = 0;
    // Makes the tunnel's automatic connection follow its preferences.
    virtual QCoro::Task<void> applyOnDemand(UUID id, bool wait) = 0;
    // One provider message to the tunnel's running provider.
    virtual QCoro::Task<ProviderResponse> send(ProviderRequest request, UUID to) = 0;
    // The provider's text for why the tunnel's last start ended, or none. Never fails.
    virtual QCoro::Task<std::optional<std::string>> startFailure(UUID id) = 0;
    // Turns off and stops every tunnel that a profile did not install. Never fails.
    virtual QCoro::Task<void> disableUnmanagedTunnels() = 0;
    // Returns once the packet-tunnel extension is ready; `wait` waits without a limit, otherwise
    // it gives up after about 10 seconds and at once while the user must act.
    virtual QCoro::Task<void> ensureExtensionReady(bool wait) = 0;
};

}  // namespace tulvo::backend
