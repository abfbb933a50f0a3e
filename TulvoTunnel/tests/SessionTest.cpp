// Session preparation, engine start, stop, sleep and wake, reconnect, status and statistics.
#include <gmock/gmock.h>

#include "SessionFixture.hpp"

namespace tulvo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Adds a prepare that can be left hanging: startSession drives a session all the way to running
// and rethrows, while these tests look at it in the middle of the path wait or at the error it
// ended with.
class SessionPrepare : public SessionFixture {
  protected:
    // Starts prepare with the text; returns a flag that turns true when it ends, and its error.
    struct Pending {
        bool done = false;
        std::exception_ptr error;
        // Filled only when prepare returns normally; after an error it stays empty.
        std::optional<NetworkPlan> plan;
    };
    // On return, prepare has gone as far as it can without a path update: text with an error has
    // already ended it, valid text leaves it waiting. The test then pushes a path, advances the
    // clock or stops the session. Pending is shared with the coroutine, so it outlives a test that
    // returns early on a failed ASSERT.
    std::shared_ptr<Pending> beginPrepare(const std::string& text, const std::string& name = "test") {
        session = world.makeSession();
        auto pending = std::make_shared<Pending>();
        // Everything goes in as a parameter, not a capture: parameters are copied into the
        // coroutine frame, whereas captures would die with the temporary lambda at the first
        // suspension.
        world.spawn([](std::shared_ptr<TunnelSession> s, std::string t, std::string n,
                       std::shared_ptr<ProviderHooks> h,
                       std::shared_ptr<Pending> p) -> asio::awaitable<void> {
            try {
                p->plan = co_await s->prepare(std::move(t), std::move(n), h);
            } catch (...) {
                p->error = std::current_exception();
            }
            // Set on both outcomes, so done alone does not mean success; look at error too.
            p->done = true;
        }(session, text, name, hooks, pending));
        world.settle();
        return pending;
    }

    // Needs a non-null pointer, because rethrowing a null exception_ptr is undefined. An exception
    // of another type comes back with a "foreign: " prefix, so it cannot pass for an expected
    // tunnel message.
    static std::string errorText(std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const TunnelError& t) {
            return t.message();
        } catch (const std::exception& x) {
            return std::string("foreign: ") + x.what();
        }
    }
};

TEST_F(SessionPrepare, ErrorIssueFailsWithItsLineOrBareMessage) {
    // Line 6 holds an unreadable key.
    std::string text = configText({{"192.0.2.10:51820", 25}});
    // 12 is the length of "PublicKey = " and 44 that of a 32-byte key in base64, so exactly the
    // key is swapped and the line count stays the same.
    text.replace(text.find("PublicKey = ") + 12, 44, "not-a-key");
    ASSERT_EQ(std::count(text.begin(), text.begin() + static_cast<long>(text.find("not-a-key")), '\n'), 5);
    auto pending = beginPrepare(text);
    ASSERT_TRUE(pending->done);
    EXPECT_THAT(errorText(pending->error), StartsWith("The WireGuard configuration is invalid: line 6: "));

    // No [Interface] at all: an issue without a line gives the message alone, or the text is unreadable.
    auto bare = beginPrepare("[Peer]\nPublicKey = " + std::string(publicKeyB) + "\nAllowedIPs = 0.0.0.0/0\n");
    ASSERT_TRUE(bare->done);
    const std::string message = errorText(bare->error);
    EXPECT_THAT(message, StartsWith("The WireGuard configuration is invalid: "));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("line ")));
}

TEST_F(SessionPrepare, BadNameAndWarningsStillPrepareWithAtMostFiveWarningEvents) {
    // Seven peers without endpoints: one warning each, and a name that is not a valid tunnel name.
    std::string text = std::string("[Interface]\nPrivateKey = ") + privateKeyA + "\nAddress = 10.0.0.2/32\n";
    for (int i = 0; i < 7; ++i) {
        WGKey::Bytes bytes{};
        bytes.fill(static_cast<std::uint8_t>(0x50 + i));
        text += "\n[Peer]\nPublicKey = " + WGKey(bytes).base64() + "\nAllowedIPs = 10.9.9." +
                std::to_string(i) + "/32\n";
    }
    // Works out the expected warnings from the same text under a valid name. An issue of severity
    // error would make prepare fail, so it ends the test here.
    const auto check = TunnelConfig::importCheck(text, "x", {});
    std::size_t expectedWarnings = 0;
    for (const auto& issue : check.issues) {
        ASSERT_NE(issue.severity, ConfigIssue::Severity::error) << issue.message;
        expectedWarnings += issue.code.kind() != ConfigIssue::Code::Kind::invalidName;
    }
    // With five warnings or fewer, the count of five at the end would say nothing about the cap.
    ASSERT_GT(expectedWarnings, 5u) << "the text should give more than five warnings";
    auto pending = beginPrepare(text, "bad/name with a slash and far too long for any tunnel name at all");
    ASSERT_TRUE(world.paths);
    world.paths->push(wiredPath());
    world.settle();
    ASSERT_TRUE(pending->done);
    // errorText must not see a null pointer, hence the check first.
    if (pending->error) FAIL() << errorText(pending->error);
    EXPECT_EQ(eventTexts(*world.events, TunnelEvent::Kind::warning).size(), 5u);
}

// No path is ever pushed. At 0.9 s prepare still waits, at 1.1 s it has finished, and running out
// of time is not an error.
TEST_F(SessionPrepare, WithoutAPathUpdateContinuesAfterAboutOneSecond) {
    auto pending = beginPrepare(configText({{"192.0.2.10:51820", 25}}));
    world.advanceSeconds(0.9);
    EXPECT_FALSE(pending->done);
    world.advanceSeconds(0.2);
    EXPECT_TRUE(pending->done);
    EXPECT_FALSE(pending->error);
}

// Stop has to wake the waiting prepare, which then ends with the cancelled error. The engine was
// never started, so it gets no stop and the log no stopped event.
TEST_F(SessionPrepare, StopDuringThePathWaitCancelsWithoutAStoppedEvent) {
    auto pending = beginPrepare(configText({{"192.0.2.10:51820", 25}}));
    world.run(session->stop("stopped by user"));
    ASSERT_TRUE(pending->done);
    EXPECT_EQ(errorText(pending->error), TunnelError::cancelled().message());
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::stopped), IsEmpty());
    EXPECT_EQ(engine().stops, 0);
}

TEST_F(SessionPrepare, PrepareTwiceAndStartEngineWithoutPrepareAreCancelled) {
    session = world.makeSession();
    EXPECT_THROW(world.run(session->startEngine(-1, "utun1")), TunnelError);
    // beginPrepare makes a new session, so the refused start above has no bearing on the second
    // half.
    auto pending = beginPrepare(configText({{"192.0.2.10:51820", 25}}));
    world.paths->push(wiredPath());
    world.settle();
    ASSERT_TRUE(pending->done);
    EXPECT_THROW(world.run(session->prepare(configText({}), "x", hooks)), TunnelError);
}

TEST_F(SessionFixture, UnresolvedNamesWarnAndSetTheStartingHealth) {
    struct Case {
        std::vector<PeerSpec> peers;
        TunnelHealth expected;
        std::size_t warnings;
    };
    // One usable endpoint is enough to begin handshaking. Only when no peer has one does the
    // session start out waiting for the network; each unresolved name still gives its own warning.
    const Case cases[] = {
        {{{"vpn.example.net:51820", 25}}, TunnelHealth::waitingForNetwork, 1},
        {{{"vpn.example.net:51820", 25}, {"192.0.2.10:51820", 25, publicKeyC}}, TunnelHealth::handshaking, 1},
        {{{"192.0.2.10:51820", 25}}, TunnelHealth::handshaking, 0},
    };
    for (const auto& c : cases) {
        // A fresh log for each case, put in place before startSession makes the session, keeps the
        // warnings of one case out of the next count.
        world.events = std::make_shared<EventLog>();
        startSession(c.peers);
        EXPECT_EQ(on([](TunnelSession& s) { return s.health; }), c.expected);
        std::vector<std::string> warnings;
        for (const auto& w : eventTexts(*world.events, TunnelEvent::Kind::warning)) {
            // rfind with position 0 matches only at the start of the text, so warnings about other
            // things are not counted.
            if (w.rfind("Could not resolve", 0) == 0) warnings.push_back(w);
        }
        ASSERT_EQ(warnings.size(), c.warnings);
        if (c.warnings) {
            EXPECT_EQ(warnings[0], "Could not resolve vpn.example.net:51820; will keep trying");
        }
        world.run(session->stop("test"));
    }
}

TEST_F(SessionFixture, StartedEventCountsPeersAndTheEngineGetsTheResolvedAddress) {
    // Must be there before the start, since the address is looked up on the way to the engine's
    // configuration.
    world.resolver.answers["vpn.example.net:51820"] = "198.51.100.7:51820";
    startSession({{"vpn.example.net:51820", 25}});
    startSession({{"192.0.2.10:51820", 25}, {"192.0.2.11:51820", 0, publicKeyC}});
    // Both sessions write to the same log; the pair also pins the singular and plural forms.
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::started),
                ElementsAre("Tunnel started on utun7 with 1 peer", "Tunnel started on utun7 with 2 peers"));
    ASSERT_EQ(engine().startConfigs.size(), 2u);
    EXPECT_THAT(engine().startConfigs[0], HasSubstr("198.51.100.7:51820"));
    // The first path's interface is the bind interface of the start.
    EXPECT_THAT(engine().startConfigs[1], HasSubstr("\"bind_interface_index\":2"));
}

TEST_F(SessionFixture, StopRecordsOnceAndStopsTheEngine) {
    startSession();
    world.run(session->stop("stopped by user"));
    // The second stop changes nothing: the event keeps the first reason and the engine is stopped
    // once.
    world.run(session->stop("again"));
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::stopped),
                ElementsAre("Tunnel stopped (stopped by user)"));
    EXPECT_EQ(engine().stops, 1);
    EXPECT_EQ(phase(), TunnelSession::Phase::stopped);
}

TEST_F(SessionFixture, NeverRunSessionStopsWithoutEventOrEngine) {
    session = world.makeSession();
    world.run(session->stop("superseded"));
    EXPECT_THAT(eventTexts(*world.events), IsEmpty());
    EXPECT_EQ(engine().stops, 0);
}

TEST_F(SessionFixture, EngineStartFailureCarriesTheEngineText) {
    engine().startError = "listen port 51820 is in use";
    session = world.makeSession();
    world.spawn([](std::shared_ptr<TunnelSession> s, std::string t,
                   std::shared_ptr<ProviderHooks> h) -> asio::awaitable<void> {
        co_await s->prepare(std::move(t), "x", h);
    }(session, configText({{"192.0.2.10:51820", 25}}), hooks));
    // Same order as in startSession: settling brings prepare to its path wait, and the push then
    // ends that wait. The steps are spelled out here so that the error of startEngine can be
    // caught by itself.
    world.settle();
    world.paths->push(wiredPath());
    world.settle();
    try {
        world.run(session->startEngine(-1, "utun7"));
        FAIL() << "no error";
    } catch (const TunnelError& e) {
        EXPECT_EQ(e, TunnelError::engineStartFailed("listen port 51820 is in use"));
    }
}

TEST_F(SessionFixture, ReportStartedHandsAPendingReassertingToTheProvider) {
    startSession({{"vpn.example.net:51820", 25}});  // unresolved: waiting for network, reasserting pending
    // The flag is already set in the session, but the provider hears of it only through
    // reportStarted.
    EXPECT_TRUE(on([](TunnelSession& s) { return s.reasserting; }));
    EXPECT_THAT(provider->reassertingCalls, IsEmpty());
    world.run(session->reportStarted());
    EXPECT_THAT(provider->reassertingCalls, ElementsAre(true));

    // On a session that is not running it does nothing.
    world.run(session->stop("x"));
    // Cleared so that only calls made by the next reportStarted count.
    provider->reassertingCalls.clear();
    world.run(session->reportStarted());
    EXPECT_THAT(provider->reassertingCalls, IsEmpty());
}

TEST_F(SessionFixture, ThirdMissingStatisticsInARowFailsTheTunnelExactlyOnce) {
    startSession();
    setStats(std::nullopt);
    EXPECT_FALSE(world.run(session->refreshStats()));
    EXPECT_FALSE(world.run(session->refreshStats()));
    EXPECT_THAT(provider->cancels, IsEmpty());
    // The third miss in a row cancels the provider; the fourth read after it must add neither a
    // cancel nor an event.
    EXPECT_FALSE(world.run(session->refreshStats()));
    EXPECT_FALSE(world.run(session->refreshStats()));
    ASSERT_EQ(provider->cancels.size(), 1u);
    EXPECT_EQ(provider->cancels[0].code, 6);
    EXPECT_EQ(provider->cancels[0].domain, "org.tulvo.Tulvo.tunnel");
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::error),
                ElementsAre("The WireGuard engine stopped unexpectedly."));
}

TEST_F(SessionFixture, ASuccessfulReadResetsTheMissCount) {
    startSession();
    setStats(std::nullopt);
    world.run(session->refreshStats());
    world.run(session->refreshStats());
    // Four misses in all, but split two and two by this good read. Without the reset, the next
    // miss would be the third and cancel the tunnel.
    EXPECT_TRUE(readStats(statsJSON({peerJSON(publicKeyB, true, false, 3)})));
    setStats(std::nullopt);
    world.run(session->refreshStats());
    world.run(session->refreshStats());
    EXPECT_THAT(provider->cancels, IsEmpty());
    EXPECT_EQ(on([](TunnelSession& s) { return s.statsFailures; }), 2);
}

TEST_F(SessionFixture, ClosedTunDeviceEndsTheTunnelWithInterfaceGone) {
    startSession();
    // One such answer is enough, unlike missing statistics, which take three reads; the code
    // differs as well, 9 instead of 6.
    EXPECT_FALSE(readStats(statsJSON({}, true, /*tunClosed=*/true)));
    ASSERT_EQ(provider->cancels.size(), 1u);
    EXPECT_EQ(provider->cancels[0].code, 9);
    EXPECT_EQ(provider->cancels[0].localizedDescription,
              "The tunnel's network interface was closed by the system.");
}

TEST_F(SessionFixture, TheStatisticsTickReadsEveryFiveSecondsAndEndsWithTheSession) {
    startSession();
    setStats(statsJSON({peerJSON(publicKeyB, true, false, 1)}));
    // Counted from here, as the start may have read already. Reads fall due after 5, 10 and 15
    // seconds, which makes three.
    const int before = engine().statsReads;
    world.advanceSeconds(15.0);
    EXPECT_EQ(engine().statsReads - before, 3);
    world.run(session->stop("x"));
    world.advanceSeconds(15.0);
    EXPECT_EQ(engine().statsReads - before, 3);
}

TEST_F(SessionFixture, AReadThatEndsAfterSleepIsDropped) {
    startSession();
    setStats(std::nullopt);
    bool readDone = false;
    world.spawn([](std::shared_ptr<TunnelSession> s, bool* done) -> asio::awaitable<void> {
        co_await s->refreshStats();
        *done = true;
    }(session, &readDone));
    // Spawned before the world settles, so the session falls asleep while the read is still under
    // way.
    world.spawn(session->sleep());
    world.settle();
    ASSERT_TRUE(readDone);
    // The engine had no statistics to give, so a read that was not dropped would have left a count
    // of 1.
    EXPECT_EQ(on([](TunnelSession& s) { return s.statsFailures; }), 0);
    EXPECT_TRUE(on([](TunnelSession& s) { return s.isAsleep; }));
}

TEST_F(SessionFixture, FailRecordsOnceAndCancelsOnlyWhileHooked) {
    startSession();
    // Both failures happen in one visit to the session, and only the first may leave a trace.
    on([](TunnelSession& s) {
        s.fail(TunnelError::engineStopped());
        s.fail(TunnelError::interfaceGone());
    });
    EXPECT_EQ(provider->cancels.size(), 1u);
    EXPECT_EQ(eventTexts(*world.events, TunnelEvent::Kind::error).size(), 1u);

    startSession();
    world.run(session->stop("x"));
    // The provider and the log are shared with the first session. Clearing the cancels isolates
    // the late failure; the log is kept, so its count goes from 1 to 2: after a stop a failure is
    // still recorded but no longer cancels the provider.
    provider->cancels.clear();
    on([](TunnelSession& s) { s.fail(TunnelError::engineStopped()); });
    EXPECT_THAT(provider->cancels, IsEmpty());
    EXPECT_EQ(eventTexts(*world.events, TunnelEvent::Kind::error).size(), 2u);
}

TEST_F(SessionFixture, SleepSuspendsOnceAndWakeNeedsASleep) {
    startSession();
    // A wake without a sleep before it must not resume an engine that was never suspended.
    world.run(session->wake());
    EXPECT_EQ(engine().resumes, 0);
    world.run(session->sleep());
    world.run(session->sleep());
    EXPECT_EQ(engine().suspends, 1);
    // Asleep: no statistics are read.
    EXPECT_FALSE(readStats(statsJSON({})));
    world.run(session->wake());
    EXPECT_EQ(engine().resumes, 1);
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::sleep),
                ElementsAre("System going to sleep; tunnel suspended"));
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::wake),
                ElementsAre("System woke; tunnel resumed"));
    // Wake re-evaluates the network one second later: a rebind.
    const int rebinds = engine().rebinds;
    world.advanceSeconds(1.0);
    EXPECT_EQ(engine().rebinds, rebinds + 1);
}

TEST_F(SessionFixture, TwoReconnectsMakeOneTaskAndOneEvent) {
    startSession({{"vpn.example.net:51820", 25}});
    // Added only after the start, so the name is unresolved until the reconnect looks it up.
    world.resolver.answers["vpn.example.net:51820"] = "198.51.100.7:51820";
    // Both begin as failures, so an ok can only come from the calls themselves.
    ProviderResponse first = ProviderResponse::failure("x"), second = ProviderResponse::failure("x");
    // The second request follows as soon as the first is answered. Both are answered ok, yet they
    // share one event and one rebind.
    world.spawn([](std::shared_ptr<TunnelSession> s, ProviderResponse* a,
                   ProviderResponse* b) -> asio::awaitable<void> {
        *a = co_await s->reconnect();
        *b = co_await s->reconnect();
    }(session, &first, &second));
    world.settle();
    EXPECT_EQ(first, ProviderResponse::ok());
    EXPECT_EQ(second, ProviderResponse::ok());
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::reconnect), ElementsAre("Reconnect requested"));
    EXPECT_EQ(engine().rebinds, 1);
    // The reconnect resolves from scratch, without earlier answers.
    ASSERT_FALSE(world.resolver.calls.empty());
    EXPECT_TRUE(world.resolver.calls.back().earlier.empty());
    EXPECT_EQ(on([](TunnelSession& s) { return s.resolved.at("vpn.example.net:51820"); }),
              "198.51.100.7:51820");

    world.run(session->stop("x"));
    EXPECT_EQ(world.run(session->reconnect()), ProviderResponse::failure("The tunnel is not running."));
}

TEST_F(SessionFixture, StatusCarriesUnknownWithoutAnEngineVersion) {
    startSession();
    // Stands for an engine that gives no version; the answer then carries a word instead of a
    // null.
    engine().version = nullptr;
    auto status = world.run(session->statusAnswer());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->engineVersion, "unknown");
    EXPECT_EQ(status->interfaceName, std::optional<std::string>("utun7"));
    world.run(session->stop("x"));
    EXPECT_FALSE(world.run(session->statusAnswer()).has_value());
}

TEST_F(SessionFixture, InterfaceMoveRecordsAFailureAndKeepsTheAppliedIndex) {
    startSession();
    // Asks for index 4 while the engine still runs on 2, the index it was started with.
    on([](TunnelSession& s) { s.bindInterfaceIndex = 4; });
    engine().reconfigureResult = -1;
    engine().reconfigureText = "bind failed";
    EXPECT_FALSE(world.run(session->onActor([](TunnelSession& s) { return s.applyBindInterface(); })));
    // The applied index follows only a successful change. It stays 2, so the wanted 4 still
    // differs from it and a later call tries again.
    EXPECT_EQ(on([](TunnelSession& s) { return s.appliedBindIndex; }), std::optional<std::uint32_t>(2));
    EXPECT_THAT(eventTexts(*world.events, TunnelEvent::Kind::warning),
                ElementsAre("Could not move the tunnel to the new network interface: bind failed"));

    // Nothing is requested anew: the same wanted index goes through once the engine accepts it.
    engine().reconfigureResult = 0;
    engine().reconfigureText.reset();
    EXPECT_TRUE(world.run(session->onActor([](TunnelSession& s) { return s.applyBindInterface(); })));
    EXPECT_EQ(on([](TunnelSession& s) { return s.appliedBindIndex; }), std::optional<std::uint32_t>(4));
}

}  // namespace
}  // namespace tulvo::testing
