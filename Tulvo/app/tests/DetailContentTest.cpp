// The detail pane's decisions by tables: what it shows and offers by the tunnel's state, origin
// and the policy, the problem it points out, the graph's height, the four live figures, the
// status line and the connect switch.
#include <gtest/gtest.h>

#include <limits>

#include "Tulvo/app/core/DetailContent.hpp"
#include "Tulvo/app/testing/TestSupport.hpp"
#include "TunnelFixtures.hpp"

namespace tulvo::app::core {
namespace {

using namespace std::chrono_literals;
using State = TunnelSummary::State;
using testing::makeTunnel;
using testing::TunnelSpec;

// The fixture holds no state; gtest runs SetUp before each test, so ensureApplication is called
// once per test and has to bear repeated calls in one process.
class DetailContentTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }
};

// The policies below are set by position. The two managed ones differ only in the second flag,
// which decides whether the table expects the `profile` or the `locked` content.
const ManagedPolicy unmanaged = ManagedPolicy::standalone;
const ManagedPolicy managedWithToggle{true, true, true};
const ManagedPolicy managedLocked{true, false, true};

TEST_F(DetailContentTest, ThePaneShowsAndOffersByStateOriginAndPolicy) {
    // Each expected value copies an earlier one and changes only what differs, so an edit to
    // `connected` reaches all the others. Flags not named here, such as `restricted`, keep the
    // defaults of DetailContent.
    DetailContent connected;
    connected.showsSwitch = connected.switchEnabled = connected.showsProblemNotice = true;
    connected.showsLiveStats = connected.showsGraph = true;
    connected.showsReconnect = connected.reconnectEnabled = connected.showsEdit = connected.showsMoreMenu =
        true;

    // Only `reconnectEnabled` is cleared, not `showsReconnect`: the control stays in view but
    // can't be used while the tunnel isn't up.
    DetailContent off = connected;
    off.showsLiveStats = off.showsGraph = off.reconnectEnabled = false;

    DetailContent disconnecting = off;
    disconnecting.switchEnabled = false;

    // No parsed configuration: the switch is disabled (and the pane has no problem to point out).
    DetailContent unreadable = off;
    unreadable.switchEnabled = false;
    unreadable.showsProblemNotice = false;

    // This starts from `connected`, not `off`, so the switch and reconnect stay usable. Editing
    // and the menu go, and the diagnostics button appears in their place.
    DetailContent profile = connected;
    profile.restricted = true;
    profile.showsProblemNotice = profile.showsLiveStats = profile.showsGraph = false;
    profile.showsEdit = profile.showsMoreMenu = false;
    profile.showsDiagnosticsButton = true;

    // Hiding doesn't clear the enabled flags: `switchEnabled` and `reconnectEnabled` stay true
    // here. As whole values are compared, detailContent must return them that way too.
    DetailContent locked = profile;
    locked.showsSwitch = locked.showsReconnect = false;

    // The restricted rows pass `hasIssue` as true and still expect no notice, so restriction
    // outweighs a known problem. Reasserting counts as connected, while connecting still gets the
    // content of `off`, with its switch enabled.
    const struct {
        const char* what;
        TunnelSpec tunnel;
        ManagedPolicy policy;
        bool hasIssue;
        DetailContent expected;
    } cases[] = {
        {"connected", {.state = State::connected}, unmanaged, true, connected},
        {"reasserting", {.state = State::reasserting}, unmanaged, true, connected},
        {"disconnected", {.state = State::disconnected}, unmanaged, true, off},
        {"connecting", {.state = State::connecting}, unmanaged, true, off},
        {"disconnecting", {.state = State::disconnecting}, unmanaged, true, disconnecting},
        {"unreadable", {.parses = false}, unmanaged, false, unreadable},
        {"a profile's tunnel", {.state = State::connected, .profile = true}, unmanaged, true, profile},
        {"managed, toggling allowed", {.state = State::connected}, managedWithToggle, true, profile},
        {"managed without toggling", {.state = State::connected}, managedLocked, true, locked},
    };
    for (const auto& k : cases)
        EXPECT_EQ(detailContent(makeTunnel(k.tunnel), k.policy, k.hasIssue), k.expected) << k.what;
}

TEST_F(DetailContentTest, TheGraphTakesThePaneLess270WithinItsLimits) {
    // 500 less 270 gives 230. 430 and 690 land exactly on the limits, 160 and 420; 300 would give
    // 30 and is raised to 160, and 1200 would give 930 and is cut to 420. 600.5 shows that
    // fractions aren't rounded. These doubles are exact in binary, so EXPECT_EQ is enough.
    const struct {
        double pane, plot;
    } cases[] = {{500, 230}, {430, 160}, {300, 160}, {0, 160}, {690, 420}, {1200, 420}, {600.5, 330.5}};
    for (const auto& k : cases) EXPECT_EQ(graphPlotHeight(k.pane), k.plot) << k.pane;
}

// The message is derived from the id, so a test can tell from the text which issue was used:
// "error" gives "Message error".
ConfigIssue issue(const char* id, ConfigIssue::Severity severity,
                  ConfigIssue::Code code = ConfigIssue::Code::other()) {
    return ConfigIssue(id, severity, std::string("Message ") + id, code, std::nullopt);
}

TEST_F(DetailContentTest, TheNoticePointsOutTheFirstErrorElseTheFirstRealWarning) {
    using S = ConfigIssue::Severity;
    // This is a warning like the next one and differs in its code alone, which is what makes
    // shownIssue pass over it.
    const ConfigIssue dns = issue("dns", S::warning, ConfigIssue::Code::dnsAppliesToAllDomains());
    const ConfigIssue warning = issue("warning", S::warning);
    const ConfigIssue error = issue("error", S::error);
    const ConfigIssue later = issue("later", S::error);
    // The order matters: the warning stands before the first error, and a second error follows, so
    // neither "take the first issue" nor "take the last error" would pass.
    EXPECT_EQ(shownIssue({warning, error, later})->id, "error");
    EXPECT_EQ(shownIssue({dns, warning})->id, "warning");
    EXPECT_EQ(shownIssue({dns}), std::nullopt);
    EXPECT_EQ(shownIssue({}), std::nullopt);

    const ProblemNoticeContent e = problemNotice(error);
    EXPECT_EQ(e.symbol, "xmark.octagon.fill");
    EXPECT_EQ(e.ink, components::core::Ink::error);
    EXPECT_EQ(e.symbolLabel, "Error");
    EXPECT_EQ(e.text, "Message error");
    EXPECT_EQ(e.editTitle, "Edit…");
    const ProblemNoticeContent w = problemNotice(warning);
    EXPECT_EQ(w.symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(w.ink, components::core::Ink::warning);
    EXPECT_EQ(w.symbolLabel, "Warning");
}

TEST_F(DetailContentTest, TheMoreMenuListsItsItemsWithDeleteLastAndAnExportOfARestrictedTunnelIsEmpty) {
    std::vector<std::string> titles;
    // An empty entry in the list is a separator; it is written as a dash so that its position is
    // checked along with the titles.
    for (const auto& item : moreMenuItems()) titles.push_back(item ? item->title : "—");
    EXPECT_EQ(titles, (std::vector<std::string>{"Duplicate", "Export…", "Diagnostics…", "—", "Delete…"}));
    EXPECT_TRUE(moreMenuItems().back()->destructive);
    EXPECT_EQ(toolbarItem(ToolbarItem::Action::reconnect).help, "Re-resolve endpoints and handshake again");

    const backend::Tunnel tunnel = makeTunnel({});
    EXPECT_EQ(exportedText(tunnel, false), tunnel.wgQuick);
    EXPECT_EQ(exportedText(tunnel, true), "");
}

TEST_F(DetailContentTest, TheSaveDialogProposesTheNameWithTheConfigurationsExtension) {
    // An existing ".conf" is kept in whatever case it was typed, so "home.CONF" gains nothing. The
    // dot is needed, so "conf" becomes "conf.conf", and ".config" doesn't count as the extension.
    const struct {
        const char* name;
        const char* proposed;
    } cases[] = {
        {"Office", "Office.conf"},  {"Office VPN 2", "Office VPN 2.conf"},
        {"home.conf", "home.conf"}, {"home.CONF", "home.CONF"},
        {"conf", "conf.conf"},      {"Büro.config", "Büro.config.conf"},
    };
    for (const auto& c : cases) EXPECT_EQ(exportFileName(c.name), c.proposed) << c.name;
}

TunnelRuntimeStatus runtimeStartedAt(Date start) {
    TunnelRuntimeStatus status{};
    status.health = TunnelHealth::healthy;
    status.startedAt = start;
    return status;
}

TEST_F(DetailContentTest, TheLiveFiguresShowTotalsHandshakeAndConnectedTime) {
    // A fixed time keeps the results independent of the clock; every start below is given relative
    // to it.
    const Date now = Date(std::chrono::seconds(1'800'000'000));
    EXPECT_TRUE(liveStatCells(std::nullopt, 10, 10, 5, now).empty());

    // 3661 seconds are 1 hour, 1 minute and 1 second, and the odd second is dropped. 1,572,864
    // bytes are 1.5 × 1024 × 1024, so units go by 1024. The handshake age of 300 seconds gives 5
    // minutes.
    const auto cells = liveStatCells(runtimeStartedAt(now - 3661s), 1'572'864, 0, 300, now);
    // ASSERT rather than EXPECT, because the lines below index the cells and would read past the
    // end of a shorter list.
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0], (LiveStatCell{"Received", "1.5 MB", "1.5 megabytes"}));
    // Zero is written as a number.
    EXPECT_EQ(cells[1], (LiveStatCell{"Sent", "0 bytes", "0 bytes"}));
    EXPECT_EQ(cells[2], (LiveStatCell{"Last Handshake", "5 minutes ago", "5 minutes ago"}));
    EXPECT_EQ(cells[3], (LiveStatCell{"Connected For", "1 hr, 1 min", "1 hour, 1 minute"}));

    const struct {
        const char* what;
        Date start;
        const char* shown;
        const char* spoken;
    } times[] = {
        {"a start in the future counts as zero", now + 30s, "0 sec", "0 seconds"},
        {"seconds only below a minute", now - 59s, "59 sec", "59 seconds"},
        {"a fraction is dropped", now - 59s - 999ms, "59 sec", "59 seconds"},
        {"minutes from 60 seconds on", now - 60s, "1 min", "1 minute"},
    };
    for (const auto& k : times) {
        // With no handshake age, the third cell must say so in words, both shown and spoken,
        // instead of giving an age of zero.
        const auto row = liveStatCells(runtimeStartedAt(k.start), 0, 0, std::nullopt, now);
        EXPECT_EQ(row[3].value, k.shown) << k.what;
        EXPECT_EQ(row[3].accessibilityValue, k.spoken) << k.what;
        EXPECT_EQ(row[2].value, "None yet") << k.what;
        EXPECT_EQ(row[2].accessibilityValue, "None yet") << k.what;
    }

    // A total beyond the largest signed value shows that value.
    const auto huge =
        liveStatCells(runtimeStartedAt(now), std::numeric_limits<std::uint64_t>::max(), 0, 0, now);
    // The largest signed value is 2^63 - 1, a byte short of 8 × 2^60, hence "8 EB". Uncapped, the
    // unsigned maximum would come to about 16 EB.
    const auto largest =
        liveStatCells(runtimeStartedAt(now),
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 0, 0, now);
    EXPECT_EQ(huge[0].value, largest[0].value);
    EXPECT_EQ(huge[0].value, "8 EB");
}

TEST_F(DetailContentTest, TheStatusLineAndSwitchFollowTheTunnel) {
    backend::TunnelLive live;
    // No runtime has been set on `live` yet, so this text can only come from the tunnel's own last
    // error, which replaces the plain "Off" expected below.
    const backend::Tunnel failed = makeTunnel({.lastError = "Couldn’t connect. Try again."});
    EXPECT_EQ(statusLine(failed, live),
              (StatusLineContent{"Couldn’t connect. Try again.", components::core::Ink::error}));
    const backend::Tunnel off = makeTunnel({});
    EXPECT_EQ(statusLine(off, live), (StatusLineContent{"Off", components::core::Ink::secondary}));

    TunnelRuntimeStatus status = runtimeStartedAt(Date());
    EngineStats::Peer peer{WGKey(WGKey::Bytes{})};
    peer.lastHandshakeAgeSecs = 45;
    // The peer is added before the status is handed to `live`, as the handshake age in the status
    // line comes from it.
    status.stats.peers.push_back(peer);
    live.setRuntime(status);
    const backend::Tunnel healthy = makeTunnel({.state = State::connected, .health = TunnelHealth::healthy});
    EXPECT_EQ(statusLine(healthy, live).text, "Connected · last handshake 45 seconds ago");

    // The switch already reads as on while connecting and as off while disconnecting: it follows
    // where the tunnel is heading, not whether it is up.
    EXPECT_EQ(connectionSwitch(makeTunnel({.name = "Lab", .state = State::connecting})),
              (ConnectionSwitchContent{true, "Connect Lab"}));
    EXPECT_FALSE(connectionSwitch(makeTunnel({.state = State::disconnecting})).on);
    EXPECT_TRUE(connectionSwitch(makeTunnel({.state = State::reasserting})).on);
}

}  // namespace
}  // namespace tulvo::app::core
