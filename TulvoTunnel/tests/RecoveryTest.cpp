// The recovery loop on virtual time: back-off delays, rebinds for stalled peers, re-resolution.
#include <gmock/gmock.h>

#include "SessionFixture.hpp"

namespace tulvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Puts a session's recovery logic through its paces on a manual clock with a scripted resolver,
// then checks the retry state, recorded lookups, engine calls and events. Session fields are read
// and changed through on(), while step() runs one recoveryStep directly instead of waiting for the
// periodic tick. Other tests advance the clock so that the ticks act, or call reresolve
// themselves. Starting a session can leave recorded calls behind, so counts are taken only after
// clearing the list or noting a baseline.
class Recovery : public SessionFixture {
  protected:
    std::optional<Instant> nextRetry() {
        return on([](TunnelSession& s) { return s.nextRetry; });
    }
    double backoffBase() {
        return on([](TunnelSession& s) { return s.backoff.current; });
    }
    void step() {
        world.run(session->onActor([](TunnelSession& s) { return s.recoveryStep(); }));
    }
};

TEST_F(Recovery, NothingToRecoverResetsTheBackoff) {
    startSession({{"192.0.2.10:51820", 25}});
    on([](TunnelSession& s) {
        // A raised base and a retry that is already due imitate the state left by earlier
        // failures. The endpoint is a literal address, so the step finds no name to resolve and
        // must bring 40 back to 5 and drop the retry.
        s.backoff.current = 40;
        s.nextRetry = s.environment.now();
    });
    world.resolver.calls.clear();
    step();
    EXPECT_EQ(backoffBase(), 5.0);
    EXPECT_FALSE(nextRetry().has_value());
    EXPECT_THAT(world.resolver.calls, IsEmpty());
}

TEST_F(Recovery, AnUnresolvedNameIsRetriedWithGrowingDelays) {
    LogCapture capture;
    // No answer is scripted for this name, so it stays unresolved and each due step has a reason
    // to ask again.
    startSession({{"vpn.example.net:51820", 25}});
    world.resolver.calls.clear();
    // Every step asks the resolver once; the ticks run every 5 s of virtual time.
    std::vector<double> attempts;
    const Instant begin = world.clock->now();
    std::size_t seen = 0;
    for (int tick = 0; tick < 120; ++tick) {  // 600 s
        world.advanceSeconds(5);
        // Growth of the call list marks an attempt. Its time is the tick at which it was seen, so
        // the recorded times are multiples of 5 s.
        if (world.resolver.calls.size() > seen) {
            seen = world.resolver.calls.size();
            attempts.push_back(std::chrono::duration<double>(world.clock->now() - begin).count());
        }
    }
    // Six attempts fit even with the longest delays: the gaps are at most 11, 17, 29, 53 and 101
    // s, which puts the sixth at 216 s or earlier, well within the 600 s.
    ASSERT_GE(attempts.size(), 6u);
    EXPECT_EQ(attempts[0], 5.0);  // the first tick acts at once
    // Each later attempt comes at the first tick after the previous delay (0.8 to 1.2 times the base).
    double base = 5;
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        const double gap = attempts[i] - attempts[i - 1];
        EXPECT_GE(gap, base * 0.8) << i;
        // The extra 5 s allows for a delay that ends between two ticks and is noticed at the next
        // one. The 120 s cap applies after the random factor: a base of 80 allows 64 to 101 s, a
        // base of 120 allows 96 to 125 s.
        EXPECT_LE(gap, std::min(base * 1.2, 120.0) + 5.0) << i;
        // Follows the expected bases 5, 10, 20, 40, 80 and then 120 for good.
        base = std::min(base * 2, 120.0);
    }
    for (const auto& call : world.resolver.calls) {
        EXPECT_EQ(call.timeout, 10.0);
        EXPECT_THAT(call.names, ElementsAre("vpn.example.net:51820"));
    }
    // The expected text stops before the delay because that number is random.
    EXPECT_TRUE(capture.sink->contains(
        "recovery step: 0 stalled peer(s), 1 unresolved name(s), transport up true; next in "));
}

TEST_F(Recovery, AStalledPeerIsRebindedAndResolvedWithoutEarlierAnswers) {
    struct Case {
        const char* name;
        bool otherConnected;
        bool transportUp;
        int rebinds;
    };
    // A rebind is expected only when no peer is connected and the transport is up; the lookup is
    // expected in all three cases.
    const Case cases[] = {
        {"alone, transport up: rebind", false, true, 1},
        {"another peer connected: no rebind", true, true, 0},
        {"transport down: no rebind", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name resolves at start, so the later lookup is caused by the stalled peer and not by
        // an unresolved name.
        world.resolver.answers["vpn.example.net:51820"] = "198.51.100.7:51820";
        startSession({{"vpn.example.net:51820", 25}, {"192.0.2.11:51820", 0, publicKeyC}});
        std::vector<std::string> peers = {peerJSON(publicKeyB, false, true, std::nullopt)};
        if (c.otherConnected) peers.push_back(peerJSON(publicKeyC, true, false, 1));
        setStats(statsJSON(peers, c.transportUp));
        // Quiet for three minutes, with nothing else to do (the name is resolved).
        world.clock->advance(std::chrono::seconds(181));
        world.settle();
        // Taken after the clock jump has settled, so that rebinds made by the session's own ticks
        // are not counted as the step's.
        const int rebindsBefore = engine().rebinds;
        world.resolver.calls.clear();
        // Keeps a delay left over from those ticks from holding back the manual step.
        on([](TunnelSession& s) { s.resetBackoff(); });
        readStats(statsJSON(peers, c.transportUp));
        step();
        EXPECT_EQ(engine().rebinds - rebindsBefore, c.rebinds);
        ASSERT_EQ(world.resolver.calls.size(), 1u);
        EXPECT_THAT(world.resolver.calls[0].names, ElementsAre("vpn.example.net:51820"));
        // An earlier answer would be preferred for as long as it is still offered, which would tie
        // the peer to the address that has stalled.
        EXPECT_TRUE(world.resolver.calls[0].earlier.empty());
        // Ends this session before the next case starts another in the same world.
        world.run(session->stop("x"));
    }
}

TEST_F(Recovery, UnusablePathPausesTheLoopAndKeepsTheBackoff) {
    startSession({{"vpn.example.net:51820", 25}});
    world.paths->push(PathSnapshot::make(false, {}, {}));
    world.settle();
    // Set after the path change has settled, so the value checked below is the one the step itself
    // saw. The name is still unresolved, yet the step must neither look it up, double 20 to 40,
    // reset it to 5 nor plan a retry.
    on([](TunnelSession& s) { s.backoff.current = 20; });
    world.resolver.calls.clear();
    step();
    EXPECT_THAT(world.resolver.calls, IsEmpty());
    EXPECT_EQ(backoffBase(), 20.0);
    EXPECT_FALSE(nextRetry().has_value());
}

TEST_F(Recovery, AChangedAnswerReconfiguresOnceAndOpensASettleWindow) {
    world.resolver.answers["vpn.example.net:51820"] = "192.0.2.10:51820";
    startSession({{"vpn.example.net:51820", 25}});
    world.resolver.answers["vpn.example.net:51820"] = "198.51.100.2:51820";
    const std::size_t before = engine().reconfigureConfigs.size();
    world.run(session->onActor(
        [](TunnelSession& s) { return s.reresolve(s.hostNameEndpoints(), "network change", true); }));
    ASSERT_EQ(engine().reconfigureConfigs.size(), before + 1);
    EXPECT_THAT(engine().reconfigureConfigs.back(), ::testing::HasSubstr("198.51.100.2:51820"));
    EXPECT_THAT(
        eventTexts(*world.events, TunnelEvent::Kind::endpointChanged),
        ElementsAre("vpn.example.net:51820 now resolves to 198.51.100.2:51820 (was 192.0.2.10:51820)"));
    // The exact comparison with 15 s works because virtual time stands still between the lookup
    // and this read.
    const auto settle = on([](TunnelSession& s) { return *s.settleUntil - s.environment.now(); });
    EXPECT_EQ(settle, std::chrono::seconds(15));

    // The same answer again changes nothing.
    world.run(session->onActor(
        [](TunnelSession& s) { return s.reresolve(s.hostNameEndpoints(), "recovery", true); }));
    EXPECT_EQ(engine().reconfigureConfigs.size(), before + 1);
}

TEST_F(Recovery, AFirstAnswerHasNoWasPartAndARefusalRestoresTheOldAddress) {
    startSession({{"vpn.example.net:51820", 25}});
    world.resolver.answers["vpn.example.net:51820"] = "192.0.2.10:51820";
    world.run(session->onActor(
        [](TunnelSession& s) { return s.reresolve(s.hostNameEndpoints(), "recovery", true); }));
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::endpointChanged),
                ElementsAre("vpn.example.net:51820 now resolves to 192.0.2.10:51820"));

    world.resolver.answers["vpn.example.net:51820"] = "198.51.100.2:51820";
    // Makes the engine refuse the next configuration; the text below must reach the error event
    // unchanged.
    engine().reconfigureResult = -1;
    engine().reconfigureText = "peer table is busy";
    world.run(session->onActor(
        [](TunnelSession& s) { return s.reresolve(s.hostNameEndpoints(), "recovery", true); }));
    // The old address has to come back after a refusal. If the refused one stayed recorded, the
    // same answer next time would look unchanged and would not be applied again.
    EXPECT_EQ(on([](TunnelSession& s) { return s.resolved.at("vpn.example.net:51820"); }),
              "192.0.2.10:51820");
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::error),
                ElementsAre("Could not apply the new address for vpn.example.net:51820: peer table is busy"));
}

TEST_F(Recovery, OverlappingRequestsCoalesceIntoOneMorePass) {
    startSession({{"vpn.example.net:51820", 25}, {"other.example.net:51820", 25, publicKeyC}});
    world.resolver.calls.clear();
    // A resolver that waits one virtual second, so that requests overlap.
    auto clock = world.clock;
    auto* calls = &world.resolver.calls;
    on([clock, calls](TunnelSession& s) {
        s.environment.resolve = [clock, calls](std::vector<Endpoint> e, double t, Resolutions r,
                                               std::optional<std::string> i) {
            // The coroutine takes everything as parameters and captures nothing. Parameters are
            // moved into the coroutine frame, while captures would live in the temporary lambda,
            // which is gone by the time the coroutine resumes after its sleep.
            return [](std::shared_ptr<async::ManualClock> c, std::vector<ScriptedResolver::Call>* log,
                      std::vector<Endpoint> endpoints, double timeout, Resolutions earlier,
                      std::optional<std::string> interface) -> asio::awaitable<Resolutions> {
                ScriptedResolver::Call call{{}, timeout, earlier, interface};
                for (const auto& x : endpoints) call.names.push_back(x.description());
                // Logged before the wait, so a lookup still in flight is already counted.
                log->push_back(call);
                co_await c->sleepFor(std::chrono::seconds(1));
                co_return Resolutions{};
            }(clock, calls, std::move(e), t, std::move(r), std::move(i));
        };
    });
    for (int i = 0; i < 3; ++i) {
        // Spawned and not run to completion, so the second and third requests arrive while the
        // first is still waiting.
        world.spawn(session->onActor(
            [](TunnelSession& s) { return s.reresolve({*s.config->peers[0].endpoint}, "recovery", true); }));
    }
    world.settle();
    EXPECT_EQ(calls->size(), 1u);
    // The two later requests start no lookup of their own; they leave a single flag that asks for
    // one more pass.
    EXPECT_TRUE(on([](TunnelSession& s) { return s.resolveAgain; }));
    world.advanceSeconds(1);
    ASSERT_EQ(calls->size(), 2u);
    EXPECT_EQ(calls->at(1).names.size(), 2u);  // the repeat covers every host name
    // Lets the second pass finish. A third lookup here would mean that the flag had not been
    // cleared.
    world.advanceSeconds(1);
    EXPECT_EQ(calls->size(), 2u);
    EXPECT_FALSE(on([](TunnelSession& s) { return s.resolveInFlight; }));
}

}  // namespace
}  // namespace tulvo::testing
