// Live status: the poll loop on virtual time, the rate samples and the health announcements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tulvo/appcore/testing/StoreTestSupport.hpp"

namespace tulvo::appcore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using State = TunnelSummary::State;
using testing::validText;

const WGKey peerKey = *WGKey::fromBase64("b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=");

// A status with a single peer that carries the counters. startedAt tells one start of the tunnel
// from another, and without a handshake the peer has no handshake age either. The endpoints are
// filled in so that a test can see them being stripped.
TunnelRuntimeStatus statusOf(Date startedAt, std::uint64_t rx, std::uint64_t tx,
                             TunnelHealth health = TunnelHealth::healthy, bool handshake = true) {
    EngineStats::Peer peer{peerKey,
                           "192.0.2.7:51820",
                           handshake ? std::optional<std::uint64_t>(4) : std::nullopt,
                           handshake,
                           false,
                           rx,
                           tx};
    EngineStats stats{51820, true, false, {peer}};
    return TunnelRuntimeStatus{health,    "utun3", stats, {{"vpn.example.net:51820", "192.0.2.9:51820"}},
                               startedAt, "1.4.0"};
}

// A rate pair without the date, so that a table can list the expected rates alone. The stream
// operator lets a failed comparison print them as "rx/tx".
struct Sample {
    double rx;
    double tx;
    friend bool operator==(const Sample&, const Sample&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Sample& s) { return out << s.rx << "/" << s.tx; }
};

class StoreLiveTest : public testing::StoreFixture {
  protected:
    UUID addRunning(const std::string& name = "Home") { return add(name, State::connected); }
    // Keeps the provider requests and drops the rest, and empties the record too. Some tests call
    // it only for that, to discard passes they do not check.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (const auto& call : takeCalls())
            if (call.rfind("send ", 0) == 0) out.push_back(call);
        return out;
    }
};

TEST_F(StoreLiveTest, ThePollLoopRunsOnlyWhileATunnelIsUpAndPacesItselfByWhatIsVisible) {
    const UUID id = add("Home");
    // Fixed once, so that every status belongs to the same start of the tunnel even as the clock
    // moves on.
    const Date started = clock->now();
    std::uint64_t rx = 0;
    backend->answer = [&](const ProviderRequest&, const UUID&) {
        rx += 1000;
        return ProviderResponse::status(statusOf(started, rx, 0));
    };
    load();
    EXPECT_FALSE(store().hasPollTask());
    takeCalls();

    // Connected: a pass at once, then every 5 seconds while nothing is visible.
    backend->report(id, State::connected);
    EXPECT_TRUE(store().hasPollTask());
    EXPECT_THAT(sent(), ElementsAre("send status Home"));
    // The clock records each pause that was asked for along with its allowed lateness, so the pace
    // can be checked without waiting. Hidden, the loop accepts 1500 ms on 5 seconds; visible, 100
    // ms on 1 second.
    EXPECT_EQ(clock->requested.back(), 5000ms);
    EXPECT_EQ(clock->tolerances.back(), 1500ms);
    clock->advance(4900ms);
    EXPECT_TRUE(sent().empty());
    clock->advance(100ms);
    EXPECT_THAT(sent(), ElementsAre("send status Home"));

    // The first visible surface brings a pass at once; the passes are then a second apart.
    store().surfaceBecameVisible();
    // Lets tasks that are already due run without moving the clock, so what was sent came from the
    // surface and not from the timer.
    testing::settle();
    EXPECT_THAT(sent(), ElementsAre("send status Home"));
    store().surfaceBecameVisible();  // a second surface brings none
    testing::settle();
    EXPECT_TRUE(sent().empty());
    clock->advance(5000ms);  // the pause that was under way
    sent();
    // The pause's length is chosen when it begins. The extra pass did not shorten the 5 seconds
    // already under way, and the faster pace shows only in the pause after it.
    EXPECT_EQ(clock->requested.back(), 1000ms);
    EXPECT_EQ(clock->tolerances.back(), 100ms);
    clock->advance(1000ms);
    EXPECT_THAT(sent(), ElementsAre("send status Home"));
    store().surfaceBecameHidden();
    store().surfaceBecameHidden();
    // One more hide than there were shows: the count stops at 0, so a stray hide cannot make a
    // later show count for nothing.
    store().surfaceBecameHidden();
    EXPECT_EQ(store().visibleSurfaces(), 0);
    // Views that keep the count themselves set it, and start their own immediate pass.
    store().setVisibleSurfaces(-2);
    EXPECT_EQ(store().visibleSurfaces(), 0);
    store().setVisibleSurfaces(2);
    testing::settle();
    EXPECT_TRUE(sent().empty());
    store().setVisibleSurfaces(0);

    // Down: the loop ends, its pause cut short.
    backend->report(id, State::disconnected);
    EXPECT_FALSE(store().hasPollTask());
    testing::settle();
    // No sleeper is left on the clock, so the loop did not merely stop sending but ended; the 60
    // seconds after this confirm it.
    EXPECT_EQ(clock->pending(), 0u);
    clock->advance(60s);
    EXPECT_TRUE(sent().empty());
}

TEST_F(StoreLiveTest, SamplesFollowTheCountersByTheirRules) {
    struct Reading {
        std::chrono::milliseconds at;  // since the start
        std::uint64_t rx;
        std::uint64_t tx;
        int startedAt = 0;  // which start of the tunnel
    };
    // Going down: 1000 to 400 gives 0, then 400 to 1400 in one second gives 1000. Too close: the
    // reading at 100 ms makes no sample, but the next rate is (1500 - 500) / 1.0 s = 1000, counted
    // from it rather than from the first reading. New start: the sample made before it is cleared,
    // 50 becomes the baseline, and 150 a second later gives the single 100.
    const struct {
        const char* what;
        std::vector<Reading> readings;
        std::vector<Sample> expected;
    } cases[] = {
        {"the first reading only sets the baseline", {{0ms, 100, 100}}, {}},
        {"rates per second", {{0ms, 0, 0}, {2000ms, 4000, 1000}}, {{2000, 500}}},
        {"a counter that goes down gives 0 and becomes the baseline",
         {{0ms, 1000, 100}, {1000ms, 400, 300}, {2000ms, 1400, 300}},
         {{0, 200}, {1000, 0}}},
        {"a reading within 0.2 s makes no sample but moves the baseline",
         {{0ms, 0, 0}, {100ms, 500, 0}, {1100ms, 1500, 0}},
         {{1000, 0}}},
        {"exactly 0.2 s is still too close", {{0ms, 0, 0}, {200ms, 500, 0}}, {}},
        {"a new start clears the samples and only sets the baseline",
         {{0ms, 0, 0}, {1000ms, 100, 0}, {2000ms, 50, 0, 1}, {3000ms, 150, 0, 1}},
         {{100, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = std::make_shared<testing::FakeBackend>();
        const UUID id = fresh->add("Home", validText(), State::connected).id;
        testing::VirtualClock time;
        // The store wants a shared pointer, but the clock lives on the stack, so the deleter does
        // nothing. The clock is declared before the store and is therefore destroyed after it.
        auto timeRef = std::shared_ptr<testing::VirtualClock>(&time, [](auto*) {});
        TunnelStore store(fresh, policy, TunnelStore::Environment{timeRef, announcer});
        drive(store.reload(), time);
        for (const auto& r : c.readings) {
            // The time is set and the status applied by hand, so each reading falls exactly at the
            // time its row gives.
            time.elapsed = r.at;
            store.apply(statusOf(time.start + std::chrono::hours(r.startedAt), r.rx, r.tx), id);
        }
        std::vector<Sample> samples;
        for (const auto& s : store.live(id)->samples()) samples.push_back({s.rx, s.tx});
        EXPECT_EQ(samples, c.expected);
        ASSERT_TRUE(store.live(id)->counters);
        // The baseline is the last reading in every row, also where that reading made no sample.
        EXPECT_EQ(store.live(id)->counters->rx, c.readings.back().rx);
    }
}

TEST_F(StoreLiveTest, AtMost900SamplesAreKept) {
    const UUID id = addRunning();
    load();
    // 902 readings: the one at 0 s only sets the baseline, and those from 1 to 901 s make 901
    // samples. That is one over the limit, so the oldest goes and the list runs from 2 to 901 s.
    for (int i = 0; i <= 901; ++i) {
        clock->elapsed = std::chrono::seconds(i);
        store().apply(statusOf(clock->start, static_cast<std::uint64_t>(i) * 10, 0), id);
    }
    const auto& samples = store().live(id)->samples();
    ASSERT_EQ(samples.size(), 900u);
    EXPECT_EQ(samples.front().date, clock->start + 2s);
    EXPECT_EQ(samples.back().date, clock->start + 901s);
}

TEST_F(StoreLiveTest, ARestrictedTunnelKeepsNoPeersButStillKnowsOfItsHandshake) {
    const struct {
        const char* what;
        bool managed;
        bool profile;
    } cases[] = {{"managed", true, true}, {"profile-installed", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = std::make_shared<testing::FakeBackend>();
        const UUID id = fresh->add("Corp", validText(), State::connected, c.profile).id;
        // A policy source for each row, so that managing one does not carry over to the next or to
        // the fixture.
        auto rules = std::make_shared<testing::MemoryPolicySource>();
        if (c.managed) rules->manage();
        TunnelStore store(fresh, rules, TunnelStore::Environment{clock, announcer});
        drive(store.reload(), *clock);
        store.apply(statusOf(clock->start, 100, 100), id);
        clock->elapsed += 1s;
        store.apply(statusOf(clock->start, 5000, 9000), id);
        const auto& runtime = store.live(id)->runtime();
        ASSERT_TRUE(runtime);
        // The port goes along with the peers; the two flags stay as they were reported.
        EXPECT_EQ(runtime->stats, (EngineStats{std::nullopt, true, false, {}}));
        EXPECT_TRUE(runtime->resolvedEndpoints.empty());
        EXPECT_EQ(runtime->interfaceName, "utun3");
        EXPECT_EQ(runtime->engineVersion, "1.4.0");
        // The peers are gone from the stored status, so the handshake must have been noted from
        // the full one.
        EXPECT_TRUE(store.live(id)->hasCompletedHandshake());
        // Two readings a second apart still make a sample, but with no peers kept it is 0 instead
        // of the 4900 and 8900 that the counters would give.
        ASSERT_EQ(store.live(id)->samples().size(), 1u);
        EXPECT_EQ(store.live(id)->samples()[0].rx, 0);
        EXPECT_EQ(store.live(id)->samples()[0].tx, 0);
    }
}

TEST_F(StoreLiveTest, AHealthThatBecomesShownIsAnnouncedOnce) {
    const UUID id = addRunning();
    load();
    // The steps build on each other, since what is said depends on the health shown before: a
    // repeated healthy says nothing, and handshaking is silent both at the start and after a stale
    // connection.
    const struct {
        TunnelHealth health;
        std::vector<std::string> said;
    } steps[] = {
        {TunnelHealth::handshaking, {}},  // shown as connecting
        {TunnelHealth::healthy, {"Home, Connected"}},
        {TunnelHealth::healthy, {}},
        {TunnelHealth::stale, {"Home, No recent handshake"}},
        {TunnelHealth::handshaking, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.health.rawValue());
        announcer->said.clear();
        clock->elapsed += 1s;
        store().apply(statusOf(clock->start, 0, 0, step.health), id);
        // The health is stored at every step, including those that are not announced.
        EXPECT_EQ(stored(id).runtimeHealth, step.health);
        EXPECT_EQ(announcer->said, step.said);
    }
}

TEST_F(StoreLiveTest, AStatusForATunnelThatIsNotRunningIsDropped) {
    const UUID down = add("Down");
    load();
    store().apply(statusOf(clock->start, 10, 10), down);
    // An id that no tunnel has is ignored in the same way, without an error.
    store().apply(statusOf(clock->start, 10, 10), UUID());
    EXPECT_FALSE(store().live(down)->runtime());
    EXPECT_FALSE(stored(down).runtimeHealth);
}

TEST_F(StoreLiveTest, DetailsAreFetchedOnlyFromARunningTunnel) {
    const UUID up = addRunning("Up");
    const UUID down = add("Down");
    const TunnelEvent event{7, clock->start, TunnelEvent::Kind::handshake,
                            "Handshake with peer 1 completed."};
    backend->answer = [&](const ProviderRequest& request, const UUID&) {
        if (request.is<ProviderRequest::Events>()) return ProviderResponse::events({event});
        return ProviderResponse::status(statusOf(clock->start, 1, 1));
    };
    load();
    // Up is already running when it is loaded, so its first poll may have been recorded; the
    // checks below compare complete lists.
    takeCalls();
    run(store().refreshDetails(down));
    // Nothing is asked at all for a tunnel that is down, not even its status.
    EXPECT_TRUE(takeCalls().empty());
    run(store().refreshDetails(up));
    EXPECT_THAT(takeCalls(), ElementsAre("send status Up", "send events Up"));
    EXPECT_THAT(store().live(up)->events(), ElementsAre(event));
    EXPECT_TRUE(store().live(up)->runtime());

    // Events are asked for also when the status fails; a failed events request keeps the old list.
    backend->answer = [&](const ProviderRequest& request, const UUID&) -> ProviderResponse {
        // The two requests fail in different ways, the status by an exception and the events by a
        // failure answer, and the refresh still completes.
        if (request.is<ProviderRequest::Status>()) throw backend::BackendError::timedOut();
        return ProviderResponse::failure("no");
    };
    run(store().refresh(up, true));
    EXPECT_THAT(takeCalls(), ElementsAre("send status Up", "send events Up"));
    EXPECT_THAT(store().live(up)->events(), ElementsAre(event));
}

}  // namespace
}  // namespace tulvo::appcore
