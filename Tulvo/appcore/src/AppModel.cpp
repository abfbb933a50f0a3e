/*
 * Builds the app's long-lived objects, joins them with callbacks and holds the UI state they
 * share. create() makes the objects in dependency order; start() then connects the policy,
 * replacement and update callbacks, opens the control server and begins the first load. Later
 * policy changes come back through applyPolicy(), which passes them on and closes an open editor
 * on a managed computer. Requests for the dashboard go through openDashboard(), which remembers
 * one until installWindowActions() has supplied the action. Callbacks stored in owned objects hold
 * the model weakly, while running coroutines hold it strongly.
 */
#include "Tulvo/appcore/AppModel.hpp"

#include <unistd.h>

#include "Text.hpp"
#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "TulvoControl/ControlSocketLocation.hpp"
#include "TulvoControl/ControlSocketServer.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WGKey.hpp"
#include "platform/log/Logger.hpp"

namespace tulvo::appcore {

using namespace std::chrono_literals;

namespace {

// A file handed in again within this time is the same request (the app delegate and the
// dashboard window both pass it on).
constexpr auto openRepeatWindow = 2s;

// The control server's limits.
constexpr std::size_t maxRequestBytes = 1048576;
constexpr double ioTimeout = 10.0;
constexpr double idleTimeout = 2.0;
constexpr int maxConnections = 32;

// Only empty members are filled, so a caller can replace one part and keep the defaults for the
// rest. The factories run later, in construct() and start(), whereas the clock is taken here.
void fillDefaults(AppModel::Environment& environment) {
    if (!environment.makeUpdates) environment.makeUpdates = [] { return std::make_shared<Updates>(); };
    if (!environment.makeActivator)
        environment.makeActivator = [] { return std::make_shared<backend::SystemExtensionActivator>(); };
    if (!environment.makeBackend) {
        environment.makeBackend =
            [](AppModel::BackendHooks hooks) -> std::shared_ptr<backend::TunnelBackend> {
            auto backend = std::make_shared<backend::NetworkExtensionBackend>();
            backend->extensionWillBeNeeded = std::move(hooks.extensionWillBeNeeded);
            backend->ensureExtensionReadyHandler = std::move(hooks.ensureReady);
            return backend;
        };
    }
    if (!environment.makePolicySource) {
        environment.makePolicySource = []() -> std::shared_ptr<ManagedPreferenceSource> {
            return std::make_shared<ManagedPreferencesSource>(TulvoIdentifiers::appBundleID);
        };
    }
    if (!environment.makeStore) {
        environment.makeStore = [](std::shared_ptr<backend::TunnelBackend> backend,
                                   std::shared_ptr<ManagedPreferenceSource> source) {
            return std::make_shared<TunnelStore>(std::move(backend), std::move(source));
        };
    }
    if (!environment.makeSettings)
        environment.makeSettings = [] {
            return std::make_shared<AppSettings>(backend::standardUserDefaults());
        };
    if (!environment.makeImporter) {
        environment.makeImporter = [](std::shared_ptr<TunnelStore> store) {
            return std::make_shared<ImportCoordinator>(std::move(store));
        };
    }
    if (!environment.watchPolicy) {
        environment.watchPolicy = [](const ManagedPreferenceSource& source,
                                     std::function<void()> changed) -> std::unique_ptr<QObject> {
            const auto* file = dynamic_cast<const ManagedPreferencesSource*>(&source);
            // Another kind of source gets no watcher; start() accepts the null and goes on without
            // one.
            if (!file) return nullptr;
            auto watcher = std::make_unique<ManagedPreferencesWatcher>(*file);
            QObject::connect(watcher.get(), &ManagedPreferencesWatcher::changed, watcher.get(),
                             std::move(changed));
            return watcher;
        };
    }
    // Looked up at each call, so a host set after the model was made is still found.
    if (!environment.host) environment.host = [] { return sharedApplicationHost(); };
    if (!environment.clock) environment.clock = systemClock();
    if (!environment.controlSocketPath)
        environment.controlSocketPath = [] { return ControlSocketLocation::defaultSocketPath(); };
}

const platform::Logger& controlLog() {
    static const platform::Logger logger(TulvoIdentifiers::appBundleID, "control");
    return logger;
}

QCoro::Task<void> rememberInterrupted(std::weak_ptr<AppModel> weak,
                                      std::function<void(std::vector<UUID>)> remember) {
    // The locked pointer is held until the coroutine ends, so the model stays alive across the
    // wait for loading.
    auto model = weak.lock();
    if (!model) co_return;
    auto loading = model->store().ensureLoaded();
    co_await loading;
    std::vector<UUID> active;
    for (const backend::Tunnel& tunnel : model->store().tunnels()) {
        if (tunnel.isActive()) active.push_back(tunnel.id);
    }
    remember(std::move(active));
}

// Takes the model by shared_ptr so that it stays alive until the store has finished, even though
// didReplace drops the returned task.
QCoro::Task<void> reconnectInterrupted(std::shared_ptr<AppModel> model, std::vector<UUID> ids) {
    auto reconnecting = model->store().reconnectInterrupted(std::move(ids));
    co_await reconnecting;
}

QCoro::Task<void> importOpened(std::shared_ptr<AppModel> model, std::vector<QUrl> urls) {
    auto importing = model->importer().importFiles(std::move(urls));
    co_await importing;
}

AppModel::Environment& sharedEnvironment() {
    // Allocated once and never freed, so it stays usable during static destruction.
    static auto* environment = new AppModel::Environment();
    return *environment;
}

}  // namespace

std::shared_ptr<AppModel> AppModel::shared() {
    // Never released while the process runs.
    static auto* model = new std::shared_ptr<AppModel>(create(sharedEnvironment()));
    return *model;
}

// Has an effect on shared() only before its first call, because the model is built there from a
// copy of this environment.
void AppModel::setSharedEnvironment(Environment environment) {
    sharedEnvironment() = std::move(environment);
}

// start() uses weak_from_this() and shared_from_this(), which work only once a shared_ptr owns the
// model, so models are made here and not on the stack.
std::shared_ptr<AppModel> AppModel::create(Environment environment) {
    std::shared_ptr<AppModel> model(new AppModel(std::move(environment)));
    model->construct();
    return model;
}

AppModel::AppModel(Environment environment) : environment_(std::move(environment)) {
    fillDefaults(environment_);
}

// The store is shared with the importer and the control server and may outlive the model, so its
// callback is cleared. Either pointer can be null here, for instance when the server could not
// listen or construct() threw early.
AppModel::~AppModel() {
    if (controlServer_) controlServer_->stop();
    if (store_) store_->onPolicyChanged = nullptr;
}

// The order matters: the backend takes hooks that hold the activator, the store takes the backend
// and the policy source, and the importer takes the store.
void AppModel::construct() {
    updates_ = environment_.makeUpdates();
    auto activator = environment_.makeActivator();
    // The backend's hooks hold the activator.
    BackendHooks hooks;
    // makeActivator may return null. This hook then does nothing and ensureReady returns a task
    // that completes at once, so the backend has no extension to wait for.
    hooks.extensionWillBeNeeded = [activator] {
        if (activator) activator->activate();
    };
    if (activator) {
        hooks.ensureReady = [activator](bool wait) { return activator->ensureReady(wait); };
    } else {
        hooks.ensureReady = [](bool) -> QCoro::Task<void> { co_return; };
    }
    backend_ = environment_.makeBackend(std::move(hooks));
    activator_ = activator;
    policySource_ = environment_.makePolicySource();
    store_ = environment_.makeStore(backend_, policySource_);
    settings_ = environment_.makeSettings();
    importer_ = environment_.makeImporter(store_);
}

std::shared_ptr<ApplicationHost> AppModel::host() const {
    return environment_.host();
}

// ---- shared UI state ----

void AppModel::setSelection(std::optional<UUID> id) {
    // Writing the same value ends here, so a view that writes back what it was just told sets off
    // no further signal.
    if (id == selection_) return;
    selection_ = id;
    Q_EMIT selectionChanged();
}

void AppModel::setEditorRequest(std::optional<EditorRequest> request) {
    if (request == editorRequest_) return;
    editorRequest_ = std::move(request);
    Q_EMIT editorRequestChanged();
}

// ---- start-up ----

QCoro::Task<void> AppModel::refreshPolicy(std::shared_ptr<AppModel> model) {
    auto refreshing = model->store_->refreshPolicy();
    co_await refreshing;
}

// An empty list opens the dashboard only on an unmanaged computer; on a managed one newTunnel()
// would refuse anyway. Both conditions are read after loading, when the list is known.
QCoro::Task<void> AppModel::firstLoad(std::shared_ptr<AppModel> model) {
    auto loading = model->store_->ensureLoaded();
    co_await loading;
    if (model->store_->tunnels().empty() && !model->store_->policy().isManaged) model->openDashboard();
}

// Needs a model owned by a shared_ptr. The store, the updater and the activator are members of the
// model and keep these lambdas, so a strong capture would form a cycle and the model would never
// be freed.
void AppModel::start() {
    const std::weak_ptr<AppModel> weak = weak_from_this();

    if (auto application = host())
        application->setActivationPolicy(AppSettings::activationPolicy(settings_->showInDock()));

    store_->onPolicyChanged = [weak] {
        if (auto model = weak.lock()) model->applyPolicy();
    };

    // The managed policy is read again whenever the forced preferences may have changed and
    // whenever the app becomes active.
    auto policyMayHaveChanged = [weak] {
        if (auto model = weak.lock()) refreshPolicy(model);
    };
    if (auto watcher = environment_.watchPolicy(*policySource_, policyMayHaveChanged))
        policyObservers_.push_back(std::move(watcher));
    if (auto application = host()) {
        // The connection ends with this context object, which the model owns. The host is shared
        // by the whole process, so a connection without it could outlast the model.
        auto context = std::make_unique<QObject>();
        QObject::connect(application.get(), &ApplicationHost::didBecomeActive, context.get(),
                         policyMayHaveChanged);
        policyObservers_.push_back(std::move(context));
    }

    if (activator_) {
        activator_->willReplace = [weak]() -> QCoro::Task<void> {
            // The ids wait in the model between the two hooks: willReplace collects the active
            // tunnels before the replacement, and didReplace reconnects them afterwards.
            return rememberInterrupted(weak, [weak](std::vector<UUID> ids) {
                if (auto model = weak.lock()) model->interruptedByReplacement_ = std::move(ids);
            });
        };
        activator_->didReplace = [weak] {
            auto model = weak.lock();
            if (!model) return;
            // Taking the list leaves it empty, so a second didReplace without a new willReplace
            // has nothing to reconnect.
            std::vector<UUID> ids = std::exchange(model->interruptedByReplacement_, {});
            reconnectInterrupted(model, std::move(ids));
        };
        activator_->startMonitoring();
    }

    // Both questions get their real answers before applyPolicy() below; the defaults in Updates
    // answer false to each. A model that is already gone also answers false, so no update is
    // allowed then.
    updates_->tunnelActive = [weak] {
        auto model = weak.lock();
        if (!model) return false;
        const auto& tunnels = model->store_->tunnels();
        return std::any_of(tunnels.begin(), tunnels.end(),
                           [](const backend::Tunnel& t) { return t.isActive(); });
    };
    updates_->allowedNow = [weak] {
        auto model = weak.lock();
        return model ? model->store_->allowsUpdatesNow() : false;
    };
    // The policy the store already holds is applied directly, without waiting for onPolicyChanged.
    updates_->applyPolicy(store_->policy().allowUpdates, store_->policy().isManaged);

    if (activator_ && store_->policy().isManaged) activator_->activate();

    startControlServer();

    // The returned task is dropped, but a QCoro coroutine runs on without it and holds its own
    // reference to the model.
    firstLoad(shared_from_this());
}

void AppModel::applyPolicy() {
    // A copy, so that the steps below all decide from the same policy even if the store's changes
    // meanwhile.
    const ManagedPolicy policy = store_->policy();
    if (activator_) updates_->applyPolicy(policy.allowUpdates, policy.isManaged);
    if (activator_ && policy.isManaged) activator_->activate();
    // A managed computer closes an open editor without saving.
    if (policy.isManaged) setEditorRequest(std::nullopt);
}

void AppModel::startControlServer() {
    const std::string path = environment_.controlSocketPath();
    auto server =
        ControlSocketServer::create(path, maxRequestBytes, ioTimeout, idleTimeout, ::geteuid(),
                                    maxConnections, std::static_pointer_cast<ControlHandling>(store_));
    try {
        server->start();
        // Kept only once start() has succeeded, so the destructor never stops a server that was
        // not listening.
        controlServer_ = server;
        controlLog().info("control server listening at %{public}s", path);
    } catch (const std::exception& error) {
        // The app runs on without its control socket.
        controlLog().error("control server could not listen at %{public}s: %{public}s", path,
                           std::string(error.what()));
    }
}

// ---- windows ----

void AppModel::openDashboard() {
    // Before the tray has installed its actions there is nothing to call. One flag stands for any
    // number of early requests, so the dashboard then opens once.
    if (openDashboardAction_) {
        openDashboardAction_();
        if (auto application = host()) application->activate();
    } else {
        wantsDashboard_ = true;
    }
}

void AppModel::installWindowActions(std::function<void()> openDashboard, std::function<void()> openSettings) {
    openDashboardAction_ = std::move(openDashboard);
    openSettingsAction_ = std::move(openSettings);
    if (wantsDashboard_) {
        // Cleared before the call, so the request is used up once. The explicit this-> is needed
        // because the parameter of the same name hides the method.
        wantsDashboard_ = false;
        this->openDashboard();
    }
}

std::string AppModel::newTunnelText(const std::string& privateKeyBase64) {
    // Only the private key is filled in; the address, the peer's key, the endpoint and the allowed
    // IPs stay blank for the user.
    return "[Interface]\n"
           "PrivateKey = " +
           privateKeyBase64 +
           "\n"
           "Address = \n"
           "\n"
           "[Peer]\n"
           "PublicKey = \n"
           "Endpoint = \n"
           "AllowedIPs = \n";
}

void AppModel::newTunnel() {
    if (store_->policy().isManaged) return;
    //: Title of the tunnel editor for a new tunnel, and the name such a tunnel starts with.
    const std::string name =
        store_->uniqueName(backend::utf8(QCoreApplication::translate("Tulvo", "New Tunnel")), std::nullopt);
    const std::string text = newTunnelText(WGKey::generatePrivate().base64());
    // The empty second field marks a tunnel the store does not have yet; editTunnel() puts the
    // tunnel's id there. The request is set before the dashboard opens, so it is already there
    // when the window appears.
    setEditorRequest(EditorRequest{UUID(), std::nullopt, name, text, TunnelPreferences()});
    openDashboard();
}

void AppModel::editTunnel(const backend::Tunnel& tunnel) {
    // Tunnels on a managed computer and those installed by a profile are not editable, so the
    // selection stays as it is too.
    if (store_->policy().isManaged || tunnel.isProfileInstalled) return;
    setSelection(tunnel.id);
    setEditorRequest(EditorRequest{UUID(), tunnel.id, tunnel.name, tunnel.wgQuick, tunnel.preferences});
    openDashboard();
}

void AppModel::open(const std::vector<QUrl>& urls) {
    const Date now = environment_.clock->now();
    // Expired entries are dropped first, which also keeps the map small. A file opened at 0 s and
    // again at 1.5 s is ignored the second time; at 2 s its entry has gone and it counts as new.
    // An ignored repeat does not renew the time.
    std::erase_if(recentOpens_, [&](const auto& entry) { return now - entry.second >= openRepeatWindow; });
    std::vector<QUrl> fresh;
    for (const QUrl& url : urls) {
        if (!recentOpens_.count(url)) fresh.push_back(url);
    }
    // When every file is a repeat, the dashboard is not brought forward again either.
    if (fresh.empty()) return;
    for (const QUrl& url : fresh) recentOpens_[url] = now;
    openDashboard();
    importOpened(shared_from_this(), std::move(fresh));
}

}  // namespace tulvo::appcore
