#include "MenuBarTestSupport.hpp"

#include <QSettings>
#include <utility>

#include "Tulvo/SystemExtensionActivator.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "UpdateTestSupport.hpp"

namespace tulvo::testing {

using namespace std::chrono_literals;

namespace {

// Answers that no extension is installed yet; an activation waits for an administrator's
// approval while the test asks for that, and stays pending otherwise.
class QuietExtensionManager final : public sx::ExtensionManager {
  public:
    explicit QuietExtensionManager(const bool& needsApproval) : needsApproval_(needsApproval) {}
    void submitRequest(sx::RequestPtr request, std::weak_ptr<sx::RequestDelegate> delegate) override {
        auto answering = delegate.lock();
        if (!answering) return;
        if (request->kind != sx::Request::Kind::activation)
            answering->foundProperties(request, {});
        else if (needsApproval_)
            answering->requestNeedsUserApproval(request);
    }

  private:
    const bool& needsApproval_;
};

}  // namespace

AppFixture::AppFixture() {
    ensureWidgetApplication();
    keychain::setItemStore(items);
    setSharedClipboard(clipboard);
    setSharedApplicationHost(host);
    service->onMessage = [this](const std::string&, const std::string& text,
                                ne::VPNService::ReplyHandler reply, ne::VPNService::FailureHandler failed) {
        if (!answers_ || !answeredHealth_ ||
            WireCodec::decode<ProviderRequest>(text) != ProviderRequest::status()) {
            unanswered_.push_back(std::move(failed));
            return;
        }
        const EngineStats stats{51820, true, false, {}};
        const std::string encoded = WireCodec::encode(ProviderResponse::status(
            TunnelRuntimeStatus{*answeredHealth_, "utun3", stats, {}, startedAt_, "1.0.0"}));
        reply(ne::Data(encoded.begin(), encoded.end()));
    };
}

AppFixture::~AppFixture() {
    setSharedClipboard(nullptr);
    setSharedApplicationHost(nullptr);
    keychain::setItemStore(nullptr);
}

void AppFixture::TearDown() {
    settle();
    // The messages the provider never answered fail now, so no request waits past the test (the
    // time-outs of the backend never fire here).
    for (int round = 0; round < 10 && !unanswered_.empty(); ++round) {
        for (auto& failed : std::exchange(unanswered_, {})) failed(SystemError("test", 1, "The test ended."));
        settle();
    }
    model_.reset();
    settle();
}

AppModel& AppFixture::model() {
    if (model_) return *model_;
    const auto defaults = std::make_shared<QSettings>(folder.filePath("defaults.conf"), QSettings::IniFormat);
    AppModel::Environment environment;
    environment.makeUpdates = [this, defaults] {
        Updates::Environment e;
        e.clock = clock;
        e.defaults = defaults;
        e.host = [this] { return std::static_pointer_cast<ApplicationHost>(host); };
        e.installPrefix = [this] { return folder.path().toStdString(); };
        e.makeController = [this](updater::UpdaterDelegate& delegate, updater::UserDriverDelegate& ui) {
            static const updater::testing::SigningKey key;
            updaterSettings->strings[updater::SettingKey::feedURL] = "file:///nonexistent/feed.json";
            updaterSettings->strings[updater::SettingKey::publicKey] = key.publicBase64();
            updater::UpdaterEnvironment u;
            u.settings = updaterSettings;
            u.fetcher = std::make_shared<updater::testing::TableFetcher>();
            u.scheduler = std::make_shared<updater::testing::ManualScheduler>();
            u.userDriver = std::make_shared<updater::testing::RecordingDelegates>();
            return std::make_unique<updater::StandardUpdaterController>(u, &delegate, &ui);
        };
        return std::make_shared<Updates>(e);
    };
    environment.makeActivator = [this] {
        SystemExtensionActivator::Environment e;
        e.manager = std::make_shared<QuietExtensionManager>(extensionNeedsApproval);
        e.embeddedVersions = [] { return SystemExtensionActivator::Versions{"1.0.0", "1"}; };
        e.sleep = [this](std::chrono::milliseconds duration) {
            return clock->sleep(duration, 0ms, CancelToken());
        };
        e.openSettings = [] {};
        return std::make_shared<SystemExtensionActivator>(e);
    };
    environment.makeBackend = [this, defaults](AppModel::BackendHooks) -> std::shared_ptr<TunnelBackend> {
        NetworkExtensionBackend::Environment e;
        e.service = service;
        e.defaults = defaults;
        e.sleep = [this](std::chrono::milliseconds duration) -> QCoro::Task<void> {
            auto pause = clock->sleep(duration, 0ms, CancelToken());
            co_await pause;
        };
        e.schedule = [](std::chrono::milliseconds, std::function<void()>) {
            return std::function<void()>([] {});
        };
        auto backend = std::make_shared<NetworkExtensionBackend>(e);
        backend->ensureExtensionReadyHandler = [](bool) -> QCoro::Task<void> { co_return; };
        return backend;
    };
    environment.makePolicySource = [this]() -> std::shared_ptr<ManagedPreferenceSource> { return policy; };
    environment.makeStore = [this](std::shared_ptr<TunnelBackend> b,
                                   std::shared_ptr<ManagedPreferenceSource> p) {
        return std::make_shared<TunnelStore>(std::move(b), std::move(p),
                                             TunnelStore::Environment{clock, announcer});
    };
    environment.makeSettings = [this, defaults] {
        AppSettings::Environment e;
        const std::string autostart = folder.filePath("autostart/org.tulvo.Tulvo.desktop").toStdString();
        e.loginItem = [autostart]() -> std::unique_ptr<LoginItemService> {
            return std::make_unique<AutostartLoginItem>(autostart, "[Desktop Entry]\nType=Application\n");
        };
        e.host = [this] { return std::static_pointer_cast<ApplicationHost>(host); };
        return std::make_shared<AppSettings>(defaults, e);
    };
    environment.makeImporter = [this](std::shared_ptr<TunnelStore> s) {
        return std::make_shared<ImportCoordinator>(
            std::move(s),
            ImportCoordinator::Environment{clipboard, [] { return std::vector<IPCIDR>{}; }, announcer});
    };
    environment.watchPolicy = [](const ManagedPreferenceSource&, std::function<void()>) {
        return std::make_unique<QObject>();
    };
    environment.host = [this] { return std::static_pointer_cast<ApplicationHost>(host); };
    environment.clock = clock;
    environment.controlSocketPath = [this] { return folder.filePath("control.sock").toStdString(); };
    model_ = AppModel::create(environment);
    run(model_->store().ensureLoaded());
    model_->installWindowActions([this] { opened.push_back("dashboard"); },
                                 [this] { opened.push_back("settings"); });
    return *model_;
}

bool AppFixture::eventually(const std::function<bool()>& condition) {
    return waitFor([&] {
        clock->advanceToNext();
        return condition();
    });
}

UUID AppFixture::addTunnel(const std::string& name, const std::string& text,
                           std::optional<std::string> group) {
    TunnelPreferences preferences;
    preferences.group = std::move(group);
    const UUID id = run(store().save(std::nullopt, name, text, preferences, true));
    settle();
    return id;
}

UUID AppFixture::addProfile(const std::string& name, const std::string& text, ne::VPNStatus status) {
    ne::Configuration profile;
    profile.localizedDescription = name;
    profile.isEnabled = true;
    profile.protocolConfiguration = ne::TunnelProviderProtocol{
        TulvoIdentifiers::extensionBundleID, "vpn", {{TulvoIdentifiers::wgQuickConfigKey, text}}};
    const std::string identifier = service->add(profile, status);
    run(store().reload());
    settle();
    for (const Tunnel& t : store().tunnels())
        if (t.name == name && t.isProfileInstalled) {
            profiles_[t.id] = identifier;
            return t.id;
        }
    ADD_FAILURE() << "no profile tunnel " << name;
    return UUID();
}

std::string AppFixture::configurationIdentifier(const UUID& id) {
    if (auto it = profiles_.find(id); it != profiles_.end()) return it->second;
    ne::Configuration* configuration = service->configurationOf(id.uuidString());
    EXPECT_TRUE(configuration) << id;
    return configuration ? configuration->identifier : std::string();
}

void AppFixture::answerStatus(std::optional<TunnelHealth> health) {
    // One session: the same start time in every answer.
    if (!answers_) startedAt_ = clock->now();
    answers_ = true;
    answeredHealth_ = health;
}

void AppFixture::report(const UUID& id, ne::VPNStatus status) {
    service->setStatus(configurationIdentifier(id), status);
    settle();
    // One polling pass, so that a connected tunnel has its health.
    if (status == ne::VPNStatus::connected || status == ne::VPNStatus::reasserting)
        run(store().refreshRunning());
    settle();
}

void AppFixture::addSample(const UUID& id, double rx, double tx) {
    store().live(id)->appendSample(RateSample{clock->now(), rx, tx});
}

void AppFixture::allowUpdates(bool managed) {
    model().updates().applyPolicy(true, managed);
    settle();
}

}  // namespace tulvo::testing
