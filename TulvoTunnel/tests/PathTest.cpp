// Path snapshots and the debounced reaction to network changes.
#include <gmock/gmock.h>

#include "SessionFixture.hpp"

namespace tulvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks what a path snapshot says of itself, then how a session reacts to snapshots pushed at it.
// push hands one to the stream of the last session made and settles, so the session has seen it
// before virtual time moves. The reaction is due one second after the last update, which the tests
// reach by advancing the clock. They then read the recorded events, the engine's counters and
// configurations, and session state fetched on the strand.
TEST(PathSnapshot, SignatureSummaryAndPhysicalInterface) {
    using T = PathSnapshot::InterfaceType;
    const auto wifi = PathSnapshot::make(
        true, {{"tun0", T::other}, {"wlan0", T::wifi}, {"eth0", T::wiredEthernet}}, {"192.0.2.1", "fe80::1"});
    // tun0 has type other and is left out of the signature. The rest keep their given order, so
    // wlan0, listed before eth0, also supplies the summary and the physical interface.
    EXPECT_EQ(wifi.signature, "satisfied|wlan0,eth0|192.0.2.1,fe80::1");
    EXPECT_EQ(wifi.summary, "wlan0 (Wi-Fi)");
    EXPECT_EQ(wifi.physicalInterface, std::optional<std::string>("wlan0"));
    EXPECT_EQ(PathSnapshot::make(true, {{"wwan0", T::cellular}}, {}).summary, "wwan0 (cellular)");
    EXPECT_EQ(PathSnapshot::make(true, {{"eth1", T::wiredEthernet}}, {}).summary, "eth1 (Ethernet)");
    const auto other = PathSnapshot::make(true, {{"tun0", T::other}}, {});
    EXPECT_EQ(other.summary, "network available");
    EXPECT_FALSE(other.physicalInterface.has_value());
    const auto lost = PathSnapshot::make(false, {{"eth0", T::wiredEthernet}}, {});
    EXPECT_EQ(lost.summary, "no usable network");
    EXPECT_FALSE(lost.physicalInterface.has_value());
    // An unusable path still lists its interface in the signature although it has no physical
    // interface. The last field is empty because no addresses were given.
    EXPECT_EQ(lost.signature, "unsatisfied|eth0|");
}

class PathHandling : public SessionFixture {
  protected:
    void push(const PathSnapshot& p) {
        world.paths->push(p);
        world.settle();
    }
    int rebinds() {
        // The counters belong to the fake engine's mutex, so they are read under it.
        std::lock_guard g(engine().mutex);
        return engine().rebinds;
    }
};

TEST_F(PathHandling, TheFirstPathIsTheBaselineAndTheSameSignatureChangesNothing) {
    LogCapture capture;
    startSession();
    EXPECT_TRUE(capture.sink->contains("path update: <private> (baseline)"));
    push(wiredPath());
    // Two seconds is past the one second debounce, so a reaction wrongly started by the repeated
    // path would have shown up by now.
    world.advanceSeconds(2);
    EXPECT_TRUE(capture.sink->contains("(unchanged)"));
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::networkChanged), IsEmpty());
    EXPECT_EQ(rebinds(), 0);
}

TEST_F(PathHandling, MovingToAnotherInterfaceReconfiguresThenResolvesAgain) {
    // The endpoint is a name, so that the move has something to resolve again. The calls made
    // during the start are cleared next, leaving only those caused by the move.
    startSession({{"vpn.example.net:51820", 25}});
    world.resolver.calls.clear();
    // A value far from the starting delay, so that the reset to 5 can be seen.
    on([](TunnelSession& s) { s.backoff.current = 80; });
    push(PathSnapshot::make(true, {{"wlan0", PathSnapshot::InterfaceType::wifi}}, {"192.0.2.1"}));
    world.advanceSeconds(0.9);
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::networkChanged), IsEmpty());
    // 0.9 s and 0.1 s make up the full second: nothing happens before it, and the event is there
    // once it is reached.
    world.advanceSeconds(0.1);
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::networkChanged),
                ElementsAre("Network changed: wlan0 (Wi-Fi)"));
    EXPECT_EQ(on([](TunnelSession& s) { return s.backoff.current; }), 5.0);
    ASSERT_FALSE(engine().reconfigureConfigs.empty());
    // 3 is the index of wlan0 in VirtualWorld's interface table. Since the engine accepts the new
    // configuration, no rebind follows.
    EXPECT_THAT(engine().reconfigureConfigs.back(), ::testing::HasSubstr("\"bind_interface_index\":3"));
    EXPECT_EQ(on([](TunnelSession& s) { return s.appliedBindIndex; }), std::optional<std::uint32_t>(3));
    EXPECT_EQ(rebinds(), 0);
    ASSERT_EQ(world.resolver.calls.size(), 1u);
    // The new lookup must go out over the interface just moved to, not the old one.
    EXPECT_EQ(world.resolver.calls[0].interface, std::optional<std::string>("wlan0"));
}

TEST_F(PathHandling, ARefusedMoveFallsBackToARebind) {
    startSession();
    engine().reconfigureResult = -1;
    // eth1 has index 4, so the session first tries to reconfigure. The engine refuses with -1, and
    // one rebind and one warning take its place.
    push(PathSnapshot::make(true, {{"eth1", PathSnapshot::InterfaceType::wiredEthernet}}, {"192.0.2.1"}));
    world.advanceSeconds(1);
    EXPECT_EQ(rebinds(), 1);
    EXPECT_EQ(eventTexts(*world.events, TunnelEvent::Kind::warning).size(), 1u);
    // The index still differs from the applied one: the same signature again restarts the debounce, without
    // an event.
    engine().reconfigureResult = 0;
    push(PathSnapshot::make(true, {{"eth1", PathSnapshot::InterfaceType::wiredEthernet}}, {"192.0.2.1"}));
    world.advanceSeconds(1);
    EXPECT_EQ(eventTexts(*world.events, TunnelEvent::Kind::networkChanged).size(), 1u);
    EXPECT_EQ(on([](TunnelSession& s) { return s.appliedBindIndex; }), std::optional<std::uint32_t>(4));
}

TEST_F(PathHandling, ABurstGivesOneReactionOneSecondAfterTheLastUpdate) {
    startSession();
    using T = PathSnapshot::InterfaceType;
    // The interface stays eth0, so the bind index does not change and the reaction is a rebind.
    // Only the address differs each time, which gives each update a new signature.
    push(PathSnapshot::make(true, {{"eth0", T::wiredEthernet}}, {"192.0.2.9"}));
    world.advanceSeconds(0.25);
    push(PathSnapshot::make(true, {{"eth0", T::wiredEthernet}}, {"192.0.2.8"}));
    world.advanceSeconds(0.25);
    push(PathSnapshot::make(true, {{"eth0", T::wiredEthernet}}, {"192.0.2.7"}));
    // The updates come at 0, 0.25 and 0.5 s, so the reaction is due at 1.5 s. This stops at 1.49
    // s, and the next step reaches it.
    world.advanceSeconds(0.99);
    EXPECT_EQ(rebinds(), 0);
    world.advanceSeconds(0.01);
    EXPECT_EQ(rebinds(), 1);
    EXPECT_EQ(eventTexts(*world.events, TunnelEvent::Kind::networkChanged).size(), 1u);
    // Waits well past the other two deadlines: the earlier updates must not bring reactions of
    // their own.
    world.advanceSeconds(5);
    EXPECT_EQ(rebinds(), 1);
}

TEST_F(PathHandling, ALostNetworkReassertsAtOnceAndDoesNotRebind) {
    startSession();
    // A connected peer first, so that the flag seen below cannot be put down to a missing
    // handshake.
    readStats(statsJSON({peerJSON(publicKeyB, true, false, 1)}));
    push(PathSnapshot::make(false, {}, {}));
    // Checked before the clock moves: the flag does not wait for the debounce, though the event
    // does.
    EXPECT_TRUE(on([](TunnelSession& s) { return s.reasserting; }));
    world.advanceSeconds(1);
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::networkChanged),
                ElementsAre("Network changed: no usable network"));
    EXPECT_EQ(rebinds(), 0);
}

TEST_F(PathHandling, AChangeWhileAsleepWaitsForTheWake) {
    startSession();
    world.run(session->sleep());
    push(PathSnapshot::make(true, {{"eth0", PathSnapshot::InterfaceType::wiredEthernet}}, {"192.0.2.99"}));
    // Longer than the debounce, to show that the change is held back by the sleep and not merely
    // late.
    world.advanceSeconds(3);
    EXPECT_EQ(rebinds(), 0);
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::networkChanged), IsEmpty());
    world.run(session->wake());
    world.advanceSeconds(1);
    EXPECT_EQ(rebinds(), 1);
    EXPECT_EQ(eventTexts(*world.events, TunnelEvent::Kind::networkChanged).size(), 1u);
}

TEST_F(PathHandling, AChangeDuringPreparationIsHandledOnceTheEngineRuns) {
    session = world.makeSession();
    // Everything the coroutine needs is passed as a parameter and so kept in its frame. Captures
    // would live in the temporary lambda, which is gone at the end of this statement. It is
    // spawned rather than run because the paths have to arrive while preparation is still going
    // on.
    world.spawn([](std::shared_ptr<TunnelSession> s, std::string t,
                   std::shared_ptr<ProviderHooks> h) -> asio::awaitable<void> {
        co_await s->prepare(std::move(t), "x", h);
    }(session, configText({{"192.0.2.10:51820", 25}}), hooks));
    world.settle();
    // The first path is the baseline and the second the change, pushed without settling in
    // between.
    world.paths->push(wiredPath());
    world.paths->push(
        PathSnapshot::make(true, {{"wlan0", PathSnapshot::InterfaceType::wifi}}, {"192.0.2.1"}));
    world.settle();
    setStats(statsJSON({}));
    world.advanceSeconds(2);  // the debounce ends while still preparing: nothing happens
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::networkChanged), IsEmpty());
    world.run(session->startEngine(-1, "utun7"));
    world.advanceSeconds(1);
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::networkChanged),
                ElementsAre("Network changed: wlan0 (Wi-Fi)"));
}

TEST_F(PathHandling, StopEndsThePathSubscription) {
    startSession();
    world.run(session->stop("x"));
    // world.paths still holds the stream after the stop, so the push itself is valid and simply
    // goes unheard.
    push(PathSnapshot::make(true, {{"wlan0", PathSnapshot::InterfaceType::wifi}}, {"192.0.2.1"}));
    world.advanceSeconds(2);
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::networkChanged), IsEmpty());
}

}  // namespace
}  // namespace tulvo::testing
