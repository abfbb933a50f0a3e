// The app model over services in memory: the order in which it makes them, the steps of its
// start-up, and the shared state the windows use (dashboard, editor, opened files).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <fstream>

#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/appcore/testing/AppTestSupport.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/appcore/updater/testing/UpdateTestSupport.hpp"
#include "Tulvo/backend/testing/LogCapture.hpp"
#include "TulvoControl/ControlSocketServer.hpp"
#include "TulvoKit/WGKey.hpp"

namespace tulvo::appcore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using State = TunnelSummary::State;

// Records the requests the activator makes of the system; answers that no extension is
// installed yet, and leaves activations pending.
class RecordingExtensionManager final : public backend::ExtensionManager {
  public:
    // Holds a reference to the fixture's steps list, so extension requests fall into one sequence
    // with the other recorded start-up steps. The list must outlive the manager; the fixture
    // ensures this by declaring the model, which owns the activator, after it.
    explicit RecordingExtensionManager(std::vector<std::string>& steps) : steps_(steps) {}
    void submitRequest(backend::RequestPtr request,
                       std::weak_ptr<backend::RequestDelegate> delegate) override {
        // Any request that is not an activation is recorded as "extension properties".
        const bool activation = request->kind == backend::Request::Kind::activation;
        steps_.push_back(activation ? "extension activation" : "extension properties");
        // The delegate is held weakly, so a request whose delegate has gone is recorded but not
        // answered. The properties answer comes within this call, before submitRequest() returns.
        if (auto answering = delegate.lock(); answering && !activation)
            answering->foundProperties(request, {});
    }

  private:
    std::vector<std::string>& steps_;
};

// Builds one AppModel over fakes that the tests seed and inspect. Two lists keep apart what would
// otherwise blur: "made" gets an entry when a factory runs, "steps" when the model does something
// with what was made. A test prepares the policy, the backend and the defaults first, then calls
// model() or startAndLoad().
class AppModelTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running, so no test goes on without its
    // temporary folder.
    void SetUp() override {
        testing::ensureApplication();
        ASSERT_TRUE(folder.isValid());
    }
    // The model is dropped here and not left to the fixture's destructor, so that the second
    // settle() runs while the fakes and the folder its hooks point to still exist.
    void TearDown() override {
        testing::settle();
        model_.reset();
        testing::settle();
    }

    // Makes the model on the first call and returns the same one afterwards, so whatever a test
    // sets up before that call is in place when the services are made. The hooks capture the
    // fixture itself, so the model must not outlive it.
    AppModel& model() {
        if (model_) return *model_;
        AppModel::Environment environment;
        environment.makeUpdates = [this] {
            made.push_back("updates");
            Updates::Environment e;
            e.clock = clock;
            e.defaults = defaults;
            e.host = [this] { return std::static_pointer_cast<ApplicationHost>(host); };
            e.installPrefix = [this] { return folder.path().toStdString(); };
            // Recorded when the controller is asked for, not when Updates is made. That is why a
            // model that has not been started leaves no such step.
            e.makeController = [this](updater::UpdaterDelegate& delegate, updater::UserDriverDelegate& ui) {
                steps.push_back("updater controller");
                return updater::testing::controllerInMemory(
                    std::make_shared<updater::testing::MemorySettings>(), delegate, ui);
            };
            return std::make_shared<Updates>(e);
        };
        environment.makeActivator = [this] {
            made.push_back("activator");
            backend::SystemExtensionActivator::Environment e;
            e.manager = std::make_shared<RecordingExtensionManager>(steps);
            e.embeddedVersions = [] { return backend::SystemExtensionActivator::Versions{"1.0.0", "1"}; };
            // The activator sleeps on the virtual clock, so its waits end when a test moves the
            // clock and take no real time.
            e.sleep = [this](std::chrono::milliseconds duration) {
                return clock->sleep(duration, 0ms, CancelToken());
            };
            e.openSettings = [] {};
            return std::make_shared<backend::SystemExtensionActivator>(e);
        };
        environment.makeBackend =
            [this](AppModel::BackendHooks given) -> std::shared_ptr<backend::TunnelBackend> {
            // Keeps the hooks so that a test can call them in the backend's place, and hands out
            // the shared fake whose tunnels and call list the tests use.
            made.push_back("backend");
            hooks = std::move(given);
            return backend;
        };
        environment.makePolicySource = [this]() -> std::shared_ptr<ManagedPreferenceSource> {
            made.push_back("policy source");
            return policy;
        };
        // The store is given the backend and the policy source as arguments, so both factories
        // have to run before this one.
        environment.makeStore = [this](std::shared_ptr<backend::TunnelBackend> b,
                                       std::shared_ptr<ManagedPreferenceSource> p) {
            made.push_back("store");
            return std::make_shared<TunnelStore>(std::move(b), std::move(p),
                                                 TunnelStore::Environment{clock, announcer});
        };
        environment.makeSettings = [this] {
            made.push_back("settings");
            AppSettings::Environment e;
            // The autostart entry is placed in the temporary folder, which keeps the tests away
            // from the login items of the user who runs them.
            e.loginItem = [this]() -> std::unique_ptr<LoginItemService> {
                return std::make_unique<AutostartLoginItem>(
                    folder.filePath("autostart.desktop").toStdString(), "");
            };
            e.host = [this] { return std::static_pointer_cast<ApplicationHost>(host); };
            return std::make_shared<AppSettings>(defaults, e);
        };
        environment.makeImporter = [this](std::shared_ptr<TunnelStore> store) {
            made.push_back("importer");
            return std::make_shared<ImportCoordinator>(
                std::move(store),
                ImportCoordinator::Environment{nullptr, [] { return std::vector<IPCIDR>{}; }, announcer});
        };
        // Keeps the callback instead of watching anything: a change of policy is reported only
        // when a test calls policyChanged(). The plain QObject merely fills the place of the
        // watcher.
        environment.watchPolicy = [this](const ManagedPreferenceSource&, std::function<void()> changed) {
            steps.push_back("watch policy");
            policyChanged = std::move(changed);
            return std::make_unique<QObject>();
        };
        environment.host = [this] { return std::static_pointer_cast<ApplicationHost>(host); };
        environment.clock = clock;
        // Being asked for the path doubles as the mark of when start-up reaches the control
        // server.
        environment.controlSocketPath = [this] {
            steps.push_back("control server");
            return socketPath;
        };
        model_ = AppModel::create(environment);
        return *model_;
    }
    // Starts the model and moves the virtual clock until the store has loaded. The last settle()
    // lets the work that follows loading happen, such as opening the dashboard, before a test
    // looks at the steps.
    void startAndLoad() {
        model().start();
        testing::drive(model().store().ensureLoaded(), *clock);
        testing::settle();
    }
    // Separate from start-up because the windows may supply these actions before or after it; the
    // tests cover both orders.
    void installActions() {
        model().installWindowActions([this] { steps.push_back("dashboard"); },
                                     [this] { steps.push_back("settings"); });
    }
    // The stream is a temporary that closes at the end of its statement, so the text is in the
    // file before the path is returned.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = folder.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path) << text;
        return path;
    }
    // Counts by prefix, since a recorded call also carries further text after its verb, as in
    // "start a".
    int saves() const {
        return static_cast<int>(std::count_if(backend->calls.begin(), backend->calls.end(),
                                              [](const std::string& c) { return c.starts_with("save"); }));
    }

    // The order of the members matters. The folder comes first because the defaults and the socket
    // path are initialised from it; the model comes last so that it is destroyed before everything
    // its hooks use.
    QTemporaryDir folder;
    std::shared_ptr<testing::VirtualClock> clock = std::make_shared<testing::VirtualClock>();
    std::shared_ptr<testing::FakeBackend> backend = std::make_shared<testing::FakeBackend>();
    std::shared_ptr<testing::MemoryPolicySource> policy = std::make_shared<testing::MemoryPolicySource>();
    std::shared_ptr<testing::RecordingAnnouncer> announcer = std::make_shared<testing::RecordingAnnouncer>();
    std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
    std::shared_ptr<QSettings> defaults =
        std::make_shared<QSettings>(folder.filePath("Tulvo.conf"), QSettings::IniFormat);
    std::string socketPath = folder.filePath("control/control.sock").toStdString();
    std::vector<std::string> made;
    std::vector<std::string> steps;
    // Filled by makeBackend, so it is empty until model() has been called once.
    AppModel::BackendHooks hooks;
    std::function<void()> policyChanged;
    std::shared_ptr<AppModel> model_;
};

// Making the model is enough to run every factory once. The order is part of the contract, since
// later services are built from earlier ones.
TEST_F(AppModelTest, MakesItsServicesInOrder) {
    model();
    EXPECT_THAT(made, ElementsAre("updates", "activator", "backend", "policy source", "store", "settings",
                                  "importer"));
    ASSERT_NE(model().activator(), nullptr);
    EXPECT_TRUE(steps.empty());  // nothing starts before start()
    // The backend's hooks lead to the activator.
    model().activator()->startMonitoring();
    // The properties answer listed no installed extension, so the backend's notice that one will
    // be needed leads to an activation request.
    hooks.extensionWillBeNeeded();
    EXPECT_THAT(steps, ElementsAre("extension properties", "extension activation"));
}

// With no policy and no tunnels, start-up asks for the extension's properties but does not
// activate it. The dashboard comes last because whether there are tunnels is known only after
// loading.
TEST_F(AppModelTest, StartsInOrderAndOpensTheDashboardOfAnEmptyUnmanagedComputer) {
    installActions();
    startAndLoad();
    EXPECT_THAT(steps, ElementsAre("watch policy", "extension properties", "updater controller",
                                   "control server", "dashboard"));
    // Nothing is stored for showInDock here, so the app takes the accessory policy. The single
    // activation goes with the dashboard that opens.
    EXPECT_THAT(host->policies, ElementsAre(ApplicationHost::ActivationPolicy::accessory));
    EXPECT_EQ(host->activations, 1);
    EXPECT_EQ(model().updates().mode(), UpdateMode::user);
    ASSERT_TRUE(model().controlServer());
    EXPECT_EQ(model().controlServer()->socketPath, socketPath);
    // Start-up reads the tunnels once and saves or starts nothing.
    EXPECT_THAT(backend->calls, ElementsAre("load"));
}

// When start-up wants the dashboard but no window action is installed, the wish is kept in
// wantsDashboard(). Installing the actions carries it out and clears it, so the dashboard opens
// once.
TEST_F(AppModelTest, OpensAWantedDashboardOnceTheActionsArrive) {
    // Must be set before the model is made, so that start-up applies the regular policy from the
    // first.
    defaults->setValue("showInDock", true);
    startAndLoad();
    EXPECT_TRUE(model().wantsDashboard());
    EXPECT_THAT(host->policies, ElementsAre(ApplicationHost::ActivationPolicy::regular));
    installActions();
    EXPECT_FALSE(model().wantsDashboard());
    EXPECT_EQ(steps.back(), "dashboard");
    EXPECT_EQ(host->activations, 1);
}

// Here the activation is requested during start-up itself, ahead of the control server and without
// the backend's hook being called. The list of tunnels is empty, yet no dashboard is wanted.
TEST_F(AppModelTest, AManagedComputerActivatesTheExtensionAndOpensNoDashboard) {
    policy->manage();
    installActions();
    startAndLoad();
    EXPECT_THAT(steps, ElementsAre("watch policy", "extension properties", "updater controller",
                                   "extension activation", "control server"));
    EXPECT_EQ(model().updates().mode(), UpdateMode::managed);
    EXPECT_FALSE(model().wantsDashboard());
}

// No actions are installed on purpose: a wish for the dashboard would stay visible in
// wantsDashboard() instead of being carried out and cleared.
TEST_F(AppModelTest, ADashboardIsNotOpenedWhenThereAreTunnels) {
    backend->add("office", testing::plainText());
    startAndLoad();
    EXPECT_FALSE(model().wantsDashboard());
}

TEST_F(AppModelTest, RereadsThePolicyWhenItMayHaveChangedAndClosesTheEditorWhenManaged) {
    startAndLoad();
    model().newTunnel();
    ASSERT_TRUE(model().editorRequest());
    // These arguments lead to update mode off, while manage() without arguments leads to managed,
    // as the managed start-up test shows.
    policy->manage(true, false);
    // Called in the watcher's place. The policy is reread asynchronously, so the editor is looked
    // at only after settling.
    policyChanged();
    testing::settle();
    EXPECT_FALSE(model().editorRequest());
    EXPECT_EQ(model().updates().mode(), UpdateMode::off);

    // Becoming active reads it too.
    policy->forced.clear();
    // The watcher's callback is not called this time, so the return to an unmanaged state can come
    // only from the app becoming active.
    host->becomeActive();
    testing::settle();
    EXPECT_FALSE(model().store().policy().isManaged);
    EXPECT_EQ(model().updates().mode(), UpdateMode::user);
}

TEST_F(AppModelTest, NewTunnelOpensTheEditorOnTheTemplateWithAFreshKey) {
    // Takes the default name, which makes the new tunnel's name move on to "New Tunnel 2".
    backend->add("New Tunnel", testing::plainText());
    installActions();
    startAndLoad();
    model().newTunnel();
    ASSERT_TRUE(model().editorRequest());
    const EditorRequest first = *model().editorRequest();
    EXPECT_EQ(first.name, "New Tunnel 2");
    EXPECT_FALSE(first.tunnelID);
    EXPECT_EQ(first.preferences, TunnelPreferences());
    const std::string prefix = "[Interface]\nPrivateKey = ";
    ASSERT_TRUE(first.wgQuick.starts_with(prefix));
    // A WireGuard key is 32 bytes, which Base64 writes as 11 groups of 4 characters, padding
    // included: 44 in all.
    const std::string key = first.wgQuick.substr(prefix.size(), 44);
    EXPECT_TRUE(WGKey::fromBase64(key));
    // The key is random, so the text is compared with the template filled with that same key. The
    // template's own wording is then fixed with a placeholder.
    EXPECT_EQ(first.wgQuick, AppModel::newTunnelText(key));
    EXPECT_EQ(
        AppModel::newTunnelText("KEY"),
        "[Interface]\nPrivateKey = KEY\nAddress = \n\n[Peer]\nPublicKey = \nEndpoint = \nAllowedIPs = \n");
    EXPECT_EQ(steps.back(), "dashboard");

    // A second call replaces the open request with one that has its own id and its own key. An
    // unsaved tunnel is in no list, so the selection stays empty.
    model().newTunnel();
    EXPECT_NE(model().editorRequest()->id, first.id);
    EXPECT_NE(model().editorRequest()->wgQuick, first.wgQuick);
    EXPECT_FALSE(model().selection());
}

// The signals are recorded in one list, which shows their order as well as their number: the
// selection must already be on the tunnel when the editor request arrives.
TEST_F(AppModelTest, EditTunnelSelectsTheTunnelBeforeTheEditorOpens) {
    const UUID office = backend->add("office", testing::plainText()).id;
    backend->add("profile", testing::plainText(2), State::disconnected, true);
    startAndLoad();
    std::vector<std::string> order;
    QObject::connect(&model(), &AppModel::selectionChanged, [&] { order.push_back("selection"); });
    QObject::connect(&model(), &AppModel::editorRequestChanged, [&] { order.push_back("editor"); });
    const backend::Tunnel profile = *model().store().tunnel(std::string_view("profile"));
    // This tunnel was added with the last argument true, and asking to edit it changes neither the
    // selection nor the editor.
    model().editTunnel(profile);
    EXPECT_TRUE(order.empty());
    model().editTunnel(*model().store().tunnel(office));
    EXPECT_THAT(order, ElementsAre("selection", "editor"));
    EXPECT_EQ(model().selection(), office);
    EXPECT_EQ(model().editorRequest()->tunnelID, office);
    EXPECT_EQ(model().editorRequest()->wgQuick, testing::plainText());
}

// Both calls return without effect under a policy; editTunnel() does not even move the selection.
TEST_F(AppModelTest, NothingOpensTheEditorOnAManagedComputer) {
    policy->manage();
    const UUID office = backend->add("office", testing::plainText(), State::disconnected, true).id;
    startAndLoad();
    model().newTunnel();
    model().editTunnel(*model().store().tunnel(office));
    EXPECT_FALSE(model().editorRequest());
    EXPECT_FALSE(model().selection());
}

TEST_F(AppModelTest, ImportsAFileOpenedTwiceWithinTwoSecondsOnce) {
    // A tunnel that already exists keeps start-up from opening the dashboard, so the openings
    // counted below come from open() alone.
    backend->add("existing", testing::plainText(2));
    startAndLoad();
    installActions();
    const QUrl office =
        QUrl::fromLocalFile(QString::fromStdString(write("office.conf", testing::plainText())));
    const std::size_t dashboards = std::count(steps.begin(), steps.end(), "dashboard");

    model().open({office});
    // The import runs asynchronously; a save reaching the backend shows that it went through.
    ASSERT_TRUE(testing::waitUntil([&] { return saves() == 1; }));
    // Still inside the two seconds, by one millisecond. The repeat is dropped whole: it saves
    // nothing and does not bring up the dashboard again.
    clock->advance(1999ms);
    model().open({office});  // the dashboard window hands the same file in again
    testing::settle();
    EXPECT_EQ(saves(), 1);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "dashboard"), static_cast<long>(dashboards + 1));

    // Now exactly 2000 ms after the first opening, which is no longer within the limit. The repeat
    // at 1999 ms did not restart the time, or this opening would be dropped too.
    clock->advance(1ms);
    model().open({office});
    ASSERT_TRUE(testing::waitUntil([&] { return saves() == 2; }));
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "dashboard"), static_cast<long>(dashboards + 2));
    // The file is imported as a new tunnel, and since "office" is taken it becomes "office 2".
    EXPECT_NE(model().store().tunnel(std::string_view("office 2")), std::nullopt);
}

// Plays both halves of a replacement by hand: willReplace() notes which tunnels are connected, and
// didReplace() starts those again. Tunnel "c" was not connected and must stay out of both.
TEST_F(AppModelTest, ReconnectsTheTunnelsAReplacementOfTheExtensionInterrupted) {
    const UUID a = backend->add("a", testing::plainText(1), State::connected).id;
    const UUID b = backend->add("b", testing::plainText(2), State::connected).id;
    backend->add("c", testing::plainText(1));
    startAndLoad();
    ASSERT_TRUE(model().activator()->willReplace);
    testing::drive(model().activator()->willReplace(), *clock);
    EXPECT_THAT(model().interruptedByReplacement(), ElementsAre(a, b));

    backend->report(a, State::disconnected);
    backend->report(b, State::disconnected);
    // Clears the calls made so far, so that only starts after the replacement are counted.
    backend->calls.clear();
    // The list of interrupted tunnels is emptied at once, before the starts have happened, so the
    // same tunnels are not taken up a second time.
    model().activator()->didReplace();
    EXPECT_TRUE(model().interruptedByReplacement().empty());
    // Each try moves the virtual clock to its next waiting sleeper, because the reconnection may
    // wait on that clock between its steps.
    ASSERT_TRUE(testing::waitUntil([&] {
        clock->advanceToNext();
        return std::count_if(backend->calls.begin(), backend->calls.end(),
                             [](const std::string& c) { return c.starts_with("start"); }) == 2;
    }));
    // Looks for each start separately, since neither their order nor the calls between them are
    // fixed here.
    EXPECT_THAT(backend->calls, ::testing::Contains("start a"));
    EXPECT_THAT(backend->calls, ::testing::Contains("start b"));
}

TEST_F(AppModelTest, RunsOnWithoutTheControlSocketWhenAnotherInstanceHoldsIt) {
    // Occupies the model's own socket path first, so the model's attempt to listen there must
    // fail.
    auto other = ControlSocketServer::create(socketPath, 1024, 1.0, 1.0, ::geteuid(), 1,
                                             [](ControlRequest, ControlSocketServer::Reply) {});
    other->start();
    // The capture begins after the other server has started, so the one line expected is the
    // model's.
    backend::testing::LogCapture log;
    installActions();
    startAndLoad();
    EXPECT_FALSE(model().controlServer());
    const auto lines = log.messages("control");
    ASSERT_EQ(lines.size(), 1u);
    // Only the beginning is compared; the reason after the colon comes from the failure itself.
    EXPECT_THAT(lines[0], ::testing::StartsWith("control server could not listen at " + socketPath + ": "));
    EXPECT_EQ(steps.back(), "dashboard");  // everything else goes on
    other->stop();
}

}  // namespace
}  // namespace tulvo::appcore
