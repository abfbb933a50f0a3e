// Peer tracks, conditions, the tunnel's health and the reasserting flag.
#include <gmock/gmock.h>

#include "SessionFixture.hpp"

namespace tulvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Covers peer state from the bottom up: a PeerTrack fed single samples at chosen instants, then
// the health and the reasserting flag of whole sessions fed with statistics documents. samplePeer
// makes its sample by writing JSON and decoding it, so a track sees what the statistics decoder
// would give it. Session tests move time only through the virtual clock, which lets them land on
// either side of a grace or settle window to the second.
EngineStats::Peer samplePeer(bool session, bool pending, std::optional<std::string> endpoint = std::nullopt) {
    EngineStats stats =
        decodeEngineStats(statsJSON({peerJSON(publicKeyB, session, pending, std::nullopt, endpoint)}));
    return stats.peers.at(0);
}

TEST(PeerTrack, HandshakeAndEndpointChanges) {
    const Instant t0{};
    const Duration grace = std::chrono::seconds(15);
    PeerTrack track;
    EXPECT_THAT(track.update(samplePeer(true, false, "192.0.2.10:51820"), 25, t0, grace),
                ElementsAre(PeerTrack::Change::firstHandshake()));  // the first endpoint gives no change
    // The peer starts owing a handshake at 1 s and has one again at 11 s. Those 10 s are within
    // the 15 s grace, so the gap is not reported.
    EXPECT_THAT(track.update(samplePeer(false, true), 25, t0 + std::chrono::seconds(1), grace), IsEmpty());
    EXPECT_THAT(track.update(samplePeer(true, false), 25, t0 + std::chrono::seconds(11), grace), IsEmpty());
    // Owing from 20 s to 40.5 s is 20.5 s, longer than the grace. It is reported as 20, with the
    // fraction dropped.
    track.update(samplePeer(false, true), 25, t0 + std::chrono::seconds(20), grace);
    // The samples in between carried no endpoint, yet the change is reported from the first one. A
    // missing endpoint therefore does not erase the remembered one.
    EXPECT_THAT(track.update(samplePeer(true, false, "198.51.100.2:51820"), 25,
                             t0 + std::chrono::milliseconds(40500), grace),
                ElementsAre(PeerTrack::Change::reestablished(20),
                            PeerTrack::Change::endpointChanged("192.0.2.10:51820", "198.51.100.2:51820")));
    EXPECT_FALSE(track.owing);
    // Quiet and owing nothing: idle from now.
    track.update(samplePeer(false, false), std::nullopt, t0 + std::chrono::seconds(50), grace);
    EXPECT_EQ(track.idleAt, std::optional<Instant>(t0 + std::chrono::seconds(50)));
    // Owing: no idle mark while the peer is quiet.
    track.update(samplePeer(false, true), 25, t0 + std::chrono::seconds(60), grace);
    track.update(samplePeer(false, false), std::nullopt, t0 + std::chrono::seconds(61), grace);
    // Still the mark from 50 s: the quiet sample at 61 s follows one that left a handshake owing,
    // so it must not move the mark.
    EXPECT_EQ(track.idleAt, std::optional<Instant>(t0 + std::chrono::seconds(50)));
}

class Health : public SessionFixture {
  protected:
    // Session state is read through on, which runs the lambda on the session's strand.
    TunnelHealth health() {
        return on([](TunnelSession& s) { return s.health; });
    }
    bool reasserting() {
        return on([](TunnelSession& s) { return s.reasserting; });
    }
};

TEST_F(Health, FirstHandshakeIsRecordedWithTheConfiguredLabel) {
    startSession({{"192.0.2.10:51820", 25}});
    readStats(statsJSON({peerJSON(publicKeyB, true, false, 2, "192.0.2.10:51820")}));
    EXPECT_EQ(health(), TunnelHealth::healthy);
    // The label takes its number from the peer's place in the configuration, counted from 1, and
    // its address from the configured endpoint.
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::handshake),
                ElementsAre("Handshake completed with peer 1 (192.0.2.10:51820)"));
}

TEST_F(Health, ReestablishedOnlyAfterTheGraceAndRoamingShowsTheConfiguredEndpoint) {
    startSession({{"192.0.2.10:51820", 25}});
    readStats(statsJSON({peerJSON(publicKeyB, true, false, 2, "192.0.2.10:51820")}));
    // The handshake is lost here and back 10 s later, within the 15 s grace. The count of
    // handshake events therefore stays at 1.
    readStats(statsJSON({peerJSON(publicKeyB, false, true, 2)}));
    world.advanceSeconds(10);
    readStats(statsJSON({peerJSON(publicKeyB, true, false, 1)}));
    EXPECT_EQ(eventTexts(*world.events, TunnelEvent::Kind::handshake).size(), 1u);

    readStats(statsJSON({peerJSON(publicKeyB, false, true, 2)}));
    // This gap of 20 s exceeds the grace, so the return is recorded together with its length.
    world.advanceSeconds(20);
    readStats(statsJSON({peerJSON(publicKeyB, true, false, 1, "198.51.100.2:51820")}));
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::handshake).back(),
                "Handshake re-established with peer 1 (192.0.2.10:51820) after 20 s");
    // The peer has moved, but the label in brackets keeps the configured endpoint. Only the from
    // and to parts show addresses in use.
    EXPECT_THAT(
        eventTexts(*world.events, TunnelEvent::Kind::endpointChanged),
        ElementsAre(
            "peer 1 (192.0.2.10:51820) endpoint changed from 192.0.2.10:51820 to 198.51.100.2:51820"));
}

TEST_F(Health, DerivationTable) {
    struct Case {
        const char* name;
        std::vector<PeerSpec> peers;
        bool pathSatisfied;
        std::string stats;
        double afterSeconds;  // time since the engine started when the statistics arrive
        TunnelHealth expected;
        bool reasserting;
    };
    // Each row reads its statistics 20 s after the start, past the 15 s grace and settle window,
    // so neither can soften the result. The no-path row shows precedence: its peer has a session,
    // yet the missing network decides the health.
    const Case cases[] = {
        {"idle peers are healthy", {{"", 0}}, true, statsJSON({}), 20, TunnelHealth::healthy, false},
        {"no handshake ever shows handshaking",
         {{"192.0.2.10:51820", 25}},
         true,
         statsJSON({peerJSON(publicKeyB, false, true, std::nullopt)}),
         20,
         TunnelHealth::handshaking,
         true},
        {"an old handshake after the grace is stale",
         {{"192.0.2.10:51820", 25}},
         true,
         statsJSON({peerJSON(publicKeyB, false, true, 60)}),
         20,
         TunnelHealth::stale,
         true},
        {"no path waits for the network even when connected",
         {{"192.0.2.10:51820", 25}},
         false,
         statsJSON({peerJSON(publicKeyB, true, false, 1)}),
         20,
         TunnelHealth::waitingForNetwork,
         true},
        {"only unresolved names wait for the network",
         {{"vpn.example.net:51820", 25}},
         true,
         statsJSON({peerJSON(publicKeyB, false, true, std::nullopt)}),
         20,
         TunnelHealth::waitingForNetwork,
         true},
        {"transport down after the settle window is stale",
         {{"192.0.2.10:51820", 25}},
         true,
         statsJSON({peerJSON(publicKeyB, false, false, 30)}, /*transportUp=*/false),
         20,
         TunnelHealth::stale,
         true},
        {"unknown peers change no track and use the defaults",
         {{"", 0}},
         true,
         statsJSON({peerJSON(publicKeyC, true, false, 1)}),
         20,
         TunnelHealth::healthy,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startSession(c.peers);
        if (!c.pathSatisfied) {
            // The loss is pushed before the clock moves, so the session has known of it for the
            // whole 20 s.
            world.paths->push(PathSnapshot::make(false, {}, {}));
            world.settle();
        }
        // Put in place before time moves, so that a reading made on the way sees the same document
        // as the final one.
        setStats(c.stats);
        world.advanceSeconds(c.afterSeconds);
        readStats(c.stats);
        EXPECT_EQ(health(), c.expected);
        EXPECT_EQ(reasserting(), c.reasserting);
        // Ends the row's session before the next starts, so that its timers do not run on while
        // the clock moves for another row.
        world.run(session->stop("x"));
    }
}

TEST_F(Health, HealthyHoldsThroughTheSettleWindowThenTurnsStale) {
    startSession({{"192.0.2.10:51820", 25}});
    readStats(statsJSON({peerJSON(publicKeyB, true, false, 1)}));
    ASSERT_EQ(health(), TunnelHealth::healthy);
    // Moves well away from the engine's start, so that the window the rebind opens is the only one
    // that can be holding the health.
    world.advanceSeconds(30);
    world.run(session->onActor([](TunnelSession& s) { return s.rebind("test"); }));  // opens a 15 s window
    readStats(statsJSON({peerJSON(publicKeyB, false, false, 31)}, /*transportUp=*/false));
    // The transport is down, but the new window is still open, so the earlier health stands.
    EXPECT_EQ(health(), TunnelHealth::healthy);
    EXPECT_FALSE(reasserting());
    // 16 s carries the clock past the 15 s window. The peer's age in the documents keeps step with
    // it: 1, then 31 after 30 s, then 47.
    world.advanceSeconds(16);
    readStats(statsJSON({peerJSON(publicKeyB, false, false, 47)}, false));
    EXPECT_EQ(health(), TunnelHealth::stale);
    EXPECT_TRUE(reasserting());
}

TEST_F(Health, StalledAtOneHundredEightySeconds) {
    startSession({{"192.0.2.10:51820", 25}});
    // Pending, never answered: quiet since the engine started.
    readStats(statsJSON({peerJSON(publicKeyB, false, true, std::nullopt)}));
    // Gives the first peer's condition and its quiet time, cut to whole seconds so that it
    // compares exactly.
    auto quiet = [&] {
        return on([](TunnelSession& s) {
            auto c = s.peerConditions();
            return std::make_pair(c.at(0).condition,
                                  std::chrono::duration_cast<std::chrono::seconds>(c.at(0).quietFor).count());
        });
    };
    // The quiet time counts from the engine's start, as no handshake ever came. It reads 179 and
    // then 180, and the condition is unanswered at both.
    world.clock->advance(std::chrono::seconds(179));
    EXPECT_EQ(quiet(), std::make_pair(PeerCondition::unanswered, 179L));
    world.clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(quiet(), std::make_pair(PeerCondition::unanswered, 180L));
}

TEST_F(Health, AHealthChangeLogsOnce) {
    LogCapture capture;
    startSession({{"192.0.2.10:51820", 25}});
    readStats(statsJSON({peerJSON(publicKeyB, true, false, 1)}));
    // The further readings differ in handshake age only. The health stays healthy, so they must
    // add no log line.
    readStats(statsJSON({peerJSON(publicKeyB, true, false, 2)}));
    readStats(statsJSON({peerJSON(publicKeyB, true, false, 3)}));
    EXPECT_EQ(capture.sink->count("health handshaking -> healthy"), 1);
}

TEST_F(Health, AsleepTheTransportIsNotDownAndReassertingIsOff) {
    startSession({{"192.0.2.10:51820", 25}});
    setStats(statsJSON({peerJSON(publicKeyB, false, true, 200)}, false));
    world.advanceSeconds(20);
    readStats(statsJSON({peerJSON(publicKeyB, false, true, 200)}, false));
    // Awake, the same statistics do raise the flag. Without this check the test could pass with
    // the flag never set.
    ASSERT_TRUE(reasserting());
    world.run(session->sleep());
    // The last statistics still say the transport is down; being asleep overrides them.
    EXPECT_FALSE(on([](TunnelSession& s) { return s.transportDown(); }));
    // Called directly so that the flag is worked out again while asleep, without waiting for
    // another reading.
    on([](TunnelSession& s) { s.updateReasserting(); });
    EXPECT_FALSE(reasserting());
}

}  // namespace
}  // namespace tulvo::testing
