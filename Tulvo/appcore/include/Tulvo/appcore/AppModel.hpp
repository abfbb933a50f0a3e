#pragma once
// The app's one coordinating object. It creates the long-lived services of the app process in a
// fixed order (the updater, the extension activator, the backend, the managed-preferences source,
// the tunnel store, the app settings and the importer), wires them together when launching has
// finished, serves the control socket with the store as its handler, and keeps the bit of UI
// state that several windows share: the selected tunnel, the pending editor request, the
// window-opening actions and the files opened in the last two seconds.
//
// Main thread only. Observable: selectionChanged and editorRequestChanged are sent only when the
// value changes.
//
// What long-lived services hold of the model they hold weakly; the tasks the model starts hold
// it until they finish.

#include <QObject>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/appcore/AppSettings.hpp"
#include "Tulvo/appcore/ApplicationHost.hpp"
#include "Tulvo/appcore/Clock.hpp"
#include "Tulvo/appcore/EditorRequest.hpp"
#include "Tulvo/appcore/ImportCoordinator.hpp"
#include "Tulvo/appcore/ManagedPreferences.hpp"
#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/appcore/Updates.hpp"
#include "Tulvo/backend/SystemExtensionActivator.hpp"
#include "Tulvo/backend/TunnelBackend.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo {
class ControlSocketServer;
}  // namespace tulvo

namespace tulvo::appcore {

class AppModel : public QObject, public std::enable_shared_from_this<AppModel> {
    Q_OBJECT

  public:
    // The two hooks the backend is given into the activator.
    struct BackendHooks {
        std::function<void()> extensionWillBeNeeded;              // activates the extension
        std::function<QCoro::Task<void>(bool wait)> ensureReady;  // waits until it is ready
    };

    // How the model makes and reaches its services; members left empty take the app's own.
    struct Environment {
        std::function<std::shared_ptr<Updates>()> makeUpdates;
        std::function<std::shared_ptr<backend::SystemExtensionActivator>()> makeActivator;
        std::function<std::shared_ptr<backend::TunnelBackend>(BackendHooks)> makeBackend;
        std::function<std::shared_ptr<ManagedPreferenceSource>()> makePolicySource;
        std::function<std::shared_ptr<TunnelStore>(std::shared_ptr<backend::TunnelBackend>,
                                                   std::shared_ptr<ManagedPreferenceSource>)>
            makeStore;
        std::function<std::shared_ptr<AppSettings>()> makeSettings;
        std::function<std::shared_ptr<ImportCoordinator>(std::shared_ptr<TunnelStore>)> makeImporter;
        // Calls `changed` whenever the forced preferences may have changed, while the returned
        // object lives; default: a watcher of the managed-preferences file.
        std::function<std::unique_ptr<QObject>(const ManagedPreferenceSource&, std::function<void()> changed)>
            watchPolicy;
        // Default: sharedApplicationHost() at each use.
        std::function<std::shared_ptr<ApplicationHost>()> host;
        std::shared_ptr<Clock> clock;  // default: systemClock()
        // Default: ControlSocketLocation::defaultSocketPath().
        std::function<std::string()> controlSocketPath;
    };

    // The process's one model, made on first use with the app's own services.
    static std::shared_ptr<AppModel> shared();
    // What the app's windows give the process's one model in place of its own services (a
    // visible answer where the services' own would only log); takes effect only before the first
    // shared().
    static void setSharedEnvironment(Environment environment);
    // A model of its own (tests, or a process that is not the app).
    static std::shared_ptr<AppModel> create(Environment environment);
    ~AppModel() override;

    // ---- services, made once ----
    TunnelStore& store() const noexcept { return *store_; }
    const std::shared_ptr<TunnelStore>& sharedStore() const noexcept { return store_; }
    AppSettings& settings() const noexcept { return *settings_; }
    ImportCoordinator& importer() const noexcept { return *importer_; }
    const std::shared_ptr<ImportCoordinator>& sharedImporter() const noexcept { return importer_; }
    // Always present once the model exists.
    backend::SystemExtensionActivator* activator() const noexcept { return activator_.get(); }
    Updates& updates() const noexcept { return *updates_; }
    backend::TunnelBackend& backend() const noexcept { return *backend_; }

    // ---- shared UI state ----
    const std::optional<UUID>& selection() const noexcept { return selection_; }
    void setSelection(std::optional<UUID> id);
    const std::optional<EditorRequest>& editorRequest() const noexcept { return editorRequest_; }
    // The editor sets none when it closes.
    void setEditorRequest(std::optional<EditorRequest> request);
    const std::function<void()>& openDashboardAction() const noexcept { return openDashboardAction_; }
    const std::function<void()>& openSettingsAction() const noexcept { return openSettingsAction_; }
    bool wantsDashboard() const noexcept { return wantsDashboard_; }
    const std::vector<UUID>& interruptedByReplacement() const noexcept { return interruptedByReplacement_; }
    // The running control server; none before start() and when it could not listen.
    const std::shared_ptr<ControlSocketServer>& controlServer() const noexcept { return controlServer_; }

    // ---- operations ----
    // Once, when launching has finished: taskbar policy, policy observers, the activator's and
    // the updater's callbacks, the update policy, the control server and the first load.
    void start();
    // Re-applies the managed policy (the store's onPolicyChanged).
    void applyPolicy();
    // Stores the window-opening actions; opens a dashboard that was asked for before.
    void installWindowActions(std::function<void()> openDashboard, std::function<void()> openSettings);
    // Opens the dashboard (and brings the app to the front), or remembers to.
    void openDashboard();
    // The editor on a new tunnel with a fresh private key; nothing on a managed computer.
    void newTunnel();
    // The editor on a stored tunnel; nothing on a managed computer or for a profile's tunnel.
    void editTunnel(const backend::Tunnel& tunnel);
    // Imports the files at these URLs; URLs handed in during the last 2 seconds are dropped.
    void open(const std::vector<QUrl>& urls);
    // Starts the control server; a failure is logged and costs only the control socket.
    void startControlServer();

    // The text of a new tunnel with this private key.
    static std::string newTunnelText(const std::string& privateKeyBase64);

  Q_SIGNALS:
    void selectionChanged();
    void editorRequestChanged();

  private:
    explicit AppModel(Environment environment);
    void construct();
    std::shared_ptr<ApplicationHost> host() const;
    static QCoro::Task<void> firstLoad(std::shared_ptr<AppModel> model);
    static QCoro::Task<void> refreshPolicy(std::shared_ptr<AppModel> model);

    Environment environment_;
    std::shared_ptr<TunnelStore> store_;
    std::shared_ptr<AppSettings> settings_;
    std::shared_ptr<ImportCoordinator> importer_;
    std::shared_ptr<backend::SystemExtensionActivator> activator_;
    std::shared_ptr<Updates> updates_;
    std::shared_ptr<backend::TunnelBackend> backend_;
    std::shared_ptr<ManagedPreferenceSource> policySource_;
    std::vector<UUID> interruptedByReplacement_;
    std::optional<UUID> selection_;
    std::optional<EditorRequest> editorRequest_;
    std::function<void()> openDashboardAction_;
    std::function<void()> openSettingsAction_;
    bool wantsDashboard_ = false;
    std::vector<std::unique_ptr<QObject>> policyObservers_;
    std::map<QUrl, Date> recentOpens_;
    std::shared_ptr<ControlSocketServer> controlServer_;
};

}  // namespace tulvo::appcore
