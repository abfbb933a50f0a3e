// The store answering the control socket as the command-line client drives it: a client on its
// own thread sends one request per connection to a store served on a real socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <future>
#include <thread>

#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "TulvoControl/ControlClient.hpp"
#include "TulvoControl/ControlPeer.hpp"
#include "TulvoControl/ControlSocketServer.hpp"
#include "TulvoKit/WireCodec.hpp"

namespace tulvo::appcore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using State = TunnelSummary::State;
using testing::validText;
using testing::waitUntil;

// Each test gets its own server on its own socket, serving the same store that the fixture's
// helpers change directly. The client blocks on a second thread while the test's thread keeps the
// event loop turning, so a test can set the backend up, send a request and then read both the
// reply and the backend's recorded calls.
class StoreControlTest : public testing::StoreFixture {
  public:
    void SetUp() override {
        StoreFixture::SetUp();
        // Nothing in this fixture creates the control folder inside the fresh temporary directory;
        // making it is left to the server.
        path = dir.path().toStdString() + "/control/control.sock";
        // The base SetUp has to come first, because the server takes the store that it prepares.
        // The user id is the test process's own effective one, which is also what the client's
        // requireSameUser check meets at the other end.
        server = ControlSocketServer::create(path, 1048576, 10.0, 2.0, ::geteuid(), 32, sharedStore());
        server->start();
    }
    void TearDown() override {
        // The server was handed the shared store, so it is stopped and released before the base
        // fixture takes its parts down.
        server->stop();
        server.reset();
        StoreFixture::TearDown();
    }

    // Sends the request from another thread, as its JSON line, and runs the store's event loop
    // until the answer is back.
    ControlResponse send(const ControlRequest& request) {
        // The line is encoded here and captured by value, so the thread holds no reference to the
        // caller's request.
        const std::string line = WireCodec::encode(request);
        // The launch policy matters: a deferred task would run only inside wait or get, and
        // wait_for would report it as deferred and never as ready, so the loop below would use up
        // its whole 60 seconds.
        auto answer = std::async(std::launch::async, [this, line] {
            ControlClient client{path, 5.0, 30.0, ControlPeer::requireSameUser};
            return WireCodec::decode<ControlResponse>(client.exchange(line + "\n"));
        });
        // A wait of 0 ms only looks at the future. Blocking on it here would stop the event loop
        // that the answer depends on.
        if (!waitUntil([&] { return answer.wait_for(0ms) == std::future_status::ready; }, 60s)) {
            ADD_FAILURE() << "no answer";
            // ADD_FAILURE records the failure but does not return. The thread still uses this
            // fixture's path, so it is waited for before the function goes on to collect its
            // result.
            answer.wait();
        }
        // An exception thrown on the client's thread, such as a failed connection or an answer
        // that does not decode, is kept in the future and thrown again here, where the test can
        // report it.
        return answer.get();
    }
    // An answer of another kind becomes a text that names its case. A failed comparison then shows
    // what came instead, and a success can never be mistaken for an expected failure sentence.
    static std::string failureOf(const ControlResponse& response) {
        const auto* failure = response.as<ControlResponse::Failure>();
        return failure ? failure->message : "(not a failure: " + std::string(response.caseName()) + ")";
    }
    static std::string okOf(const ControlResponse& response) {
        const auto* ok = response.as<ControlResponse::Ok>();
        return ok ? ok->message : "(not ok: " + std::string(response.caseName()) + ")";
    }
    // ASSERT_TRUE needs a function that returns void, so this records the failure and returns an
    // empty list. Callers that take the first summary use at(0), which then throws instead of
    // reading past the end.
    static std::vector<TunnelSummary> tunnelsOf(const ControlResponse& response) {
        const auto* list = response.as<ControlResponse::Tunnels>();
        EXPECT_TRUE(list) << response.caseName();
        return list ? list->tunnels : std::vector<TunnelSummary>{};
    }
    // Taking the calls also empties the record, so each use shows only what happened since the
    // last one. Loads, the disableUnmanaged call and status requests are left out because they are
    // not the action under test; the test with rfind at position 0 is a prefix match, so "send
    // status Home" goes while "send reconnect Home" stays.
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& call : takeCalls())
            if (call != "load" && call != "disableUnmanaged" && call.rfind("send status", 0) != 0)
                out.push_back(call);
        return out;
    }

    // Members are destroyed in reverse order, so the directory, declared first, is removed after
    // the server is gone.
    QTemporaryDir dir;
    std::string path;
    std::shared_ptr<ControlSocketServer> server;
};

// Compared as a whole, typographic apostrophe included, so a failure for another reason does not
// pass for a refusal by policy.
const std::string refusal = "This computer’s tunnels are managed by your organization.";

TEST_F(StoreControlTest, ListAndStatusGiveTheSummaries) {
    EXPECT_EQ(send(ControlRequest::list()), ControlResponse::tunnels({}));
    EXPECT_EQ(send(ControlRequest::status()), ControlResponse::tunnels({}));

    const UUID office = add("Office", State::connected);
    // Added through the backend itself, since the add helper gives its tunnels a valid text.
    const UUID broken = backend->add("Broken", "nonsense", State::connected).id;
    // Office was added first, so it is entry 0. The change has to come before the reload, which is
    // when the store reads the list.
    backend->list[0].preferences.onDemand = true;
    run(store().reload());
    // The error, the runtime status and the handshake flag are put straight into the store, after
    // the reload that makes the tunnel known to it. No provider has to answer for them to show up
    // in the summary.
    store().setLastError("Couldn’t reconnect. Disconnect and connect again.", office);
    const TunnelRuntimeStatus runtime{TunnelHealth::healthy, "utun3", EngineStats{51820, true, false, {}}, {},
                                      clock->now(),          "1.4.0"};
    store().live(office)->setRuntime(runtime);
    store().live(office)->setHasCompletedHandshake(true);

    // A list and a status without a name give the same summaries; the size is asserted first
    // because the entries are then read by index.
    const auto all = tunnelsOf(send(ControlRequest::list()));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all, tunnelsOf(send(ControlRequest::status())));
    const TunnelSummary& summary = all[0];
    EXPECT_EQ(summary.id, office);
    EXPECT_EQ(summary.name, "Office");
    EXPECT_EQ(summary.state, State::connected);
    EXPECT_EQ(summary.addresses,
              (std::vector<IPCIDR>{*IPCIDR::parse("10.8.0.2/32"), *IPCIDR::parse("fd00:8::2/128")}));
    EXPECT_EQ(summary.routes.size(), 4u);
    EXPECT_TRUE(summary.onDemand);
    EXPECT_EQ(summary.runtime, runtime);
    EXPECT_EQ(summary.lastError, "Couldn’t reconnect. Disconnect and connect again.");
    EXPECT_TRUE(summary.hasCompletedHandshake);
    // A text that does not parse is invalid, whatever its connection does.
    EXPECT_EQ(all[1].id, broken);
    EXPECT_EQ(all[1].state, State::invalid);
    EXPECT_TRUE(all[1].addresses.empty());

    // A name that differs only in letter case finds its tunnel, while a misspelt one is quoted
    // back exactly as it was sent.
    EXPECT_EQ(tunnelsOf(send(ControlRequest::status("office"))).at(0).id, office);
    EXPECT_EQ(failureOf(send(ControlRequest::status("Offce"))), "No tunnel named \"Offce\".");
}

// Both names are equal once folded, so each request shows which rule decided. "office" finds the
// second tunnel although "Office" also matches when folded, so the exact match wins. "ÖFFICE"
// equals neither exactly; folding drops case and the diaeresis, both tunnels match, and the first
// is taken. An id picks its tunnel whatever the names are.
TEST_F(StoreControlTest, TunnelsAreLookedUpByIDExactNameThenFolded) {
    const UUID upper = add("Office");
    const UUID lower = add("office");
    run(store().reload());
    EXPECT_EQ(tunnelsOf(send(ControlRequest::status("office"))).at(0).id, lower);
    EXPECT_EQ(tunnelsOf(send(ControlRequest::status("ÖFFICE"))).at(0).id, upper);
    EXPECT_EQ(tunnelsOf(send(ControlRequest::status(lower.uuidString()))).at(0).id, lower);
}

// The replies use the stored name, "Home", however the request spelled it, whereas the failures
// for unknown names quote the request.
TEST_F(StoreControlTest, ActionsAnswerWhatHappened) {
    const UUID home = add("Home");
    run(store().reload());
    // Drops what the setup recorded, so the first list of actions starts at the request.
    takeCalls();
    EXPECT_EQ(okOf(send(ControlRequest::up("home"))), "Connecting Home");
    EXPECT_THAT(actions(), ElementsAre("ready", "start Home"));
    // A connected tunnel is reconnected by a message to its provider, with no stop or start. One
    // that is off goes through the connecting path instead, as the cases of the next test show, so
    // the state has to be reported before the request.
    backend->report(home, State::connected);
    backend->answer = [](const ProviderRequest&, const UUID&) { return ProviderResponse::ok(); };
    EXPECT_EQ(okOf(send(ControlRequest::reconnect("Home"))), "Reconnecting Home");
    EXPECT_THAT(actions(), ElementsAre("send reconnect Home"));
    EXPECT_EQ(okOf(send(ControlRequest::down("HOME"))), "Disconnecting Home");
    EXPECT_THAT(actions(), ElementsAre("stop Home"));

    // The backend's own words do not reach the client when a start fails; it gets the general
    // sentence.
    backend->startError =
        std::make_exception_ptr(backend::SystemError("tulvo-netd", 6, "Another tunnel is active."));
    EXPECT_EQ(failureOf(send(ControlRequest::up("Home"))), "Couldn’t connect. Try again.");
    EXPECT_EQ(failureOf(send(ControlRequest::up("Homes"))), "No tunnel named \"Homes\".");
    EXPECT_EQ(failureOf(send(ControlRequest::down("homes"))), "No tunnel named \"homes\".");
}

// An up, a down or a reconnect whose action ended up doing nothing says why: the policy now
// refuses the tunnel, the tunnel went, or the connect was cancelled.
TEST_F(StoreControlTest, AnActionThatDidNothingSaysWhy) {
    using Change = std::function<QCoro::Task<void>()>;
    // A coroutine lambda reaches its captures through the lambda object, not through the task.
    // These lambdas are kept in named constants and copied into the table so that they outlive the
    // tasks they return.
    const Change managed = [this]() -> QCoro::Task<void> {
        policy->manage(false);
        co_return;
    };
    // The reload is awaited inside the action, so by the time the action resumes the store itself
    // has forgotten the tunnel.
    const Change removed = [this]() -> QCoro::Task<void> {
        backend->list.clear();
        auto reloading = store().reload();
        co_await reloading;
    };
    // The co_return is never reached, but it makes the lambda a coroutine. Without it the
    // exception would be thrown by the call itself, before there was any task to await.
    const Change cancelled = []() -> QCoro::Task<void> {
        throw backend::CancellationError();
        co_return;
    };
    const std::string notFound = "No tunnel named \"Home\".";
    // Each row makes its change at one of two points. Connects are disturbed while the extension
    // is made ready, and so are reconnects of a tunnel that is off; a disconnect, or a reconnect
    // of a running tunnel, is disturbed during the backend's own call. An empty Change means that
    // nothing happens at that point.
    const struct {
        const char* what;
        ControlRequest request;
        State state;
        Change whileReadying;  // while the extension is made ready for a connect
        Change whileActing;    // while the backend stops the tunnel or asks its provider
        std::string expected;
    } cases[] = {
        {"up: the computer became managed",
         ControlRequest::up("Home"),
         State::disconnected,
         managed,
         {},
         refusal},
        {"up: the tunnel was removed",
         ControlRequest::up("Home"),
         State::disconnected,
         removed,
         {},
         notFound},
        {"up: cancelled",
         ControlRequest::up("Home"),
         State::disconnected,
         cancelled,
         {},
         "Connecting Home was cancelled."},
        {"down: the tunnel was removed",
         ControlRequest::down("Home"),
         State::connected,
         {},
         removed,
         notFound},
        {"reconnect: removed while its provider was asked",
         ControlRequest::reconnect("Home"),
         State::connected,
         {},
         removed,
         notFound},
        {"reconnect of a tunnel that is off: the computer became managed",
         ControlRequest::reconnect("Home"),
         State::disconnected,
         managed,
         {},
         refusal},
        {"reconnect of a tunnel that is off: the tunnel was removed",
         ControlRequest::reconnect("Home"),
         State::disconnected,
         removed,
         {},
         notFound},
        {"reconnect of a tunnel that is off: cancelled",
         ControlRequest::reconnect("Home"),
         State::disconnected,
         cancelled,
         {},
         "Reconnecting Home was cancelled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The tunnel is made anew for each row, since the row before may have removed it or left
        // it in another state.
        backend->list.clear();
        const UUID home = add("Home", c.state);
        run(store().reload());
        backend->readiness = [&c](bool) -> QCoro::Task<void> {
            // Calling an empty std::function throws, so rows without a change at this point return
            // first.
            if (!c.whileReadying) co_return;
            auto change = c.whileReadying();
            co_await change;
        };
        backend->meanwhile = c.whileActing;
        takeCalls();
        EXPECT_EQ(failureOf(send(c.request)), c.expected);
        // The change came before the start, so the start must not follow. In the rows about a
        // running tunnel this also shows that it was not restarted.
        EXPECT_THAT(actions(), ::testing::Not(::testing::Contains("start Home")));
        // The reason goes to the client alone and is not left on the tunnel as its last error. In
        // the rows that remove the tunnel the lookup comes back empty and the second half is not
        // evaluated.
        EXPECT_FALSE(store().tunnel(home) && store().tunnel(home)->lastError);
        // Lifts the management that a row may have switched on; otherwise the next row would be
        // refused before its tunnel was looked up.
        policy->forced.clear();
        backend->meanwhile = nullptr;
    }
}

TEST_F(StoreControlTest, ImportsNameTheirTunnelAsSentAndCheckTheirText) {
    TunnelPreferences kept;
    kept.group = "Work";
    const UUID lab = add("Lab");
    // Preferences that differ from the defaults, so that the replacement further down can be seen
    // to keep them.
    backend->list[0].preferences = kept;
    run(store().reload());

    EXPECT_EQ(okOf(send(ControlRequest::importConfig("Office", validText(), false))), "Imported Office");
    EXPECT_THAT(actions(), ElementsAre("save Office", "applyOnDemand Office"));
    // The clash is found although the case differs. The recorded calls were emptied just above, so
    // the exact list checked after the replacement also proves that this refused import saved
    // nothing.
    EXPECT_EQ(failureOf(send(ControlRequest::importConfig("lab", validText(), false))),
              "A tunnel named \"lab\" already exists. Pass --replace to overwrite it.");
    // The reply repeats the name as sent, but the tunnel keeps its stored name, id and
    // preferences: the backend is asked to save "Lab", and only the text changes.
    EXPECT_EQ(okOf(send(ControlRequest::importConfig("lab", validText(2), true))), "Replaced lab");
    EXPECT_THAT(actions(), ElementsAre("save Lab", "applyOnDemand Lab"));
    EXPECT_EQ(backend->find(lab)->wgQuick, validText(2));
    EXPECT_EQ(backend->find(lab)->preferences, kept);

    // The checks' own words, with the line when there is one.
    EXPECT_EQ(
        failureOf(send(ControlRequest::importConfig("Bad", "[Interface]\n\nPrivateKey = nope\n", false))),
        "Line 3: PrivateKey is not a valid WireGuard key; expected 44 base64 characters ending in '='.");
    // A leading space is refused rather than trimmed away.
    EXPECT_EQ(failureOf(send(ControlRequest::importConfig(" Bad", validText(), false))),
              "The tunnel name must not start or end with a space.");
    // Covers both failed imports: neither the bad text nor the bad name got as far as a save.
    EXPECT_TRUE(actions().empty());
}

TEST_F(StoreControlTest, ARemoveRemovesAndADiagnosticsRequestReports) {
    add("Lab");
    run(store().reload());
    const auto report = send(ControlRequest::diagnostics("lab"));
    const auto* text = report.as<ControlResponse::Diagnostics>();
    // Asserted because the report is read through this pointer on the next lines.
    ASSERT_TRUE(text);
    EXPECT_NE(text->report.find("Name: Lab\nState: disconnected (Off)\n"), std::string::npos);
    EXPECT_NE(text->report.find("== Runtime ==\n(not running)\n"), std::string::npos);
    EXPECT_NE(text->report.find("Endpoint = host-1:51820"), std::string::npos);  // addresses never included
    // The configured host is replaced by a numbered label while its port stays, as in
    // "host-1:51820" above, so the real name must not turn up anywhere in the report.
    EXPECT_EQ(text->report.find("vpn.example.net"), std::string::npos);
    EXPECT_EQ(failureOf(send(ControlRequest::diagnostics("Labs"))), "No tunnel named \"Labs\".");

    EXPECT_EQ(okOf(send(ControlRequest::remove("LAB"))), "Removed Lab");
    EXPECT_TRUE(store().tunnels().empty());
    EXPECT_EQ(failureOf(send(ControlRequest::remove("Lab"))), "No tunnel named \"Lab\".");
    // A second tunnel of the same name, because the first one is gone and the failing removal
    // needs something to find.
    add("Lab");
    run(store().reload());
    backend->removeError = std::make_exception_ptr(backend::SystemError("tulvo-netd", 13, "failed"));
    EXPECT_EQ(failureOf(send(ControlRequest::remove("Lab"))), "Couldn’t delete the tunnel. Try again.");
}

// The requests are chosen so that a different order of checks would show: "Nowhere" would give a
// failure about an unknown tunnel, and the import's text "x" one about its contents, if either
// were examined before the policy.
TEST_F(StoreControlTest, AManagedComputerRefusesBeforeLookingTheTunnelUp) {
    const UUID corp = add("Corp", State::connected, /*profile=*/true);
    run(store().reload());
    // A status with a peer and a resolved endpoint, so that there is something to hide. It is
    // stored before the policy changes, and the summary therefore has to be restricted when it is
    // made, not only when a status comes in.
    const TunnelRuntimeStatus full{
        TunnelHealth::healthy,
        "utun3",
        EngineStats{51820,
                    true,
                    false,
                    {{*WGKey::fromBase64("b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ="), "192.0.2.7:51820",
                      3, true, false, 10, 20}}},
        {{"vpn.example.net:51820", "192.0.2.7:51820"}},
        clock->now(),
        "1.4.0"};
    store().live(corp)->setRuntime(full);
    // This earlier sentence is also replaced in the summary once the computer is managed.
    store().setLastError("The tunnel is stopping.", corp);

    policy->manage(/*allowUserToggle=*/false);
    for (const auto& request :
         {ControlRequest::up("Nowhere"), ControlRequest::down("Corp"), ControlRequest::reconnect("Corp"),
          ControlRequest::remove("Nowhere"), ControlRequest::importConfig("Nowhere", "x", true)}) {
        SCOPED_TRACE(request.caseName());
        EXPECT_EQ(failureOf(send(request)), refusal);
    }
    // Letting the user toggle tunnels does not extend to removing them.
    policy->manage(/*allowUserToggle=*/true);
    EXPECT_EQ(failureOf(send(ControlRequest::remove("Corp"))), refusal);

    // Status still answers, with nothing of the configuration: no addresses, routes, peers or
    // endpoints, even from a status read before the computer became managed.
    const auto summary = tunnelsOf(send(ControlRequest::status("Corp"))).at(0);
    EXPECT_TRUE(summary.addresses.empty());
    EXPECT_TRUE(summary.routes.empty());
    // The runtime status itself stays, with its interface name; only the parts that come from the
    // configuration are emptied.
    ASSERT_TRUE(summary.runtime);
    EXPECT_TRUE(summary.runtime->stats.peers.empty());
    EXPECT_TRUE(summary.runtime->resolvedEndpoints.empty());
    EXPECT_EQ(summary.runtime->interfaceName, "utun3");
    EXPECT_EQ(summary.lastError, "This tunnel is managed by your organization. Contact your administrator.");
    const auto report = send(ControlRequest::diagnostics("Corp"));
    ASSERT_TRUE(report.as<ControlResponse::Diagnostics>());
    EXPECT_EQ(report.as<ControlResponse::Diagnostics>()->report.find("== Configuration"), std::string::npos);
}

// Which requests the policy refuses before their tunnel is looked up: none on a computer of its
// own; on a managed one every import and removal, and connecting, disconnecting and reconnecting
// too when the user may not toggle tunnels. What is not refused goes on to its own answer.
TEST_F(StoreControlTest, ThePolicyRefusesRequestsByKind) {
    using Make = ControlRequest (*)(const std::string& tunnel);
    // Captureless lambdas convert to plain function pointers, so each row can build its request
    // anew for the tunnel name that the policy calls for.
    const struct {
        Make request;
        bool refusedWhenManaged;  // the user may toggle tunnels
        bool refusedWhenManagedWithoutToggle;
    } cases[] = {
        {[](const std::string&) { return ControlRequest::list(); }, false, false},
        {[](const std::string& t) { return ControlRequest::status(t); }, false, false},
        {[](const std::string& t) { return ControlRequest::diagnostics(t); }, false, false},
        {[](const std::string& t) { return ControlRequest::up(t); }, false, true},
        {[](const std::string& t) { return ControlRequest::down(t); }, false, true},
        {[](const std::string& t) { return ControlRequest::reconnect(t); }, false, true},
        {[](const std::string& t) { return ControlRequest::remove(t); }, true, true},
        {[](const std::string&) { return ControlRequest::importConfig("Other", validText(), false); }, true,
         true},
    };
    enum class Policy { own, managed, managedWithoutToggle };
    for (const auto& c : cases) {
        // Eight requests under three policies make 24 combinations, each with a fresh list of
        // tunnels and a policy reset to unmanaged.
        for (const Policy p : {Policy::own, Policy::managed, Policy::managedWithoutToggle}) {
            const ControlRequest request = c.request(p == Policy::own ? "Home" : "Corp");
            SCOPED_TRACE(std::string(request.caseName()) + (p == Policy::own ? " on a computer of its own"
                                                            : p == Policy::managed ? " on a managed computer"
                                                                                   : " without toggling"));
            policy->forced.clear();
            backend->list.clear();
            add("Home");
            add("Corp", State::disconnected, /*profile=*/true);
            run(store().reload());
            // Applied after the reload, so the tunnels are loaded on an unmanaged computer and the
            // policy changes under them.
            if (p != Policy::own) policy->manage(/*allowUserToggle=*/p == Policy::managed);
            // For example, an up is let through when managed with toggling and refused without it,
            // while a remove is refused in both; on a computer of its own the expected value is
            // false whatever the row says.
            const bool refused = p == Policy::managed                ? c.refusedWhenManaged
                                 : p == Policy::managedWithoutToggle ? c.refusedWhenManagedWithoutToggle
                                                                     : false;
            // Two booleans are compared, so whatever is not the refusal sentence counts as let
            // through, be it a success, a list or a failure of another kind.
            EXPECT_EQ(failureOf(send(request)) == refusal, refused);
        }
    }
    policy->forced.clear();
}

}  // namespace
}  // namespace tulvo::appcore
