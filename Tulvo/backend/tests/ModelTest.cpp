/*
 * Checks what a tunnel shows and how its live data behaves, without running a tunnel. Small
 * helpers build a configuration, peers and a runtime status from fixed values. The Tunnel tests
 * combine state, runtime health, errors and configuration, and compare the resulting health mark
 * and status line. The TunnelLive tests feed in runtime statuses, samples and events, then check
 * totals, handshake age and the change signals, which must fire for real changes alone.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Tulvo/backend/Formatters.hpp"
#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/backend/testing/TestApp.hpp"

namespace tulvo::backend {
namespace {

using State = TunnelSummary::State;

// Carries a name and otherwise empty settings. The tests need a configuration to be present, since
// its absence changes the status line, but do not depend on its contents.
TunnelConfig someConfig() {
    return TunnelConfig{
        "home", InterfaceConfig{WGKey(WGKey::Bytes{}), {}, std::nullopt, std::nullopt, {}, {}}, {}};
}

// keyByte gives each peer a different public key. age is the number of seconds since the last
// handshake, and no value means there has been none.
EngineStats::Peer peer(std::uint8_t keyByte, std::optional<std::uint64_t> age, bool hasSession,
                       std::uint64_t rx = 0, std::uint64_t tx = 0) {
    WGKey::Bytes bytes{};
    bytes[0] = keyByte;
    return EngineStats::Peer{WGKey(bytes), std::nullopt, age, hasSession, false, rx, tx};
}

// The start time is a constant and not the current time, so two statuses built from equal peers
// compare equal. The tests for unchanged values need that.
TunnelRuntimeStatus runtimeWith(std::vector<EngineStats::Peer> peers) {
    TunnelRuntimeStatus status;
    status.health = TunnelHealth::healthy;
    status.stats.peers = std::move(peers);
    status.startedAt = Date(std::chrono::seconds(1'700'000'000));
    status.engineVersion = "1.0";
    return status;
}

class ModelTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }
};

// The rows show which input wins. A last error replaces the line of a disconnected tunnel, but a
// reasserting tunnel with healthy traffic ignores an old one. A connected tunnel without runtime
// health is still "Starting", and while it is up the runtime health decides: stale gives the
// degraded mark.
TEST_F(ModelTest, HealthAndStatusFollowStateAndRuntimeHealth) {
    const struct {
        State state;
        std::optional<TunnelHealth> health;
        std::optional<std::string> lastError;
        DisplayHealth expectedHealth;
        const char* expectedText;
    } cases[] = {
        {State::disconnected, std::nullopt, std::nullopt, DisplayHealth::off, "Off"},
        {State::disconnected, std::nullopt, "Couldn’t connect. Try again.", DisplayHealth::error,
         "Couldn’t connect. Try again."},
        {State::connecting, std::nullopt, std::nullopt, DisplayHealth::connecting, "Connecting"},
        {State::connected, std::nullopt, std::nullopt, DisplayHealth::connecting, "Starting"},
        {State::connected, TunnelHealth::handshaking, std::nullopt, DisplayHealth::connecting,
         "Waiting for handshake"},
        {State::connected, TunnelHealth::healthy, std::nullopt, DisplayHealth::healthy, "Connected"},
        {State::connected, TunnelHealth::stale, std::nullopt, DisplayHealth::degraded, "No recent handshake"},
        {State::reasserting, TunnelHealth::waitingForNetwork, std::nullopt, DisplayHealth::degraded,
         "Waiting for network"},
        {State::reasserting, TunnelHealth::healthy, "old failure", DisplayHealth::healthy, "Connected"},
        {State::disconnecting, std::nullopt, std::nullopt, DisplayHealth::off, "Disconnecting"},
        // A last error turns a disconnecting tunnel's mark red, but its line still says what happens.
        {State::disconnecting, std::nullopt, "failed", DisplayHealth::error, "Disconnecting"},
        {State::invalid, std::nullopt, std::nullopt, DisplayHealth::error, "Configuration unavailable"},
    };
    // A new Tunnel for each row, so that no error or health carries over from the row before.
    for (const auto& c : cases) {
        Tunnel tunnel;
        tunnel.config = someConfig();
        tunnel.state = c.state;
        tunnel.runtimeHealth = c.health;
        tunnel.lastError = c.lastError;
        EXPECT_EQ(tunnel.displayHealth(), c.expectedHealth) << c.state << " " << c.expectedText;
        EXPECT_EQ(tunnel.statusText(), c.expectedText) << c.state;
    }
}

TEST_F(ModelTest, UnreadableConfigurationShowsTheReason) {
    // config is not set here, and that outweighs the rest: the tunnel is connected and healthy,
    // yet it shows the parse error.
    Tunnel tunnel{.parseError = std::string("Line 3: the key is not valid."),
                  .state = State::connected,
                  .runtimeHealth = TunnelHealth::healthy};
    EXPECT_EQ(tunnel.statusText(), "Invalid configuration: Line 3: the key is not valid.");
    EXPECT_EQ(tunnel.displayHealth(), DisplayHealth::error);

    // With an installed profile the reason stands alone, without the "Invalid configuration: "
    // prefix. The health mark stays at error.
    tunnel.isProfileInstalled = true;
    EXPECT_EQ(tunnel.statusText(), "Line 3: the key is not valid.");
    EXPECT_EQ(tunnel.displayHealth(), DisplayHealth::error);

    // A parse error next to a configuration (a warning kept from the import) does not replace the line.
    tunnel.config = someConfig();
    EXPECT_EQ(tunnel.statusText(), "Connected");
}

// Connected implies active, and connecting is the one state that is active without being
// connected. A reasserting tunnel counts as connected, a disconnecting one as neither.
TEST_F(ModelTest, ActiveAndConnectedStates) {
    const struct {
        State state;
        bool active;
        bool connected;
    } cases[] = {
        {State::disconnected, false, false},  {State::connecting, true, false},
        {State::connected, true, true},       {State::reasserting, true, true},
        {State::disconnecting, false, false}, {State::invalid, false, false},
    };
    for (const auto& c : cases) {
        Tunnel tunnel;
        tunnel.state = c.state;
        EXPECT_EQ(tunnel.isActive(), c.active) << c.state;
        EXPECT_EQ(tunnel.isConnected(), c.connected) << c.state;
    }
}

// The handshake suffix appears when the tunnel is healthy, no peer has a session and at least one
// peer has a known handshake age. The steps below take these conditions away one at a time.
TEST_F(ModelTest, IdleHealthyTunnelShowsItsLastHandshake) {
    Tunnel tunnel;
    tunnel.config = someConfig();
    tunnel.state = State::connected;
    tunnel.runtimeHealth = TunnelHealth::healthy;
    TunnelLive live;

    EXPECT_EQ(tunnel.statusText(live), "Connected");  // no runtime yet

    // The smallest known age counts, here 300 of 600 and 300, and the peer without a handshake is
    // passed over.
    live.setRuntime(runtimeWith({peer(1, 600, false), peer(2, 300, false), peer(3, std::nullopt, false)}));
    EXPECT_EQ(tunnel.statusText(live), "Connected · last handshake " + relativeTimeText(300));
    // The check above ties the line to relativeTimeText(); this one fixes the wording itself.
    EXPECT_EQ(tunnel.statusText(live), "Connected · last handshake 5 minutes ago");

    // One peer with a session is enough to drop the suffix, even though both ages are known.
    live.setRuntime(runtimeWith({peer(1, 600, false), peer(2, 300, true)}));
    EXPECT_EQ(tunnel.statusText(live), "Connected");

    live.setRuntime(runtimeWith({peer(1, std::nullopt, false)}));
    EXPECT_EQ(tunnel.statusText(live), "Connected");

    live.setRuntime(runtimeWith({}));
    EXPECT_EQ(tunnel.statusText(live), "Connected");

    // The age is known and no session exists, but a stale tunnel keeps its own line without a
    // suffix.
    tunnel.runtimeHealth = TunnelHealth::stale;
    live.setRuntime(runtimeWith({peer(1, 600, false)}));
    EXPECT_EQ(tunnel.statusText(live), "No recent handshake");
}

// An error has its own title but shares its tray label with the off state: in both, no tunnel is
// connected.
TEST_F(ModelTest, HealthTitlesAndTrayLabels) {
    const struct {
        DisplayHealth health;
        const char* title;
        const char* label;
    } cases[] = {
        {DisplayHealth::off, "Off", "Tulvo: no tunnel connected"},
        {DisplayHealth::connecting, "Connecting", "Tulvo: connecting"},
        {DisplayHealth::healthy, "Connected", "Tulvo: connected"},
        {DisplayHealth::degraded, "Degraded", "Tulvo: connection needs attention"},
        {DisplayHealth::error, "Error", "Tulvo: no tunnel connected"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(title(c.health), c.title);
        EXPECT_EQ(menuBarAccessibilityLabel(c.health), c.label);
    }
}

TEST_F(ModelTest, LiveTotalsAndHandshakeAge) {
    TunnelLive live;
    EXPECT_EQ(live.totalReceived(), 0u);
    EXPECT_EQ(live.totalSent(), 0u);
    EXPECT_EQ(live.lastHandshakeAge(), std::nullopt);

    // Totals add up over the peers, 10 + 20 received and 7 + 5 sent, while the handshake age is
    // the most recent one, the smaller of 40 and 12.
    live.setRuntime(runtimeWith({peer(1, 40, true, 10, 7), peer(2, 12, true, 20, 5)}));
    EXPECT_EQ(live.totalReceived(), 30u);
    EXPECT_EQ(live.totalSent(), 12u);
    EXPECT_EQ(live.lastHandshakeAge(), 12u);

    live.setRuntime(
        runtimeWith({peer(1, std::nullopt, false, UINT64_MAX, 0), peer(2, std::nullopt, false, 5, 0)}));
    // Adding 5 to the largest value would wrap around to 4; the sum stays at the maximum instead.
    EXPECT_EQ(live.totalReceived(), UINT64_MAX);  // no wrap-around
    EXPECT_EQ(live.lastHandshakeAge(), std::nullopt);
}

TEST_F(ModelTest, SettersNotifyOnlyRealChanges) {
    TunnelLive live;
    int runtimeChanges = 0, sampleChanges = 0, eventChanges = 0, flagChanges = 0;
    // A signal connected to a plain lambda calls it directly during the emit, so the counters can
    // be checked right after each setter, without running the event loop.
    QObject::connect(&live, &TunnelLive::runtimeChanged, [&] { ++runtimeChanges; });
    QObject::connect(&live, &TunnelLive::samplesChanged, [&] { ++sampleChanges; });
    QObject::connect(&live, &TunnelLive::eventsChanged, [&] { ++eventChanges; });
    QObject::connect(&live, &TunnelLive::hasCompletedHandshakeChanged, [&] { ++flagChanges; });

    const auto status = runtimeWith({peer(1, 3, true, 1, 2)});
    live.setRuntime(status);
    live.setRuntime(status);
    EXPECT_EQ(runtimeChanges, 1);
    auto other = status;
    // Changes one byte count inside one peer, which shows that the comparison reaches down to the
    // peers' values.
    other.stats.peers[0].rxBytes = 99;
    live.setRuntime(other);
    EXPECT_EQ(runtimeChanges, 2);

    const std::vector<RateSample> samples{{Date(std::chrono::seconds(1)), 1, 2},
                                          {Date(std::chrono::seconds(2)), 3, 4}};
    live.setSamples(samples);
    live.setSamples(samples);
    EXPECT_EQ(sampleChanges, 1);
    live.appendSample({Date(std::chrono::seconds(3)), 5, 6});
    EXPECT_EQ(sampleChanges, 2);
    EXPECT_EQ(live.samples().size(), 3u);

    const std::vector<TunnelEvent> events{
        {1, Date(std::chrono::seconds(5)), TunnelEvent::Kind::started, "Started"}};
    live.setEvents(events);
    live.setEvents(events);
    EXPECT_EQ(eventChanges, 1);

    // The flag starts out false, so setting it to false is no change.
    live.setHasCompletedHandshake(false);
    EXPECT_EQ(flagChanges, 0);
    live.setHasCompletedHandshake(true);
    live.setHasCompletedHandshake(true);
    EXPECT_EQ(flagChanges, 1);

    // A plain member without a setter, assigned so that the test can see reset() clear it too.
    live.counters = TunnelLive::Counters{Date(std::chrono::seconds(9)), 1, 2};
    live.reset();
    // Everything held a value before reset(), so each of the four signals fires exactly once more:
    // runtime goes from 2 to 3, events from 1 to 2.
    EXPECT_EQ(runtimeChanges, 3);
    EXPECT_EQ(sampleChanges, 3);
    EXPECT_EQ(eventChanges, 2);
    EXPECT_EQ(flagChanges, 2);
    EXPECT_FALSE(live.runtime().has_value());
    EXPECT_TRUE(live.samples().empty());
    EXPECT_TRUE(live.events().empty());
    EXPECT_FALSE(live.counters.has_value());

    live.reset();  // nothing left to change
    EXPECT_EQ(runtimeChanges, 3);
    EXPECT_EQ(sampleChanges, 3);
    EXPECT_EQ(eventChanges, 2);
    EXPECT_EQ(flagChanges, 2);
}

// Gaining or losing a status counts as a change, and so does a difference in health alone. Two
// absent statuses are equal.
TEST_F(ModelTest, RuntimeChangeTest) {
    const auto a = runtimeWith({peer(1, 3, true)});
    auto b = a;
    b.health = TunnelHealth::stale;
    EXPECT_FALSE(runtimeStatusChanged(std::nullopt, std::nullopt));
    EXPECT_TRUE(runtimeStatusChanged(a, std::nullopt));
    EXPECT_TRUE(runtimeStatusChanged(std::nullopt, a));
    EXPECT_FALSE(runtimeStatusChanged(a, a));
    EXPECT_TRUE(runtimeStatusChanged(a, b));
}

}  // namespace
}  // namespace tulvo::backend
