#pragma once
// The app model of the window tests, over the services of InMemoryApp.hpp with the widget app's
// host and an extension that is installed and ready. Tests drive the windows over it and play the
// system's part through `service`.

#include <functional>
#include <memory>
#include <string>

#include "Tulvo/appcore/testing/InMemoryApp.hpp"
#include "Tulvo/appviews/WidgetServices.hpp"

namespace tulvo::app::testing {

// Answers the activator's questions: the extension is installed and ready, or, while
// `awaitingApproval`, waits for an administrator.
class TestExtensionManager final : public backend::ExtensionManager {
  public:
    void submitRequest(backend::RequestPtr request,
                       std::weak_ptr<backend::RequestDelegate> delegate) override;
    bool awaitingApproval = false;
};

class AppFixture : public appcore::testing::InMemoryApp {
  public:
    AppFixture();
    ~AppFixture();

    appcore::AppModel& model() { return *model_; }
    const std::shared_ptr<appcore::AppModel>& sharedModel() { return model_; }
    appcore::TunnelStore& store() { return model_->store(); }

    // Starts the model as the app does and lets the first load finish.
    void start();
    // Processes what is due now, virtual time standing still.
    void settle();
    // Runs a task to its end, moving virtual time on while it sleeps.
    template <class T>
    T run(QCoro::Task<T> task) {
        return appcore::testing::drive(std::move(task), *clock);
    }

    // A stored tunnel, as if it had been saved earlier; the store reloads.
    UUID addTunnel(const std::string& name, const std::string& text = cleanText(1),
                   const std::string& group = "");
    // A tunnel installed by a configuration profile; the store reloads.
    UUID addProfileTunnel(const std::string& name, const std::string& text = cleanText(1));
    // The system's configuration of a tunnel.
    backend::Configuration* configurationOf(const UUID& id) {
        return service->configurationOf(id.uuidString());
    }
    // Reports the tunnel connected, its provider answering status requests with `health` and
    // counters that grow by 2,000 received and 1,000 sent bytes with each request.
    void connect(const UUID& id, TunnelHealth health = TunnelHealth::healthy);
    void report(const UUID& id, backend::VPNStatus status);
    // One polling pass, a second of virtual time after the previous one.
    void pollOnce();
    // The managed policy; the store reads it again.
    void manage(bool allowUserToggle);

    // A configuration that the checks find nothing in.
    static std::string cleanText(int variant = 1);
    // One that has an error for the detail pane to point out (a peer without allowed IPs).
    static std::string textWithError();

    std::shared_ptr<appviews::WidgetApplicationHost> host;
    std::shared_ptr<TestExtensionManager> extensions = std::make_shared<TestExtensionManager>();
    std::uint64_t received = 0;
    std::uint64_t sent = 0;

  private:
    std::shared_ptr<appcore::AppModel> model_;
};

}  // namespace tulvo::app::testing
