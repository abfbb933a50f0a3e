// The diagnostics report as whole texts: with and without details, for a running tunnel, one that
// is not running and one whose text does not parse.
#include <gtest/gtest.h>

#include "Tulvo/appcore/Diagnostics.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "TulvoKit/WgQuickError.hpp"

namespace tulvo::appcore {
namespace {

using namespace std::chrono_literals;
using State = TunnelSummary::State;

// The report's clock stands still here, 3723 seconds after the start time 1772352000 given to the
// runtime in fillLive. That is why the expected texts can spell out 08:00:00Z for the start and
// 09:02:03Z for the report itself.
const Date generated = Date(std::chrono::seconds(1772355723));  // 2026-03-01T09:02:03Z

// Fixed answers for the five things the report asks of the machine. With them in place the output
// depends only on the tunnel, the live data and the two flags, so it can be compared as one text.
ReportEnvironment environment() {
    ReportEnvironment e;
    e.now = [] { return generated; };
    e.appVersion = [] { return std::string("1.0.0 (1)"); };
    e.operatingSystemVersion = [] { return std::string("Debian GNU/Linux 12 (bookworm)"); };
    // The parse result is dereferenced unchecked, so this literal has to stay a valid network. The
    // expected validation block has no warning about it.
    e.localNetworks = [] { return std::vector<IPCIDR>{*IPCIDR::parse("10.9.4.0/24")}; };
    e.routes = [](const std::string& interface) {
        // The network in this table also stands in the peer's AllowedIPs. Both come out as
        // ipv4-3/24 in the running report, which shows that one address keeps one placeholder
        // across the sections. The blank line at the end is kept in the expected text too.
        return "Internet:\nDestination       Gateway           Flags   Netif\n10.8.0.0/24       link#7       "
               "     US      " +
               interface + "\n\n";
    };
    return e;
}

// Builds the tunnel without letting a parse error out: a text that fails leaves config unset by
// this function and fills parseError instead, which is what selects the "does not parse" branch of
// the report.
backend::Tunnel tunnelOf(State state, const std::string& text) {
    backend::Tunnel t;
    t.name = "Office";
    t.wgQuick = text;
    try {
        t.config = TunnelConfig::fromWgQuick(text, t.name);
    } catch (const WgQuickError&) {
        // A fixed sentence instead of the caught error's own, so the expected texts don't change
        // with the wording of the parser.
        t.parseError = "Line 1: This line is not of the form “Key = value”.";
    }
    t.preferences.onDemand = true;
    // Two names, of which the report gives only the number: "trusted networks: 2".
    t.preferences.trustedSSIDs = {"Home", "Cabin"};
    t.state = state;
    return t;
}

// Puts a finished run into the live data. The cases for tunnels that are not running use it as
// well, to show which of these values still reach the report and which are held back.
void fillLive(backend::TunnelLive& live) {
    const WGKey key = *WGKey::fromBase64("b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=");
    const WGKey other = *WGKey::fromBase64("lJ+qtcDL1uHs9wINGCMuOURPWmVwe4aRnKeyvcjT3uk=");
    // The second peer has neither an endpoint nor a handshake time, so its line reads "endpoint -,
    // handshake never", while the first one gives "handshake 12s ago, rx 5320 B, tx 2688 B".
    EngineStats stats{51820,
                      true,
                      false,
                      {{key, "198.51.100.20:51820", 12, true, false, 5320, 2688},
                       {other, std::nullopt, std::nullopt, false, true, 0, 148}}};
    live.setRuntime(TunnelRuntimeStatus{
        TunnelHealth::healthy,
        "utun7",
        stats,
        {{"vpn.example.net:51820", "198.51.100.20:51820"}, {"192.0.2.7:51820", "192.0.2.7:51820"}},
        Date(std::chrono::seconds(1772352000)),
        "1.4.0"});
    // Both messages name an address, and the first a host, so they exercise the replacement.
    // Without details only the time and the kind of each event are left.
    live.setEvents({{1, Date(std::chrono::seconds(1772352001)), TunnelEvent::Kind::started,
                     "Started with endpoint vpn.example.net:51820."},
                    {2, Date(std::chrono::seconds(1772352005)), TunnelEvent::Kind::handshake,
                     "Handshake with peer 1 at 198.51.100.20:51820 completed."}});
}

class DiagnosticsTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }
};

// The start shared by all six cases. The tunnel's name is in it, so it is shown as it is even in a
// report without details.
const std::string top =
    "Tulvo diagnostics\n"
    "Generated: 2026-03-01T09:02:03Z\n"
    "App: 1.0.0 (1)\n"
    "Engine: 1.4.0\n"
    "System: Debian GNU/Linux 12 (bookworm)\n"
    "\n"
    "== Tunnel ==\n"
    "Name: Office\n";

// The two events of fillLive with their messages dropped. The leading newline makes the blank line
// before the heading.
const std::string eventsWithoutDetails =
    "\n== Events ==\n"
    "2026-03-01T08:00:01Z [started]\n"
    "2026-03-01T08:00:05Z [handshake]\n";

enum class Kind { running, notRunning, notParsing };

// Chooses the text, the state and the errors for one kind of case. Only the running tunnel is
// connected; the other two are disconnected and differ in whether their text parses.
backend::Tunnel tunnelOf(Kind kind) {
    // The text for notParsing is a key line with no section before it. It has to be one that
    // fromWgQuick rejects, or parseError would stay empty and the case would test nothing.
    backend::Tunnel t = tunnelOf(kind == Kind::running ? State::connected : State::disconnected,
                                 kind == Kind::notParsing ? "Address = 10.0.0.1" : testing::validText());
    if (kind == Kind::running) t.runtimeHealth = TunnelHealth::healthy;
    // With details this sentence appears twice, in the state line and as "Last error", and both
    // times with its host and address replaced.
    if (kind == Kind::notRunning) t.lastError = "Couldn’t resolve vpn.example.net (198.51.100.20).";
    return t;
}

TEST_F(DiagnosticsTest, ReportsAsAWhole) {
    const struct {
        const char* what;
        Kind kind;
        bool details;
        std::string expected;
    } cases[] = {
        {"running, with details", Kind::running, true, top + R"(State: connected (Connected)
On demand: yes, trusted networks: 2, Ethernet: yes

== Configuration (redacted) ==
[Interface]
PrivateKey = (redacted)
Address = ipv4-1/32, ipv6-1/128
DNS = ipv4-2, domain-1

[Peer]
PublicKey = (redacted)
AllowedIPs = ipv4-3/24, 0.0.0.0/0
Endpoint = host-1:51820

[Peer]
PublicKey = (redacted)
AllowedIPs = ipv4-4/16, ::/0
Endpoint = ipv4-5:51820

== Validation ==
[warning] AllowedIPs ipv4-4/16 of peer 2 lies inside 0.0.0.0/0 of peer 1; traffic for ipv4-4/16 goes to peer 2.

== Runtime ==
Health: healthy
Interface: utun7
Started: 2026-03-01T08:00:00Z
Listen port: 51820
Resolved: ipv4-5:51820 -> ipv4-5:51820
Resolved: host-1:51820 -> ipv4-6:51820
Peer 1: endpoint ipv4-6:51820, handshake 12s ago, rx 5320 B, tx 2688 B
Peer 2: endpoint -, handshake never, rx 0 B, tx 148 B

== Events ==
2026-03-01T08:00:01Z [started] Started with endpoint host-1:51820.
2026-03-01T08:00:05Z [handshake] Handshake with peer 1 at ipv4-6:51820 completed.

== Routes via utun7 ==
Internet:
Destination       Gateway           Flags   Netif
ipv4-3/24       link#7            US      utun7

)"},
        {"running, without details", Kind::running, false, top + R"(State: connected (Connected)

== Runtime ==
Health: healthy
Interface: utun7
Started: 2026-03-01T08:00:00Z
)" + eventsWithoutDetails},
        // The live data still holds the last run: the engine line shows it, the runtime block not.
        {"not running, with details", Kind::notRunning, true,
         top + R"(State: disconnected (Couldn’t resolve host-1 (ipv4-1).)
On demand: yes, trusted networks: 2, Ethernet: yes
Last error: Couldn’t resolve host-1 (ipv4-1).

== Configuration (redacted) ==
[Interface]
PrivateKey = (redacted)
Address = ipv4-2/32, ipv6-1/128
DNS = ipv4-3, domain-1

[Peer]
PublicKey = (redacted)
AllowedIPs = ipv4-4/24, 0.0.0.0/0
Endpoint = host-1:51820

[Peer]
PublicKey = (redacted)
AllowedIPs = ipv4-5/16, ::/0
Endpoint = ipv4-6:51820

== Validation ==
[warning] AllowedIPs ipv4-5/16 of peer 2 lies inside 0.0.0.0/0 of peer 1; traffic for ipv4-5/16 goes to peer 2.

== Runtime ==
(not running)

== Events ==
2026-03-01T08:00:01Z [started] Started with endpoint host-1:51820.
2026-03-01T08:00:05Z [handshake] Handshake with peer 1 at ipv4-1:51820 completed.
)"},
        // The status line is the last error, which names a host and an address: they are replaced
        // even though nothing else of the configuration is shown.
        {"not running, without details", Kind::notRunning, false,
         top + R"(State: disconnected (Couldn’t resolve host-1 (ipv4-1).)

== Runtime ==
(not running)
)" + eventsWithoutDetails},
        {"not parsing, with details", Kind::notParsing, true,
         top +
             R"(State: disconnected (Invalid configuration: Line 1: This line is not of the form “Key = value”.)
On demand: yes, trusted networks: 2, Ethernet: yes

== Configuration (redacted) ==
(does not parse: Line 1: This line is not of the form “Key = value”.)

== Runtime ==
(not running)

== Events ==
2026-03-01T08:00:01Z [started] Started with endpoint vpn.example.net:51820.
2026-03-01T08:00:05Z [handshake] Handshake with peer 1 at ipv4-1:51820 completed.
)"},
        {"not parsing, without details", Kind::notParsing, false,
         top +
             R"(State: disconnected (Invalid configuration: Line 1: This line is not of the form “Key = value”.)

== Runtime ==
(not running)
)" + eventsWithoutDetails},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        backend::TunnelLive live;
        fillLive(live);
        // The fourth argument, false here, has addresses replaced; the next test passes true.
        // Comparing the whole text also catches a section that is extra, lacking or out of order.
        EXPECT_EQ(report(tunnelOf(c.kind), live, c.details, false, environment()), c.expected);
    }
}

TEST_F(DiagnosticsTest, AddressesStayWhenAskedForButKeysNever) {
    backend::TunnelLive live;
    fillLive(live);
    // This is also the key of the first peer in fillLive, so the search below covers the runtime
    // data as well as the error sentence.
    const std::string key = "b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=";
    backend::Tunnel t = tunnelOf(Kind::notRunning);
    // Replaces the sentence set by tunnelOf with one that carries a key next to a host and an
    // address: the key has to go while the other two stay.
    t.lastError = "Couldn’t resolve vpn.example.net (198.51.100.20), key " + key;
    for (bool details : {true, false}) {
        const std::string text = report(t, live, details, true, environment());
        EXPECT_NE(
            text.find(
                "State: disconnected (Couldn’t resolve vpn.example.net (198.51.100.20), key (redacted))"),
            std::string::npos)
            << text;
        EXPECT_EQ(text.find(key), std::string::npos);
        // No placeholder may turn up either, since addresses were asked for.
        EXPECT_EQ(text.find("ipv4-"), std::string::npos);
    }
}

// A missing version becomes "dev" and a missing build "0", each on its own, so "2.1" without a
// build still reads "2.1 (0)".
TEST_F(DiagnosticsTest, TheVersionLinesHaveFallbacks) {
    EXPECT_EQ(appVersion("2.1", "45"), "2.1 (45)");
    EXPECT_EQ(appVersion("2.1", std::nullopt), "2.1 (0)");
    EXPECT_EQ(appVersion(std::nullopt, std::nullopt), "dev (0)");
    EXPECT_EQ(appVersion(), "1.0.0 (1)");
    // Live data that was never filled, unlike in the cases above, where the engine line still
    // shows the last run.
    backend::TunnelLive empty;
    const std::string text = report(tunnelOf(Kind::notRunning), empty, false, false, environment());
    EXPECT_NE(text.find("Engine: not running\n"), std::string::npos);
    EXPECT_NE(text.find("\n== Events ==\n(none)\n"), std::string::npos);
    // This asks the real system, so nothing more than a non-empty answer can be expected.
    EXPECT_FALSE(operatingSystemVersion().empty());
}

}  // namespace
}  // namespace tulvo::appcore
