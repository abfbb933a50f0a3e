// The engine bridge: its queue, the stop race, reconfigure and statistics results, the log callback.
#include <gmock/gmock.h>

#include <thread>

#include "FakeEngine.hpp"

namespace tulvo::testing {
namespace {

using ::testing::HasSubstr;

// Decoded from JSON, so the tests start from a configuration that has passed the real decoder. Its
// keys are the ones that the failure texts below repeat and expect to see redacted.
EngineConfig sampleConfig() {
    return decodeEngineConfigForTest(std::string("{\"private_key\":\"") + privateKeyA +
                                     "\",\"mtu\":1420,\"peers\":[{\"public_key\":\"" + publicKeyB +
                                     "\",\"allowed_ips\":[\"0.0.0.0/0\"]}]}");
}

// Each test gets its own world, with a fresh fake engine and a clock that stands still until the
// test moves it.
class EngineBridge : public ::testing::Test {
  protected:
    VirtualWorld world;
    // Taken from the world's clock, so time-outs in the engine bridge run on virtual time. It has
    // to be declared after world, because members are initialised in that order.
    Engine::Sleep sleep = SessionEnvironment::onClock(world.clock).sleep;
};

// The engine may fail with or without a text. Without one the bridge supplies its own wording;
// with one, the text is passed on after key material has been replaced.
TEST_F(EngineBridge, StartFailureTextsAreRedactedOrUnknown) {
    world.fake.engine.startFailsWithoutText = true;
    try {
        world.run(Engine::start(sampleConfig(), 5, sleep));
        FAIL();
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.message, "unknown engine error");
    }
    // Has to be switched off again, since the fake checks this flag before it looks at startError.
    world.fake.engine.startFailsWithoutText = false;
    world.fake.engine.startError = std::string("bad key ") + privateKeyA;
    try {
        world.run(Engine::start(sampleConfig(), 5, sleep));
        FAIL();
    } catch (const EngineFailure& f) {
        EXPECT_EQ(f.message, "bad key (redacted)");
    }
}

// A negative code is a failure and returns a text. Zero and positive codes return none, but a code
// of 1 means the work is incomplete and leaves an error line in the log, as the two checks after
// the loop show.
TEST_F(EngineBridge, ReconfigureResults) {
    LogCapture capture;
    auto engine = world.run(Engine::start(sampleConfig(), 5, sleep));
    struct Case {
        std::int32_t code;
        std::optional<std::string> text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {0, std::nullopt, std::nullopt},
        {1, std::nullopt, std::nullopt},
        {1, "still retrying the UDP socket", std::nullopt},
        {-1, std::nullopt, "reconfigure failed"},
        {-1, std::string("peer ") + publicKeyB + " is bad", "peer (redacted) is bad"},
    };
    for (const auto& c : cases) {
        world.fake.engine.reconfigureResult = c.code;
        // With nullopt the fake leaves the error output untouched, which for the code -1 brings
        // out the default text "reconfigure failed".
        world.fake.engine.reconfigureText = c.text;
        EXPECT_EQ(world.run(engine->reconfigure(sampleConfig())), c.expected);
    }
    EXPECT_TRUE(capture.sink->contains("engine|error|reconfigure incomplete"));
    EXPECT_TRUE(capture.sink->contains("engine|error|still retrying the UDP socket"));
}

TEST_F(EngineBridge, StatisticsOfAStoppedEngineOrAnUndecodableDocumentAreNone) {
    LogCapture capture;
    auto engine = world.run(Engine::start(sampleConfig(), 5, sleep));
    world.fake.engine.stats = statsJSON({peerJSON(publicKeyB, true, false, 4)});
    auto stats = world.run(engine->statistics());
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->peers.size(), 1u);
    // Valid JSON that lacks the peers and other members, so it parses but cannot be decoded into
    // statistics.
    world.fake.engine.stats = "{\"transport_up\":true}";
    EXPECT_FALSE(world.run(engine->statistics()).has_value());
    EXPECT_EQ(capture.sink->count("undecodable stats document: "), 1);
    EXPECT_TRUE(world.run(engine->stop(2.0)));
    EXPECT_EQ(world.fake.engine.stops, 1);
    // Taken after the stop. An unchanged count afterwards shows that a stopped engine is not asked
    // at all, rather than asked and its answer thrown away.
    const int reads = world.fake.engine.statsReads;
    EXPECT_FALSE(world.run(engine->statistics()).has_value());
    EXPECT_EQ(world.fake.engine.statsReads, reads);
    // Still one: having no statistics after a stop is normal and must not be logged as a bad
    // document.
    EXPECT_EQ(capture.sink->count("undecodable stats document: "), 1);
    EXPECT_EQ(world.run(engine->reconfigure(sampleConfig())), std::optional<std::string>("engine stopped"));
    EXPECT_FALSE(world.run(engine->perform(EngineInterface::current().rebind)).has_value());
    // A second stop finds no handle.
    EXPECT_TRUE(world.run(engine->stop(2.0)));
    EXPECT_EQ(world.fake.engine.stops, 1);
}

TEST_F(EngineBridge, StopReturnsFalseAfterTheTimeOutWhileAnOperationHoldsTheQueue) {
    // The engine's own thread for the queue, so that a blocked engine call blocks only it.
    Engine::setQueueFactory(nullptr);
    // With the queue on the world's own io context, the blocked call would hold the thread that
    // runs this test, and release() below would never be reached.
    world.fake.engine.blockReconfigure = true;
    auto engine = world.run(Engine::start(sampleConfig(), 5, sleep));
    std::optional<std::string> reconfigured = std::string("pending");
    bool reconfigureDone = false;
    // The coroutine gets what it needs as parameters and not as captures. Parameters are moved
    // into the coroutine's frame, while captures live in the lambda object, which is gone once
    // this statement ends.
    world.spawn(
        [](std::shared_ptr<Engine> e, std::optional<std::string>* out, bool* done) -> asio::awaitable<void> {
            *out = co_await e->reconfigure(sampleConfig());
            *done = true;
        }(engine, &reconfigured, &reconfigureDone));
    world.settle();
    {
        std::unique_lock g(world.fake.engine.mutex);
        // Waits in real time until the engine thread is inside reconfigure, so that the stop is
        // certain to queue behind it. The fake gives up the mutex while it blocks, which lets this
        // wait take it.
        world.fake.engine.cv.wait(g, [&] { return world.fake.engine.reconfigureEntered; });
    }
    std::optional<bool> stopped;
    world.spawn([](std::shared_ptr<Engine> e, std::optional<bool>* out) -> asio::awaitable<void> {
        *out = co_await e->stop(2.0);
    }(engine, &stopped));
    world.settle();
    world.advanceSeconds(1.9);
    // 1.9 of the 2.0 virtual seconds have passed and the stop is still waiting; the next 0.1
    // brings it to its limit and it answers false.
    EXPECT_FALSE(stopped.has_value());
    world.advanceSeconds(0.1);
    EXPECT_EQ(stopped, std::optional<bool>(false));
    // Issued after the stop began: it waits its turn on the queue, then is answered without reaching the
    // engine.
    const int rebinds = world.fake.engine.rebinds;
    // The outer optional tells whether perform has returned, the inner one holds its answer. Both
    // are needed, since the expected answer is itself an empty optional.
    std::optional<std::optional<bool>> rebound;
    world.spawn(
        [](std::shared_ptr<Engine> e, std::optional<std::optional<bool>>* out) -> asio::awaitable<void> {
            *out = co_await e->perform(EngineInterface::current().rebind);
        }(engine, &rebound));
    world.settle();
    // The caller has already been told false, yet the engine has not been stopped: the stop keeps
    // its place in the queue and runs once the reconfigure lets go.
    EXPECT_EQ(world.fake.engine.stops, 0);
    world.fake.engine.release();
    // Now the queue thread drains in real time. Each turn sleeps 5 ms and then lets the world pick
    // up finished results, for at most 2000 turns, about 10 seconds.
    for (int i = 0; i < 2000 && (world.fake.engine.stops == 0 || !reconfigureDone || !rebound); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        world.settle();
    }
    EXPECT_EQ(world.fake.engine.stops, 1);
    ASSERT_TRUE(rebound.has_value());
    EXPECT_FALSE(rebound->has_value());
    EXPECT_EQ(world.fake.engine.rebinds, rebinds);
    EXPECT_TRUE(reconfigureDone);
    EXPECT_EQ(reconfigured, std::nullopt);  // the reconfigure itself ran and succeeded
}

// Dropping the last reference must still stop the engine. That work goes through the queue, which
// is the world's io context here, so it is settled before the count is read.
TEST_F(EngineBridge, AnEngineReleasedWithoutAStopIsStoppedInTheBackground) {
    { auto engine = world.run(Engine::start(sampleConfig(), 5, sleep)); }
    world.settle();
    EXPECT_EQ(world.fake.engine.stops, 1);
}

// Kept outside the test because the clock function captures nothing. It moves only when the test
// adds to it, so the whole burst below falls at one instant.
std::atomic<std::uint64_t> fakeUptime{10'000'000'000ull};

// Levels 1 and 2 reach the log as error and info, while 3 and 4 do not. The call with a null
// message checks that it is tolerated.
TEST(EngineLogCallback, LevelsBudgetAndRedaction) {
    LogCapture capture;
    setLogBudgetClock([] { return fakeUptime.load(); });
    engineLogCallback(nullptr, 3, "debug line");
    engineLogCallback(nullptr, 4, "trace line");
    engineLogCallback(nullptr, 2, nullptr);
    engineLogCallback(nullptr, 1, (std::string("key ") + privateKeyA).c_str());
    EXPECT_FALSE(capture.sink->contains("debug line"));
    EXPECT_FALSE(capture.sink->contains("trace line"));
    EXPECT_TRUE(capture.sink->contains("engine|error|key (redacted)"));
    for (int i = 0; i < 60; ++i) engineLogCallback(nullptr, 2, "burst");
    // An upper bound and not an exact count, so the test does not depend on how much of the budget
    // earlier lines have used.
    EXPECT_LE(capture.sink->count("burst"), 40);
    // The count of refused lines precedes the next admitted line, in a later window.
    fakeUptime += 1'000'000'000ull;
    engineLogCallback(nullptr, 2, "after the burst");
    EXPECT_TRUE(capture.sink->contains("engine log lines dropped (rate limit)"));
    EXPECT_TRUE(capture.sink->contains("engine|info|after the burst"));
    // The count comes right before the line it precedes.
    std::lock_guard g(capture.sink->mutex);
    const auto& lines = capture.sink->lines;
    // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
    // number.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[lines.size() - 2], HasSubstr("engine log lines dropped (rate limit)"));
    // Takes the fake clock out again, so later tests do not measure their budget against a time
    // that stands still.
    setLogBudgetClock(nullptr);
}

}  // namespace
}  // namespace tulvo::testing
