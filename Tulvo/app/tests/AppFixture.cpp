#include "AppFixture.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "Tulvo/KeychainStore.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "UpdateTestSupport.hpp"

namespace tulvo::testing {

using namespace std::chrono_literals;

namespace {
constexpr const char* embeddedShortVersion = "1.0.0";
constexpr const char* embeddedVersion = "1";
}  // namespace

void TestExtensionManager::submitRequest(sx::RequestPtr request,
                                         std::weak_ptr<sx::RequestDelegate> delegate) {
    auto answering = delegate.lock();
    if (!answering) return;
    if (request->kind == sx::Request::Kind::activation) {
        if (awaitingApproval) {
            answering->requestNeedsUserApproval(request);
        } else {
            answering->didFinishWithResult(request, sx::RequestResult::completed);
        }
        return;
    }
    sx::Properties installed{TulvoIdentifiers::extensionBundleID,
                             embeddedShortVersion,
                             embeddedVersion,
                             !awaitingApproval,
                             awaitingApproval,
                             false};
    answering->foundProperties(request, {installed});
}

AppFixture::AppFixture() {
    keychain::setItemStore(items);
    defaults = std::make_shared<QSettings>(folder.filePath("defaults.conf"), QSettings::IniFormat);
    host = std::make_shared<WidgetApplicationHost>();
    setSharedApplicationHost(host);
    setSharedClipboard(clipboard);

    NetworkExtensionBackend::Environment backendEnvironment;
    backendEnvironment.service = service;
    backendEnvironment.defaults = defaults;
    backendEnvironment.sleep = [this](std::chrono::milliseconds duration) -> QCoro::Task<void> {
        auto pause = clock->sleep(duration, 0ms, CancelToken());
        co_await pause;
    };
    backendEnvironment.schedule = [](std::chrono::milliseconds, std::function<void()>) {
        return std::function<void()>([] {});
    };
    backend = std::make_shared<NetworkExtensionBackend>(backendEnvironment);

    AppModel::Environment environment;
    environment.makeUpdates = [this] {
        Updates::Environment e;
        e.clock = clock;
        e.defaults = defaults;
        e.installPrefix = [this] { return folder.path().toStdString(); };
        e.makeController = [](updater::UpdaterDelegate& delegate, updater::UserDriverDelegate& ui) {
            updater::UpdaterEnvironment u;
            u.settings = std::make_shared<updater::testing::MemorySettings>();
            u.fetcher = std::make_shared<updater::testing::TableFetcher>();
            u.scheduler = std::make_shared<updater::testing::ManualScheduler>();
            u.userDriver = std::make_shared<updater::testing::RecordingDelegates>();
            return std::make_unique<updater::StandardUpdaterController>(u, &delegate, &ui);
        };
        return std::make_shared<Updates>(e);
    };
    environment.makeActivator = [this] {
        SystemExtensionActivator::Environment e;
        e.manager = extensions;
        e.embeddedVersions = [] {
            return SystemExtensionActivator::Versions{embeddedShortVersion, embeddedVersion};
        };
        e.sleep = [this](std::chrono::milliseconds duration) {
            return clock->sleep(duration, 0ms, CancelToken());
        };
        e.openSettings = [this] {
            if (openExtensionSettings) openExtensionSettings();
        };
        return std::make_shared<SystemExtensionActivator>(e);
    };
    environment.makeBackend = [this](AppModel::BackendHooks hooks) -> std::shared_ptr<TunnelBackend> {
        backend->extensionWillBeNeeded = std::move(hooks.extensionWillBeNeeded);
        // The extension is ready whenever a tunnel connects.
        backend->ensureExtensionReadyHandler = [](bool) -> QCoro::Task<void> { co_return; };
        return backend;
    };
    environment.makePolicySource = [this]() -> std::shared_ptr<ManagedPreferenceSource> { return policy; };
    environment.makeStore = [this](std::shared_ptr<TunnelBackend> b,
                                   std::shared_ptr<ManagedPreferenceSource> p) {
        return std::make_shared<TunnelStore>(std::move(b), std::move(p),
                                             TunnelStore::Environment{clock, announcer});
    };
    environment.makeSettings = [this] {
        AppSettings::Environment e;
        e.loginItem = [this]() -> std::unique_ptr<LoginItemService> {
            return std::make_unique<AutostartLoginItem>(folder.filePath("autostart.desktop").toStdString(),
                                                        "");
        };
        return std::make_shared<AppSettings>(defaults, e);
    };
    environment.makeImporter = [this](std::shared_ptr<TunnelStore> store) {
        return std::make_shared<ImportCoordinator>(
            std::move(store),
            ImportCoordinator::Environment{clipboard, [] { return std::vector<IPCIDR>{}; }, announcer});
    };
    environment.watchPolicy = [](const ManagedPreferenceSource&, std::function<void()>) {
        return std::make_unique<QObject>();
    };
    environment.clock = clock;
    environment.controlSocketPath = [this] { return folder.filePath("control/control.sock").toStdString(); };
    model_ = AppModel::create(environment);
}

AppFixture::~AppFixture() {
    settle();
    model_.reset();
    settle();
    backend.reset();
    keychain::setItemStore(nullptr);
    setSharedApplicationHost(nullptr);
    setSharedClipboard(nullptr);
}

void AppFixture::start() {
    model_->start();
    run(model_->store().ensureLoaded());
    settle();
}

void AppFixture::settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

bool AppFixture::until(const std::function<bool()>& condition) {
    QDeadlineTimer deadline(20000);
    for (;;) {
        QCoreApplication::processEvents();
        if (condition()) return true;
        if (deadline.hasExpired()) return false;
        // Work that waits on the clock wakes when time moves on to it.
        if (!clock->advanceToNext()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

UUID AppFixture::addTunnel(const std::string& name, const std::string& text, const std::string& group) {
    std::optional<TunnelPreferences> preferences;
    if (!group.empty()) {
        preferences = TunnelPreferences{};
        preferences->group = group;
    }
    const UUID id = run(model_->store().save(std::nullopt, name, text, preferences, true));
    // Saving handed the text over with a store-only start; the tunnel is off.
    service->starts.clear();
    settle();
    return id;
}

UUID AppFixture::addProfileTunnel(const std::string& name, const std::string& text) {
    ne::Configuration profile;
    profile.localizedDescription = name;
    profile.isEnabled = true;
    profile.protocolConfiguration = ne::TunnelProviderProtocol{
        TulvoIdentifiers::extensionBundleID, "vpn", {{TulvoIdentifiers::wgQuickConfigKey, text}}};
    service->add(profile);
    run(model_->store().reload());
    settle();
    for (const Tunnel& t : model_->store().tunnels())
        if (t.isProfileInstalled && t.name == name) return t.id;
    ADD_FAILURE() << "the profile's tunnel is not listed";
    return UUID();
}

void AppFixture::report(const UUID& id, ne::VPNStatus status) {
    const ne::Configuration* configuration = configurationOf(id);
    ASSERT_TRUE(configuration);
    service->setStatus(configuration->identifier, status);
    settle();
}

void AppFixture::connect(const UUID& id, TunnelHealth health) {
    // The provider started its tunnel a little over two minutes ago; every status says so.
    const Date startedAt = clock->now() - 125s;
    service->onMessage = [this, health, startedAt](const std::string&, const std::string& text,
                                                   ne::VPNService::ReplyHandler reply,
                                                   ne::VPNService::FailureHandler) {
        const ProviderRequest request = WireCodec::decode<ProviderRequest>(text);
        if (request != ProviderRequest::status()) {
            reply(std::nullopt);
            return;
        }
        received += 2000;
        sent += 1000;
        EngineStats stats{51820, true, false, {}};
        EngineStats::Peer peer{*WGKey::fromBase64("b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=")};
        peer.lastHandshakeAgeSecs = 12;
        peer.hasSession = true;
        peer.rxBytes = received;
        peer.txBytes = sent;
        stats.peers.push_back(peer);
        const std::string encoded = WireCodec::encode(
            ProviderResponse::status(TunnelRuntimeStatus{health, "utun3", stats, {}, startedAt, "1.4.0"}));
        reply(ne::Data(encoded.begin(), encoded.end()));
    };
    report(id, ne::VPNStatus::connected);
}

void AppFixture::pollOnce() {
    clock->elapsed += 1s;
    run(model_->store().refreshRunning());
    settle();
}

void AppFixture::manage(bool allowUserToggle) {
    policy->manage(allowUserToggle);
    run(model_->store().refreshPolicy());
    settle();
}

std::string AppFixture::cleanText(int variant) {
    static const char* keys[] = {"JTA7RlFcZ3J9iJOeqbS/ytXg6/YBDBciLThDTllkb3o=",
                                 "SlVga3aBjJeirbjDztnk7/oFEBsmMTxHUl1oc36JlJ8="};
    return std::string("[Interface]\nPrivateKey = ") + keys[(variant - 1) % 2] +
           "\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=\n"
           "Endpoint = 192.0.2.7:51820\nAllowedIPs = 10.8.0.0/24\n";
}

std::string AppFixture::textWithError() {
    return "[Interface]\nPrivateKey = JTA7RlFcZ3J9iJOeqbS/ytXg6/YBDBciLThDTllkb3o=\nAddress = 10.8.0.2/32\n\n"
           "[Peer]\nPublicKey = b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=\nEndpoint = 192.0.2.7:51820\n";
}

}  // namespace tulvo::testing
