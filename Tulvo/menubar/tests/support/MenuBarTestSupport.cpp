#include "Tulvo/menubar/testing/MenuBarTestSupport.hpp"

#include <QApplication>
#include <QLayout>
#include <utility>

#include "Tulvo/appcore/updater/testing/UpdateTestSupport.hpp"
#include "Tulvo/menubar/MenuBarExtra.hpp"
#include "TulvoKit/WireCodec.hpp"

namespace tulvo::menubar::testing {

using namespace std::chrono_literals;

namespace {

// Answers that no extension is installed yet; an activation waits for an administrator's
// approval while the test asks for that, and stays pending otherwise.
class QuietExtensionManager final : public backend::ExtensionManager {
  public:
    // Keeps a reference, not a copy, so a test can change the flag after construction and the next
    // activation sees it.
    explicit QuietExtensionManager(const bool& needsApproval) : needsApproval_(needsApproval) {}
    void submitRequest(backend::RequestPtr request,
                       std::weak_ptr<backend::RequestDelegate> delegate) override {
        // The delegate is held weakly: a request whose delegate is already gone is dropped without
        // an answer.
        auto answering = delegate.lock();
        if (!answering) return;
        if (request->kind != backend::Request::Kind::activation)
            answering->foundProperties(request, {});
        else if (needsApproval_)
            answering->requestNeedsUserApproval(request);
    }

  private:
    const bool& needsApproval_;
};

}  // namespace

AppFixture::AppFixture()
    : appcore::testing::InMemoryApp(std::make_shared<appcore::testing::RecordingHost>()),
      host(std::static_pointer_cast<appcore::testing::RecordingHost>(applicationHost)) {
    ensureApplication(testsupport::qt::widgetApplication());
    extensionManager = std::make_shared<QuietExtensionManager>(extensionNeedsApproval);
    // No extension is installed, and none is asked for when a tunnel needs one.
    backendActivatesExtension = false;
    static const appcore::updater::testing::SigningKey key;
    updaterSettings->strings[appcore::updater::SettingKey::feedURL] = "file:///nonexistent/feed.json";
    updaterSettings->strings[appcore::updater::SettingKey::publicKey] = key.publicBase64();
    // Only a status request gets a reply, and only once `answerStatus` has given a health;
    // anything else waits in `unanswered_`.
    service->onMessage = [this](const std::string&, const std::string& text,
                                backend::VPNService::ReplyHandler reply,
                                backend::VPNService::FailureHandler failed) {
        if (!answers_ || !answeredHealth_ ||
            WireCodec::decode<ProviderRequest>(text) != ProviderRequest::status()) {
            unanswered_.push_back(std::move(failed));
            return;
        }
        const EngineStats stats{51820, true, false, {}};
        const std::string encoded = WireCodec::encode(ProviderResponse::status(
            TunnelRuntimeStatus{*answeredHealth_, "utun3", stats, {}, startedAt_, "1.0.0"}));
        reply(backend::Data(encoded.begin(), encoded.end()));
    };
}

AppFixture::~AppFixture() = default;

void AppFixture::TearDown() {
    appcore::testing::settle();
    // The messages the provider never answered fail now, so no request waits past the test (the
    // time-outs of the backend never fire here).
    for (int round = 0; round < 10 && !unanswered_.empty(); ++round) {
        // The list is swapped out before the loop because a failure callback may send another
        // message, which would append to the vector being walked. Such a message fails in the next
        // round, ten at most.
        for (auto& failed : std::exchange(unanswered_, {}))
            failed(backend::SystemError("test", 1, "The test ended."));
        appcore::testing::settle();
    }
    model_.reset();
    appcore::testing::settle();
}

appcore::AppModel& AppFixture::model() {
    if (model_) return *model_;
    model_ = appcore::AppModel::create(appEnvironment());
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
    appcore::testing::settle();
    return id;
}

// The result is looked up by name among profile-installed tunnels, so an ordinary tunnel of the
// same name is passed over, but two profiles need different names to be told apart.
UUID AppFixture::addProfile(const std::string& name, const std::string& text, backend::VPNStatus status) {
    const std::string identifier = service->add(profile(name, text), status);
    run(store().reload());
    appcore::testing::settle();
    for (const backend::Tunnel& t : store().tunnels())
        if (t.name == name && t.isProfileInstalled) {
            profiles_[t.id] = identifier;
            return t.id;
        }
    ADD_FAILURE() << "no profile tunnel " << name;
    return UUID();
}

// Profile tunnels are found through the map `addProfile` fills, others by asking the service for
// the tunnel's id. An unknown id fails the test and gives an empty string.
std::string AppFixture::configurationIdentifier(const UUID& id) {
    if (auto it = profiles_.find(id); it != profiles_.end()) return it->second;
    backend::Configuration* configuration = service->configurationOf(id.uuidString());
    EXPECT_TRUE(configuration) << id;
    return configuration ? configuration->identifier : std::string();
}

// Later calls change only the health: after calls at 0 s and 60 s, answers still carry the start
// time 0 s. Passing none makes the provider silent again.
void AppFixture::answerStatus(std::optional<TunnelHealth> health) {
    // One session: the same start time in every answer.
    if (!answers_) startedAt_ = clock->now();
    answers_ = true;
    answeredHealth_ = health;
}

// Call `answerStatus` first if the polling pass is to find a health.
void AppFixture::report(const UUID& id, backend::VPNStatus status) {
    service->setStatus(configurationIdentifier(id), status);
    appcore::testing::settle();
    // One polling pass, so that a connected tunnel has its health.
    if (status == backend::VPNStatus::connected || status == backend::VPNStatus::reasserting)
        run(store().refreshRunning());
    appcore::testing::settle();
}

// Samples share one timestamp unless the clock moves between calls.
void AppFixture::addSample(const UUID& id, double rx, double tx) {
    store().live(id)->appendSample(backend::RateSample{clock->now(), rx, tx});
}

void AppFixture::allowUpdates(bool managed) {
    model().updates().applyPolicy(true, managed);
    appcore::testing::settle();
}

// Uses `isHidden` because `isVisible` is false for every child of a window that is not shown.
// Spacers have no widget and drop out in the cast.
std::vector<QAbstractButton*> footerButtons(const QWidget* footer) {
    std::vector<QAbstractButton*> shown;
    QLayout* column = footer->layout();
    for (int i = 0; i < column->count(); ++i)
        if (auto* b = qobject_cast<QAbstractButton*>(column->itemAt(i)->widget()); b && !b->isHidden())
            shown.push_back(b);
    return shown;
}

// Matches the accessible name exactly, not the button's text.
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

// Closed panels count too, since top-level widgets include hidden ones; an extra left alive beside
// a new one therefore fails here.
MenuBarPanel* trayPanel() {
    std::vector<MenuBarPanel*> panels;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* panel = qobject_cast<MenuBarPanel*>(window)) panels.push_back(panel);
    if (panels.size() == 1) return panels.front();
    ADD_FAILURE() << panels.size() << " tray panels";
    return nullptr;
}

}  // namespace tulvo::menubar::testing
