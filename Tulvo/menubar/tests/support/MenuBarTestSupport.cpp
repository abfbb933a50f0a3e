#include "MenuBarTestSupport.hpp"

#include <QApplication>
#include <QLayout>
#include <utility>

#include "Tulvo/menubar/MenuBarExtra.hpp"
#include "TulvoKit/WireCodec.hpp"
#include "UpdateTestSupport.hpp"

namespace tulvo::testing {

using namespace std::chrono_literals;

namespace {

// Answers that no extension is installed yet; an activation waits for an administrator's
// approval while the test asks for that, and stays pending otherwise.
class QuietExtensionManager final : public systemextension::ExtensionManager {
  public:
    explicit QuietExtensionManager(const bool& needsApproval) : needsApproval_(needsApproval) {}
    void submitRequest(systemextension::RequestPtr request,
                       std::weak_ptr<systemextension::RequestDelegate> delegate) override {
        auto answering = delegate.lock();
        if (!answering) return;
        if (request->kind != systemextension::Request::Kind::activation)
            answering->foundProperties(request, {});
        else if (needsApproval_)
            answering->requestNeedsUserApproval(request);
    }

  private:
    const bool& needsApproval_;
};

}  // namespace

AppFixture::AppFixture()
    : InMemoryApp(std::make_shared<RecordingHost>()),
      host(std::static_pointer_cast<RecordingHost>(applicationHost)) {
    ensureApplication(widgetApplication());
    extensionManager = std::make_shared<QuietExtensionManager>(extensionNeedsApproval);
    // No extension is installed, and none is asked for when a tunnel needs one.
    backendActivatesExtension = false;
    static const updater::testing::SigningKey key;
    updaterSettings->strings[updater::SettingKey::feedURL] = "file:///nonexistent/feed.json";
    updaterSettings->strings[updater::SettingKey::publicKey] = key.publicBase64();
    service->onMessage = [this](const std::string&, const std::string& text,
                                networkextension::VPNService::ReplyHandler reply,
                                networkextension::VPNService::FailureHandler failed) {
        if (!answers_ || !answeredHealth_ ||
            WireCodec::decode<ProviderRequest>(text) != ProviderRequest::status()) {
            unanswered_.push_back(std::move(failed));
            return;
        }
        const EngineStats stats{51820, true, false, {}};
        const std::string encoded = WireCodec::encode(ProviderResponse::status(
            TunnelRuntimeStatus{*answeredHealth_, "utun3", stats, {}, startedAt_, "1.0.0"}));
        reply(networkextension::Data(encoded.begin(), encoded.end()));
    };
}

AppFixture::~AppFixture() = default;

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
    model_ = AppModel::create(appEnvironment());
    run(model_->store().ensureLoaded());
    model_->installWindowActions([this] { opened.push_back("dashboard"); },
                                 [this] { opened.push_back("settings"); });
    return *model_;
}

UUID AppFixture::addTunnel(const std::string& name, const std::string& text,
                           std::optional<std::string> group) {
    TunnelPreferences preferences;
    preferences.group = std::move(group);
    const UUID id = run(store().save(std::nullopt, name, text, preferences, true));
    settle();
    return id;
}

UUID AppFixture::addProfile(const std::string& name, const std::string& text,
                            networkextension::VPNStatus status) {
    const std::string identifier = service->add(profile(name, text), status);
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
    networkextension::Configuration* configuration = service->configurationOf(id.uuidString());
    EXPECT_TRUE(configuration) << id;
    return configuration ? configuration->identifier : std::string();
}

void AppFixture::answerStatus(std::optional<TunnelHealth> health) {
    // One session: the same start time in every answer.
    if (!answers_) startedAt_ = clock->now();
    answers_ = true;
    answeredHealth_ = health;
}

void AppFixture::report(const UUID& id, networkextension::VPNStatus status) {
    service->setStatus(configurationIdentifier(id), status);
    settle();
    // One polling pass, so that a connected tunnel has its health.
    if (status == networkextension::VPNStatus::connected ||
        status == networkextension::VPNStatus::reasserting)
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

std::vector<QAbstractButton*> footerButtons(const QWidget* footer) {
    std::vector<QAbstractButton*> shown;
    QLayout* column = footer->layout();
    for (int i = 0; i < column->count(); ++i)
        if (auto* b = qobject_cast<QAbstractButton*>(column->itemAt(i)->widget()); b && !b->isHidden())
            shown.push_back(b);
    return shown;
}

QAbstractButton* footerButton(const QWidget* footer, const QString& title) {
    for (QAbstractButton* b : footerButtons(footer))
        if (b->accessibleName() == title) return b;
    return nullptr;
}

QSystemTrayIcon* trayIconOf(const QObject& extra) {
    return extra.findChild<QSystemTrayIcon*>();
}

MenuBarLabel* trayLabelOf(const QObject& extra) {
    return extra.findChild<MenuBarLabel*>();
}

MenuBarPanel* trayPanel() {
    std::vector<MenuBarPanel*> panels;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<MenuBarPanel*>(window)) panels.push_back(panel);
    if (panels.size() == 1) return panels.front();
    ADD_FAILURE() << panels.size() << " tray panels";
    return nullptr;
}

}  // namespace tulvo::testing
