// Connect, disconnect, toggle, reconnect, the waits after an extension replacement and a
// restart, and the start failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/backend/SystemExtensionActivator.hpp"

namespace tulvo::appcore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using State = TunnelSummary::State;
using testing::validText;

class StoreActionsTest : public testing::StoreFixture {
  protected:
    // Loads and status requests are left out because these tests do not check them. Reading also
    // empties the record, so each call returns only what has happened since the one before.
    std::vector<std::string> actions() {
        return takeCallsExcept({"load", "disableUnmanaged", "send status"});
    }
};

TEST_F(StoreActionsTest, ToggleActsByTheTunnelsState) {
    // Only a tunnel that is down, or invalid, is started; one that is disconnecting is left alone,
    // and the rest are stopped, even while still connecting. "ready wait" records that the caller
    // passed true for waiting; with false the record says "ready".
    const struct {
        State state;
        std::vector<std::string> calls;
    } cases[] = {
        {State::disconnecting, {}},
        {State::connecting, {"stop Home"}},
        {State::connected, {"stop Home"}},
        {State::reasserting, {"stop Home"}},
        {State::disconnected, {"ready wait", "start Home"}},
        {State::invalid, {"ready wait", "start Home"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(State(c.state).rawValue());
        // Leaves one tunnel named Home per case.
        backend->list.clear();
        const UUID id = add("Home", c.state);
        load();
        // Drops what the load recorded, so that only the toggle's calls are compared.
        takeCalls();
        run(store().toggle(id, true));
        EXPECT_EQ(actions(), c.calls);
        // Lets work that the toggle left running finish before the next case replaces the list.
        testing::settle();
    }
    // An id that no tunnel has is ignored: not even the extension is asked whether it is ready.
    run(store().toggle(UUID(), true));
    EXPECT_TRUE(actions().empty());
}

TEST_F(StoreActionsTest, ASuccessfulConnectClearsTheOldResult) {
    const UUID id = add("Home");
    load();
    store().setLastError("Couldn’t connect. Try again.", id);
    // Going from connecting to disconnected is what counts as a failed start. The reason must be
    // in place before the second report, and it reaches the tunnel only once settle has run.
    backend->report(id, State::connecting);
    backend->startFailures[id] = "The endpoint could not be resolved.";
    backend->report(id, State::disconnected);
    testing::settle();
    // Makes sure there is something to clear; otherwise the last expectation would hold without
    // connect doing anything.
    ASSERT_TRUE(stored(id).startFailure);
    takeCalls();

    run(store().connect(id, false));
    EXPECT_THAT(actions(), ElementsAre("ready", "start Home"));
    EXPECT_EQ(stored(id).lastError, std::nullopt);
    EXPECT_EQ(stored(id).startFailure, std::nullopt);
}

// Each case gets its own backend and store, so an arranged failure cannot reach the next one. The
// recorded calls show how far connect got: a failure of the readiness check ends it before "start
// Home".
TEST_F(StoreActionsTest, ConnectFailuresBecomeTheLastError) {
    const struct {
        const char* what;
        std::function<void(testing::FakeBackend&)> arrange;
        std::optional<std::string> lastError;
        std::vector<std::string> calls;
    } cases[] = {
        {"the extension needs approval",
         [](testing::FakeBackend& b) {
             b.readiness = [](bool) -> QCoro::Task<void> {
                 throw backend::SystemExtensionActivator::ActivationError("Allow the extension first.");
                 // Not reached, but it makes the lambda a coroutine. The exception is then stored
                 // in the task and thrown where the store awaits it, and not from the call itself.
                 co_return;
             };
         },
         "Allow the extension first.",
         {"ready"}},
        {"the wait is cancelled",
         [](testing::FakeBackend& b) {
             b.readiness = [](bool) -> QCoro::Task<void> {
                 // A cancelled wait is not a failure to show, so no last error is left, but the
                 // start does not happen either.
                 throw backend::CancellationError();
                 co_return;
             };
         },
         std::nullopt,
         {"ready"}},
        {"the system refuses the start",
         [](testing::FakeBackend& b) {
             b.startError =
                 std::make_exception_ptr(backend::SystemError("tulvo-netd", 6, "Another tunnel is active."));
         },
         "Couldn’t connect. Try again.",
         {"ready", "start Home"}},
        {"the configuration is disabled",
         [](testing::FakeBackend& b) {
             // The same kind of error as in the case above with another code. Code 2 gets advice
             // of its own, while 6 gets the general text; the message from the system is not shown
             // in either.
             b.startError = std::make_exception_ptr(
                 backend::SystemError("tulvo-netd", 2, "The configuration is not enabled."));
         },
         "This tunnel is turned off in the system’s VPN settings. Save it again to turn it on, then connect "
         "again.",
         {"ready", "start Home"}},
        {"the keyring is locked",
         [](testing::FakeBackend& b) {
             b.startError = std::make_exception_ptr(backend::BackendError::configurationUnreadable());
         },
         "Couldn’t read this tunnel from your keyring. Unlock the keyring and try again.",
         {"ready", "start Home"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = std::make_shared<testing::FakeBackend>();
        const UUID id = fresh->add("Home", validText()).id;
        c.arrange(*fresh);
        TunnelStore store(fresh, policy, TunnelStore::Environment{clock, announcer});
        // The store has to list the tunnel before connect can act on it. The calls of this load
        // are cleared below.
        run(store.reload());
        fresh->calls.clear();
        run(store.connect(id, false));
        EXPECT_EQ(store.tunnel(id)->lastError, c.lastError);
        std::vector<std::string> calls;
        for (const auto& call : fresh->calls)
            if (call != "load") calls.push_back(call);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(StoreActionsTest, AConfigurationThatDoesNotParseIsNotStarted) {
    // The text does not parse, and connect finds that out before it asks for the extension, so not
    // even "ready wait" is recorded. The advice depends on who can mend it: the user for their own
    // tunnel, the administrator for one from a profile.
    const UUID mine = backend->add("Mine", "broken").id;
    const UUID corp = backend->add("Corp", "broken", State::disconnected, true).id;
    load();
    takeCalls();
    run(store().connect(mine, true));
    run(store().connect(corp, true));
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(stored(mine).lastError, "The configuration is invalid. Edit the tunnel to fix it.");
    EXPECT_EQ(stored(corp).lastError, "This tunnel’s configuration is invalid. Contact your administrator.");
}

TEST_F(StoreActionsTest, WhatChangesWhileConnectWaitsForTheExtensionIsRespected) {
    const struct {
        const char* what;
        std::function<void(StoreActionsTest&, const UUID&)> meanwhile;
    } cases[] = {
        {"the tunnel is deleted",
         [](StoreActionsTest& t, const UUID&) { t.backend->list.clear(), t.load(); }},
        {"the computer becomes managed", [](StoreActionsTest& t, const UUID&) { t.policy->manage(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend->list.clear();
        // Undoes the policy that an earlier case may have set.
        policy->forced.clear();
        const UUID id = add("Home");
        load();
        auto gate = std::make_shared<backend::Gate>();
        // The suspended coroutine reads gate through the lambda object stored in readiness. That
        // object must therefore stay in place until the wait is over, which is why readiness is
        // reset only at the end of the case.
        backend->readiness = [gate](bool) -> QCoro::Task<void> { co_await gate->wait(); };
        bool done = false;
        // The lambda captures nothing and takes all it needs as parameters. The lambda object is
        // gone at the end of the statement while its coroutine is still suspended, so captures
        // would dangle; the id is copied into the coroutine, and the two references outlive it.
        [](TunnelStore& s, UUID tunnel, bool& finished) -> QCoro::Task<void> {
            auto connecting = s.connect(tunnel, true);
            co_await connecting;
            finished = true;
        }(store(), id, done);
        // Connect is now suspended at the gate, past the checks it made on entry. It has to look
        // again after the wait, or it would start a tunnel that is gone or no longer the user's to
        // start.
        c.meanwhile(*this, id);
        // Discards the readiness request, and the load of the first case, so that a start after
        // the gate opens would be the only thing left to see.
        takeCalls();
        gate->open();
        testing::settle();
        EXPECT_TRUE(done);
        EXPECT_TRUE(actions().empty());
        // In the first case the tunnel no longer exists, so there is nothing to check on it.
        if (auto t = store().tunnel(id)) {
            EXPECT_EQ(t->lastError, std::nullopt);
        }
        EXPECT_TRUE(announcer->said.empty());
        backend->readiness = nullptr;
    }
}

TEST_F(StoreActionsTest, AManagedComputerLetsTheUserActOnlyWhereThePolicySays) {
    const UUID corp = add("Corp", State::disconnected, true);
    add("Home");
    policy->manage(/*allowUserToggle=*/true);
    load();
    // The second tunnel in the backend's list. The id is taken from there because the store does
    // not list Home under this policy.
    const UUID home = backend->list[1].id;
    takeCalls();
    run(store().connect(home, false));
    EXPECT_TRUE(actions().empty());  // not a tunnel of the profile (and not listed)
    run(store().connect(corp, false));
    EXPECT_THAT(actions(), ElementsAre("ready", "start Corp"));

    // The policy is read at the time of the action, without another load: disconnect, reconnect
    // and connect are all refused now. They are refused silently, with no last error on the
    // tunnel.
    policy->manage(/*allowUserToggle=*/false);
    run(store().disconnect(corp));
    run(store().reconnect(corp, false));
    run(store().connect(corp, false));
    EXPECT_TRUE(actions().empty());
    EXPECT_EQ(stored(corp).lastError, std::nullopt);
}

TEST_F(StoreActionsTest, DisconnectFailuresAreShownOnTheTunnel) {
    const UUID id = add("Home", State::connected);
    load();
    backend->stopError = std::make_exception_ptr(backend::SystemError("tulvo-netd", 13, "failed"));
    run(store().disconnect(id));
    EXPECT_EQ(stored(id).lastError, "Couldn’t disconnect. Try again.");
    // The failure is also spoken, with the tunnel's name in front because the text alone does not
    // say which one it is.
    EXPECT_THAT(announcer->said, ElementsAre("Home, Couldn’t disconnect. Try again."));
    // An unknown tunnel reaches the backend, whose refusal has nowhere to show.
    backend->stopError = nullptr;
    takeCalls();
    run(store().disconnect(UUID()));
    EXPECT_EQ(actions().size(), 1u);
}

// A connected or reasserting tunnel is asked to reconnect over its open session; in the other two
// states there is no request and the tunnel goes through connect. A refusal shows the extension's
// own reason, but on a managed computer a general text takes its place.
TEST_F(StoreActionsTest, ReconnectAsksTheExtensionOfAConnectedTunnelAndConnectsAnyOther) {
    const struct {
        const char* what;
        State state;
        bool managed;
        // Null where the extension is not expected to be asked. The case that only throws has to
        // name its return type, since a lambda without a return statement would otherwise return
        // void and not fit here.
        std::function<ProviderResponse(const ProviderRequest&, const UUID&)> answer;
        std::vector<std::string> calls;
        std::optional<std::string> lastError;
    } cases[] = {
        {"accepted",
         State::connected,
         false,
         [](auto&, auto&) { return ProviderResponse::ok(); },
         {"send reconnect Corp"},
         std::nullopt},
        {"no answer",
         State::reasserting,
         false,
         [](auto&, auto&) -> ProviderResponse { throw backend::BackendError::timedOut(); },
         {"send reconnect Corp"},
         "The tunnel is not responding. Disconnect it and connect again."},
        {"refused",
         State::connected,
         false,
         [](auto&, auto&) { return ProviderResponse::failure("The tunnel is stopping."); },
         {"send reconnect Corp"},
         "The tunnel is stopping."},
        {"refused on a managed computer",
         State::connected,
         true,
         [](auto&, auto&) { return ProviderResponse::failure("The tunnel is stopping."); },
         {"send reconnect Corp"},
         "Couldn’t reconnect. Disconnect and connect again."},
        {"connecting", State::connecting, false, nullptr, {"ready", "start Corp"}, std::nullopt},
        {"disconnecting", State::disconnecting, false, nullptr, {"ready", "start Corp"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = std::make_shared<testing::FakeBackend>();
        auto rules = std::make_shared<testing::MemoryPolicySource>();
        // The same flag also marks the tunnel as installed by a profile below, because a managed
        // computer lists no others.
        if (c.managed) rules->manage();
        const UUID id = fresh->add("Corp", validText(), c.state, c.managed).id;
        TunnelStore store(fresh, rules, TunnelStore::Environment{clock, announcer});
        run(store.reload());
        // Set after the reload, so a request sent while loading does not get this answer.
        fresh->answer = c.answer;
        fresh->calls.clear();
        run(store.reconnect(id, false));
        std::vector<std::string> calls;
        for (const auto& call : fresh->calls)
            if (call != "load" && call.rfind("send status", 0) != 0) calls.push_back(call);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(store.tunnel(id)->lastError, c.lastError);
        // Lets remaining work finish while the store and the backend of this case still exist.
        testing::settle();
    }
}

TEST_F(StoreActionsTest, TunnelsInterruptedByAReplacementComeBackOnceTheyAreDown) {
    // With no tunnels to bring back, it returns without a single wait on the clock.
    run(store().reconnectInterrupted({}));
    EXPECT_TRUE(clock->requested.empty());

    const UUID down = add("Down", State::connected);
    const UUID stuck = add("Stuck", State::connected);
    const UUID back = add("Back", State::connected);
    load();
    takeCalls();
    // "Down" goes down at its fourth check; "Stuck" never does; "Back" is up again by itself:
    // both are checked 50 times and left alone.
    int checks = 0;
    backend->onStart = [this](const UUID& id) { backend->report(id, State::connecting); };
    clock->requested.clear();
    bool done = false;
    // The ids are moved into the coroutine, which outlives this statement; done and the store are
    // references to objects that outlive the coroutine.
    [](TunnelStore& s, std::vector<UUID> ids, bool& finished) -> QCoro::Task<void> {
        auto reconnecting = s.reconnectInterrupted(std::move(ids));
        co_await reconnecting;
        finished = true;
    }(store(), {down, stuck, back}, done);
    // Nothing else moves the clock, so each round ends one wait and lets the store check again.
    while (!done) {
        // The first check happens before any wait. A report made ahead of the third advance is
        // therefore seen by the fourth check, after three waits.
        if (++checks == 3) backend->report(down, State::disconnected);
        clock->advanceToNext();
        testing::settle();
    }
    EXPECT_THAT(actions(), ElementsAre("ready", "start Down"));
    // Only waits of 100 ms are counted, so other waits on the same clock do not matter. Down adds
    // 3, Stuck and Back 50 each, 103 in all.
    const auto checksOf100ms = std::count(clock->requested.begin(), clock->requested.end(), 100ms);
    EXPECT_EQ(checksOf100ms, 3 + 50 + 50);
}

TEST_F(StoreActionsTest, ARestartConnectsAgainAfterTheTunnelWentDownOrAfterAbout5Seconds) {
    const UUID id = add("Home", State::connected);
    load();
    takeCalls();
    // Here the stop takes the tunnel down at once, so the restart goes straight on to the start
    // and the clock has not moved.
    run(store().restart(id, true));
    EXPECT_THAT(actions(), ElementsAre("stop Home", "ready wait", "start Home"));
    EXPECT_EQ(clock->elapsed, 0ms);

    backend->report(id, State::connected);
    // The stop is now recorded but leaves the tunnel connected. The restart waits for it on the
    // clock, gives up after about 5 seconds and starts it all the same.
    backend->stopDisconnects = false;
    takeCalls();
    // elapsed is a running total, so the wait is measured as a difference.
    const auto before = clock->elapsed;
    run(store().restart(id, false));
    EXPECT_THAT(actions(), ElementsAre("stop Home", "ready", "start Home"));
    EXPECT_GE(clock->elapsed - before, 5000ms);
}

TEST_F(StoreActionsTest, AFailedStartKeepsTheExtensionsReasonAndSaysSoWhenNothingElseIsShown) {
    const UUID id = add("Home");
    load();
    backend->startFailures[id] = "The endpoint vpn.example.net could not be resolved.";
    backend->report(id, State::connecting);
    backend->report(id, State::disconnected);
    EXPECT_TRUE(announcer->said.empty());  // not at once
    testing::settle();
    // The tunnel keeps the detailed reason, while the announcement uses the general sentence.
    EXPECT_EQ(stored(id).startFailure, "The endpoint vpn.example.net could not be resolved.");
    EXPECT_THAT(announcer->said, ElementsAre("Home, Couldn’t connect. Try again."));

    // With a last error shown, nothing more is said; a tunnel that is no longer down keeps nothing.
    announcer->said.clear();
    store().setLastError("Couldn’t connect. Try again.", id);
    // Setting a last error may be announced as well. Clearing again leaves only what the failed
    // start would say.
    announcer->said.clear();
    backend->report(id, State::connecting);
    backend->report(id, State::disconnected);
    testing::settle();
    EXPECT_TRUE(announcer->said.empty());
    backend->report(id, State::connecting);
    backend->report(id, State::disconnected);
    // The tunnel is connecting again before settle lets the reason of the failed start arrive.
    // That reason belongs to an attempt that is over, so it must not be put on the new one.
    backend->report(id, State::connecting);
    testing::settle();
    EXPECT_EQ(stored(id).startFailure, std::nullopt);
}

}  // namespace
}  // namespace tulvo::appcore
