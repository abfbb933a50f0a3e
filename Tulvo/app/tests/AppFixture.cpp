/*
 * Builds an AppModel over in-memory services and virtual time, and plays the system's side for it.
 * Tunnels are added through the store or the service, statuses are reported through the service,
 * and each such step ends in settle(), so that its effects are in place when the helper returns.
 * The tunnel's provider is one message handler in the service, set by connect() and counting in
 * the fixture's own fields.
 */
#include "AppFixture.hpp"

#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"

namespace tulvo::app::testing {

using namespace std::chrono_literals;

void TestExtensionManager::submitRequest(backend::RequestPtr request,
                                         std::weak_ptr<backend::RequestDelegate> delegate) {
    // Answers are given inside this call, so the delegate is held until it returns; once it is
    // gone, the request is dropped.
    auto answering = delegate.lock();
    if (!answering) return;
    if (request->kind == backend::Request::Kind::activation) {
        if (awaitingApproval) {
            // No result follows later: the request is not kept, so clearing awaitingApproval
            // affects only requests submitted afterwards.
            answering->requestNeedsUserApproval(request);
        } else {
            answering->didFinishWithResult(request, backend::RequestResult::completed);
        }
        return;
    }
    backend::Properties installed{TulvoIdentifiers::extensionBundleID,
                                  appcore::testing::InMemoryApp::embeddedShortVersion,
                                  appcore::testing::InMemoryApp::embeddedVersion,
                                  !awaitingApproval,
                                  awaitingApproval,
                                  false};
    answering->foundProperties(request, {installed});
}

AppFixture::AppFixture()
    : appcore::testing::InMemoryApp(std::make_shared<appviews::WidgetApplicationHost>()),
      host(std::static_pointer_cast<appviews::WidgetApplicationHost>(applicationHost)) {
    // Has to come before appEnvironment(), from which the model is created.
    extensionManager = extensions;
    model_ = appcore::AppModel::create(appEnvironment());
}

AppFixture::~AppFixture() {
    // Work already due runs while the model still exists; the second settle() takes what its
    // release leaves queued. A copy of sharedModel() still held elsewhere keeps the model alive.
    settle();
    model_.reset();
    settle();
}

void AppFixture::start() {
    model_->start();
    run(model_->store().ensureLoaded());
    settle();
}

void AppFixture::settle() {
    tulvo::appcore::testing::settle();
}

// Empties service->starts as a whole, so starts recorded before this call are lost too. An empty
// group saves no preferences at all.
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
    service->add(profile(name, text));
    run(model_->store().reload());
    settle();
    // The first match wins, so profile tunnels need distinct names; a stored tunnel of the same
    // name is passed over.
    for (const backend::Tunnel& t : model_->store().tunnels())
        if (t.isProfileInstalled && t.name == name) return t.id;
    ADD_FAILURE() << "the profile's tunnel is not listed";
    return UUID();
}

void AppFixture::report(const UUID& id, backend::VPNStatus status) {
    const backend::Configuration* configuration = configurationOf(id);
    // A failed assertion leaves only this function; the calling test runs on.
    ASSERT_TRUE(configuration);
    service->setStatus(configuration->identifier, status);
    settle();
}

void AppFixture::connect(const UUID& id, TunnelHealth health) {
    // The provider started its tunnel a little over two minutes ago; every status says so.
    const Date startedAt = clock->now() - 125s;
    // The service holds one handler, so a later connect() replaces the health and start time for
    // every tunnel. It has to be set before report(), whose settle() may already bring a request.
    service->onMessage = [this, health, startedAt](const std::string&, const std::string& text,
                                                   backend::VPNService::ReplyHandler reply,
                                                   backend::VPNService::FailureHandler) {
        const ProviderRequest request = WireCodec::decode<ProviderRequest>(text);
        if (request != ProviderRequest::status()) {
            reply(std::nullopt);
            return;
        }
        // The counters are never reset, not even by another connect(): the first answer says 2,000
        // and 1,000, the third 6,000 and 3,000.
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
        reply(backend::Data(encoded.begin(), encoded.end()));
    };
    report(id, backend::VPNStatus::connected);
}

void AppFixture::pollOnce() {
    // The clock moves first, so that the pass already sees the new time.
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
    return appcore::testing::plainText(variant);
}

// Written out in full and not derived from cleanText(), so changes there leave it as it is.
std::string AppFixture::textWithError() {
    return "[Interface]\nPrivateKey = JTE5CxOuZ7E4lRPqlxG/fsNh9/WDHEuqNYkZItthq0e=\nAddress = 10.8.0.2/32\n\n"
           "[Peer]\nPublicKey = b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=\nEndpoint = 192.0.2.7:51820\n";
}

}  // namespace tulvo::app::testing
