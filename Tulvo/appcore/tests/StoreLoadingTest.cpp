// The store's list: loading, lookup, grouping, overall health and the backend's state reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "Tulvo/appcore/testing/StoreTestSupport.hpp"

namespace tulvo::appcore {
namespace {

using ::testing::ElementsAre;
using State = TunnelSummary::State;
using testing::validText;

// Drives a TunnelStore over a fake backend and checks what it lists, finds, groups, reports and
// announces. Most tests fill the backend's list, load it, then change the backend or call the
// callbacks the store hangs on it. Gates hold a load or a readiness check open, so a test decides
// the order in which overlapping tasks end. Changes reach the store either directly, through a
// callback, or later on the event loop, and settle() separates the two. Table tests build a new
// backend and store for each case, so no state passes between cases.
class StoreLoadingTest : public testing::StoreFixture {};

TEST_F(StoreLoadingTest, AFailedFirstLoadCountsAsLoadedAndIsRetriedOnlyByReload) {
    struct Case {
        const char* what;
        std::exception_ptr error;
        // The text the user sees. For a SystemError it depends on the code: 15 and 16 have their
        // own advice, while 12 gets the general sentence and its own message is not shown.
        const char* expected;
    } cases[] = {
        {"an error of the system",
         std::make_exception_ptr(backend::SystemError("tulvo-netd", 12, "tulvo-netd cannot be reached.")),
         "Couldn’t load your tunnels."},
        {"a user-facing error", std::make_exception_ptr(backend::BackendError::configurationUnreadable()),
         "Couldn’t read this tunnel from your keyring. Unlock the keyring and try again."},
        // The first start after the package is installed, before the user logged in again.
        {"a socket that refuses the user",
         std::make_exception_ptr(
             backend::SystemError("tulvo-netd", 15, "tulvo-netd refused the connection.")),
         "Tulvo may not use tulvo-netd yet: your user is not in the group netdev in this session. Join it "
         "with "
         "“sudo usermod -aG netdev $USER”, then log out and log in again."},
        {"no service", std::make_exception_ptr(backend::SystemError("tulvo-netd", 16, "not running")),
         "tulvo-netd is not running. Start it with “sudo systemctl start tulvo-netd”."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new backend and store per case: the load counter starts at zero and the store has not
        // loaded yet.
        auto fresh = std::make_shared<testing::FakeBackend>();
        TunnelStore store(fresh, policy, TunnelStore::Environment{clock, announcer});
        fresh->add("Home", validText());
        // The tunnel is already in the backend, so an empty list below comes from the failure, and
        // the later reload has something to find.
        fresh->loadError = c.error;
        run(store.ensureLoaded());
        EXPECT_TRUE(store.hasLoaded());
        EXPECT_EQ(store.loadError(), c.expected);
        EXPECT_TRUE(store.tunnels().empty());
        // The error is still set here. A counter that stays at 1 shows that a failed first load is
        // not tried again by ensureLoaded().
        run(store.ensureLoaded());
        EXPECT_EQ(fresh->loads, 1);

        fresh->loadError = nullptr;
        run(store.reload());
        EXPECT_EQ(store.loadError(), std::nullopt);
        EXPECT_EQ(store.tunnels().size(), 1u);
        // Lets queued work run while this case's store still exists, since the store ends with the
        // loop body.
        testing::settle();
    }
}

TEST_F(StoreLoadingTest, CallersOfTheFirstLoadShareIt) {
    add("Home");
    // Keeps the first load pending, so that the second caller arrives in the middle of it.
    auto gate = std::make_shared<backend::Gate>();
    backend->loadGates.push_back(gate);
    int finished = 0;
    // The lambda captures nothing: captures would live in the closure, not in the coroutine's
    // frame. The store and the counter come in as references and must outlive the wait.
    auto waiter = [](TunnelStore& s, int& count) -> QCoro::Task<void> {
        auto loading = s.ensureLoaded();
        co_await loading;
        ++count;
    };
    // A QCoro task starts at once and goes on when its Task object is dropped, so both callers are
    // waiting after these two lines. Only one gate is queued: a second load of its own would pass
    // freely and make the count 1 too early.
    waiter(store(), finished);
    waiter(store(), finished);
    EXPECT_EQ(finished, 0);
    // Opening the gate resumes both callers directly, which is why the count is checked without
    // running the event loop.
    gate->open();
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(backend->loads, 1);
    EXPECT_THAT(names(), ElementsAre("Home"));
}

// The store may go while its tasks wait on the backend (as the app quits, or a test ends): the
// first load, a reload and a control request then end without it, and ask nothing more.
TEST_F(StoreLoadingTest, TasksThatOutliveTheirStoreEndWithoutIt) {
    policy->manage();  // a load that goes on disables the tunnels no profile installed
    // Profile-installed, so the managed policy keeps it in the list and the connect request
    // further down can find it.
    add("Home", State::disconnected, /*profile=*/true);
    auto doomed = std::make_unique<TunnelStore>(backend, policy, TunnelStore::Environment{clock, announcer});
    // Takes the task by value, so that the waiting coroutine owns it, and sets the flag only if
    // the task really ends.
    const auto afterwards = [](QCoro::Task<void> task, bool& done) -> QCoro::Task<void> {
        co_await task;
        done = true;
    };
    const auto answer = [](QCoro::Task<ControlResponse> task, ControlResponse& out) -> QCoro::Task<void> {
        out = co_await task;
    };

    // Waiting for the first load and for a reload.
    auto first = std::make_shared<backend::Gate>();
    auto second = std::make_shared<backend::Gate>();
    // Each load takes the next gate in turn: the first load waits on first, the reload on second.
    backend->loadGates = {first, second};
    bool loaded = false;
    bool reloaded = false;
    // A placeholder that differs from the expected answer, so a request that never ends fails the
    // comparison.
    ControlResponse waitingForTheList = ControlResponse::ok("unanswered");
    afterwards(doomed->ensureLoaded(), loaded);
    afterwards(doomed->reload(), reloaded);
    answer(doomed->handle(ControlRequest::up("Home")), waitingForTheList);
    // Destroys the store while all three tasks are suspended. They must notice this when they
    // resume and not touch it.
    doomed.reset();
    // Drops the calls made so far. What is recorded from here on was asked after the store had
    // gone, and a managed load that went on would show up as disableUnmanaged.
    takeCalls();
    first->open();
    second->open();
    testing::settle();
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(reloaded);
    EXPECT_EQ(waitingForTheList, ControlResponse::failure("Tulvo is quitting."));
    EXPECT_TRUE(takeCalls().empty());

    // Waiting for the extension before a connect.
    doomed = std::make_unique<TunnelStore>(backend, policy, TunnelStore::Environment{clock, announcer});
    // With the list already loaded, the request gets past that wait and stops at the readiness
    // check instead.
    run(doomed->ensureLoaded());
    auto ready = std::make_shared<backend::Gate>();
    // Holds the connect just before the start, the second place where a request can outlive the
    // store.
    backend->readiness = [ready](bool) -> QCoro::Task<void> { co_await ready->wait(); };
    ControlResponse waitingToConnect = ControlResponse::ok("unanswered");
    answer(doomed->handle(ControlRequest::up("Home")), waitingToConnect);
    doomed.reset();
    takeCalls();
    ready->open();
    testing::settle();
    EXPECT_EQ(waitingToConnect, ControlResponse::failure("Tulvo is quitting."));
    EXPECT_TRUE(takeCalls().empty());
}

TEST_F(StoreLoadingTest, TheListKeepsTheFirstOfEachIDAndOnlyProfilesWhileManaged) {
    const UUID profile = add("Corp", State::disconnected, /*profile=*/true);
    const UUID home = add("Home");
    // Gives the third tunnel the ID of the second through the reference add() returns. Its name
    // and text differ, so the list shows which of the two was kept.
    backend->add("Home again", validText(2)).id = home;

    load();
    EXPECT_THAT(names(), ElementsAre("Corp", "Home"));
    // Without management a load asks for the list and nothing else. takeCalls() also empties the
    // record for the next check.
    EXPECT_THAT(takeCalls(), ElementsAre("load"));

    policy->manage();
    // Applying the new policy loads the list again. Home is still in the backend but is left out
    // because no profile installed it.
    run(store().refreshPolicy());
    EXPECT_THAT(names(), ElementsAre("Corp"));
    // The user's tunnels are turned off before the list is built.
    EXPECT_THAT(takeCalls(), ElementsAre("load", "disableUnmanaged"));
    EXPECT_EQ(stored(profile).name, "Corp");
}

TEST_F(StoreLoadingTest, ATextThatDoesNotParseIsListedWithItsReason) {
    backend->add("Broken", "[Interface]\nPrivateKey = nope\n");
    // The same kind of failure in a profile's tunnel: its user cannot edit the text, so the reason
    // names the administrator instead of a line.
    backend->add("Corp broken", "garbage", State::disconnected, true);
    load();
    const auto& broken = store().tunnels()[0];
    // The tunnel stays in the list without a config. Code that walks the list must check for that
    // before using it.
    EXPECT_FALSE(broken.config);
    EXPECT_EQ(broken.parseError,
              "Line 2: PrivateKey is not a valid key. A key is 44 characters ending in “=”.");
    EXPECT_EQ(broken.displayHealth(), backend::DisplayHealth::error);
    const auto& corp = store().tunnels()[1];
    EXPECT_EQ(corp.parseError, "This tunnel’s configuration is invalid. Contact your administrator.");
}

TEST_F(StoreLoadingTest, AReloadKeepsWhatTheLastRunsLeftAndDropsLiveDataOfGoneTunnels) {
    const UUID homeID = add("Home", State::connected);
    const UUID goneID = add("Gone");
    load();
    store().setLastError("Couldn’t disconnect. Try again.", homeID);
    // Moves only the store's copy to reasserting, while the backend's list still says connected.
    // The check after the reload can then tell which side the state came from.
    store().stateChanged(homeID, State::reasserting);
    store().live(homeID)->setHasCompletedHandshake(true);
    // Holding on to the old object keeps its address from being reused, so the comparison at the
    // end proves that a new one was made.
    auto goneLive = store().live(goneID);
    goneLive->setHasCompletedHandshake(true);

    // Removes Gone, the second tunnel added, behind the store's back.
    backend->list.erase(backend->list.begin() + 1);
    load();
    const backend::Tunnel t = stored(homeID);
    EXPECT_EQ(t.lastError, "Couldn’t disconnect. Try again.");
    // The state is the backend's again.
    EXPECT_EQ(t.state, State::connected);
    EXPECT_TRUE(store().live(homeID)->hasCompletedHandshake());
    // Asking for the live data of a tunnel that has gone still gives an object, but a fresh one
    // without the old handshake.
    EXPECT_FALSE(store().live(goneID)->hasCompletedHandshake());
    EXPECT_NE(store().live(goneID), goneLive);
}

TEST_F(StoreLoadingTest, OfTwoOverlappingReloadsTheOneAskedForLastWins) {
    add("Old name");
    load();
    const UUID id = backend->list[0].id;

    // The first reload reads the list before a rename, the second after it; they finish in
    // reverse order.
    auto first = std::make_shared<backend::Gate>();
    auto second = std::make_shared<backend::Gate>();
    backend->loadGates = {first, second};
    bool firstDone = false, secondDone = false;
    // Discarded at the call like the waiters of the first load; the flag shows that an outdated
    // reload still ends for its caller.
    auto reloading = [](TunnelStore& s, bool& done) -> QCoro::Task<void> {
        auto r = s.reload();
        co_await r;
        done = true;
    };
    reloading(store(), firstDone);
    backend->list[0].name = "New name";
    reloading(store(), secondDone);
    // The newer reload finishes first and its list is shown at once.
    second->open();
    EXPECT_TRUE(secondDone);
    EXPECT_THAT(names(), ElementsAre("New name"));
    // The older answer arrives last, still with the old name. It must be dropped, or the rename
    // would disappear from the list.
    first->open();
    EXPECT_TRUE(firstDone);
    EXPECT_THAT(names(), ElementsAre("New name"));
    EXPECT_EQ(stored(id).name, "New name");

    // A failure that finishes after a newer success changes nothing either.
    auto late = std::make_shared<backend::Gate>();
    backend->loadGates = {late};
    // Set only while the late reload starts, and cleared before the next load. That load finds no
    // gate left, so it succeeds while the failure is still held back.
    backend->loadError = std::make_exception_ptr(backend::SystemError("tulvo-netd", 12, "lost"));
    bool lateDone = false;
    reloading(store(), lateDone);
    backend->loadError = nullptr;
    load();
    late->open();
    EXPECT_TRUE(lateDone);
    EXPECT_EQ(store().loadError(), std::nullopt);
}

// Titles are trimmed of spaces and tabs, and a missing, empty or blank group counts as unnamed.
// Numbers inside a title compare by value, so Site 2 comes before Site 10.
TEST_F(StoreLoadingTest, GroupsAreOrderedLikeAFileBrowserWithTheUnnamedGroupFirst) {
    const struct {
        const char* name;
        std::optional<std::string> group;
    } tunnels[] = {
        {"a", "Site 10"}, {"b", " Work\t"}, {"c", std::nullopt}, {"d", "Work"},    {"e", "work"},
        {"f", "   "},     {"g", ""},        {"h", "Site 2"},     {"i", "Alpha\n"}, {"j", "WORK"},
    };
    for (const auto& t : tunnels) backend->add(t.name, validText()).preferences.group = t.group;
    load();
    std::vector<std::pair<std::optional<std::string>, std::string>> seen;
    for (const auto& group : store().groupedTunnels()) {
        std::string members;
        // The one-letter names joined together show members and order at once: c has no group, f
        // only spaces and g an empty one, which gives "cfg".
        for (const auto& t : group.tunnels) members += t.name;
        seen.emplace_back(group.title, members);
    }
    using P = std::pair<std::optional<std::string>, std::string>;
    // Line breaks are not trimmed; "Work", "work" and "WORK" compare equal and keep the order in
    // which they first occur.
    EXPECT_THAT(seen, ElementsAre(P{std::nullopt, "cfg"}, P{"Alpha\n", "i"}, P{"Site 2", "h"},
                                  P{"Site 10", "a"}, P{"Work", "bd"}, P{"work", "e"}, P{"WORK", "j"}));
}

// A stale or waiting tunnel outweighs a healthy one, and so does one that is still connecting.
// Tunnels that are down, invalid or disconnecting do not count, so with nothing else the result is
// off.
TEST_F(StoreLoadingTest, OverallHealthFavoursTheWorstActiveTunnel) {
    struct Member {
        State state;
        // Left empty, no status is applied: a connected tunnel then counts as still connecting.
        std::optional<TunnelHealth> health = std::nullopt;
        // When false, the tunnel gets the text "x", which does not parse. While connecting, that
        // makes the result degraded.
        bool parses = true;
    };
    const struct {
        const char* what;
        std::vector<Member> members;
        backend::DisplayHealth expected;
    } cases[] = {
        {"nothing", {}, backend::DisplayHealth::off},
        {"down and invalid", {{State::disconnected}, {State::invalid}}, backend::DisplayHealth::off},
        {"disconnecting alone", {{State::disconnecting}}, backend::DisplayHealth::off},
        {"connecting and healthy",
         {{State::connecting}, {State::connected, TunnelHealth::healthy}},
         backend::DisplayHealth::connecting},
        {"connected without health yet", {{State::connected}}, backend::DisplayHealth::connecting},
        {"healthy and stale",
         {{State::connected, TunnelHealth::healthy}, {State::reasserting, TunnelHealth::stale}},
         backend::DisplayHealth::degraded},
        {"waiting for network",
         {{State::connected, TunnelHealth::waitingForNetwork}},
         backend::DisplayHealth::degraded},
        {"connecting without a configuration",
         {{State::connecting, std::nullopt, false}},
         backend::DisplayHealth::degraded},
        {"healthy",
         {{State::connected, TunnelHealth::healthy}, {State::disconnected}},
         backend::DisplayHealth::healthy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = std::make_shared<testing::FakeBackend>();
        int n = 0;
        for (const auto& m : c.members)
            fresh->add("t" + std::to_string(++n), m.parses ? validText() : "x", m.state);
        TunnelStore store(fresh, policy, TunnelStore::Environment{clock, announcer});
        run(store.reload());
        // Members and the backend's list share their order, so index i gives the ID of the tunnel
        // the status belongs to.
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            if (!c.members[i].health) continue;
            EngineStats stats;
            store.apply(TunnelRuntimeStatus{*c.members[i].health, "utun3", stats, {}, clock->now(), "1.0"},
                        fresh->list[i].id);
        }
        EXPECT_EQ(store.overallHealth(), c.expected);
    }
}

TEST_F(StoreLoadingTest, StateReportsMoveTheTunnelAndSayWhatHappened) {
    const struct {
        State from;
        State to;
        // What is announced directly with the report. A failed start has nothing here, since the
        // store first asks the backend for the reason.
        std::vector<std::string> said;
        // Whether the live data survives. It does between connected, reasserting and
        // disconnecting; a new start, the move to connected and the end of a run clear it.
        bool keepsRun;
        // True only for connecting to disconnected: the tunnel went down without having connected,
        // so there may be a reason to fetch.
        bool asksForStartFailure;
    } cases[] = {
        {State::connecting, State::disconnected, {}, false, true},
        {State::disconnecting, State::disconnected, {"Home, Off"}, false, false},
        {State::connected, State::invalid, {"Home, Configuration unavailable"}, false, false},
        {State::connected, State::reasserting, {}, true, false},
        {State::reasserting, State::connected, {}, true, false},
        {State::connected, State::disconnecting, {}, true, false},
        {State::disconnected, State::connecting, {}, false, false},
        {State::connecting, State::connected, {}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(State(c.from).rawValue()) + " -> " + std::string(State(c.to).rawValue()));
        auto fresh = std::make_shared<testing::FakeBackend>();
        auto said = std::make_shared<testing::RecordingAnnouncer>();
        const UUID id = fresh->add("Home", validText(), c.from).id;
        TunnelStore store(fresh, policy, TunnelStore::Environment{clock, said});
        run(store.reload());
        fresh->startFailures[id] = "The tunnel could not start.";
        store.live(id)->setHasCompletedHandshake(true);
        // Created after the reload, so it counts only the signal of the report itself.
        QSignalSpy changes(&store, &TunnelStore::tunnelsChanged);
        fresh->calls.clear();

        // Calls the callback the store installed on the backend, as a real state change would. The
        // checks up to settle() see only what happens inside this call.
        fresh->onStateChange(id, c.to);
        EXPECT_EQ(store.tunnel(id)->state, c.to);
        EXPECT_EQ(changes.count(), 1);
        EXPECT_EQ(said->said, c.said);
        EXPECT_EQ(store.live(id)->hasCompletedHandshake(), c.keepsRun);
        testing::settle();
        // Compares the whole record: true only if the reason was asked for once and nothing else
        // was. The calls of the reload were cleared above.
        EXPECT_EQ(fresh->calls == std::vector<std::string>{"startFailure Home"}, c.asksForStartFailure);
        // Polling runs exactly while the tunnel is connected or reasserting, whatever state it
        // came from.
        EXPECT_EQ(store.hasPollTask(), c.to == State::connected || c.to == State::reasserting);
        testing::settle();
    }
}

TEST_F(StoreLoadingTest, AReportOfTheSameStateOrOfAnUnknownTunnelChangesNothing) {
    const UUID id = add("Home", State::connected);
    load();
    QSignalSpy changes(&store(), &TunnelStore::tunnelsChanged);
    // A mark that would be lost if the repeated report were taken for a new run.
    store().live(id)->setHasCompletedHandshake(true);
    backend->onStateChange(id, State::connected);
    backend->onStateChange(UUID(), State::disconnected);
    EXPECT_EQ(changes.count(), 0);
    EXPECT_TRUE(store().live(id)->hasCompletedHandshake());
    EXPECT_TRUE(announcer->said.empty());
}

TEST_F(StoreLoadingTest, AConfigurationChangeReloadsLater) {
    add("Home");
    load();
    add("Work");
    backend->onConfigurationsChanged();
    // The callback only queues the reload. The list is unchanged until the event loop runs.
    EXPECT_THAT(names(), ElementsAre("Home"));
    testing::settle();
    EXPECT_THAT(names(), ElementsAre("Home", "Work"));
}

TEST_F(StoreLoadingTest, TunnelsAreFoundByIDThenExactNameThenIgnoringCaseAndDiacritics) {
    const UUID office = add("Office");
    const UUID lower = add("office");
    const UUID cafe = add("Café");
    // A tunnel named after the ID of another one: looking up that text must give Office, because
    // IDs are tried before names.
    const UUID named = backend->add(office.uuidString(), validText()).id;
    load();
    const struct {
        std::string text;
        std::optional<UUID> expected;
    } cases[] = {
        {"office", lower},
        {"Office", office},
        {"ÖFFICE", office},
        {"CAFE", cafe},
        {office.uuidString(), office},
        {named.uuidString(), named},
        {UUID().uuidString(), std::nullopt},
        {"Offic", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // "office" finds the second tunnel by its exact name, though Office comes first. "ÖFFICE"
        // matches neither exactly and both when folded, so the first in the list wins. "Offic"
        // finds nothing, as a prefix is not enough.
        auto found = store().tunnel(std::string_view(c.text));
        EXPECT_EQ(found ? std::optional<UUID>(found->id) : std::nullopt, c.expected);
    }
    EXPECT_FALSE(store().tunnel(std::nullopt));
}

}  // namespace
}  // namespace tulvo::appcore
