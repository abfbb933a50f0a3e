// The app's control socket as the command-line client uses it, against the whole system.
#include "Fixture.hpp"
#include "tests/support/poll.hpp"

namespace tulvo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

using ControlSocket = WholeSystem;

// Takes one tunnel through its whole life. Each step relies on the state left by the one before,
// so the order matters; ASSERT is used where going on would be pointless.
TEST_F(ControlSocket, ImportsConnectsReconnectsDisconnectsAndRemovesATunnel) {
    Answer a = system->control({"import", "e2e"}, system->wgQuick());
    ASSERT_EQ(a.kind(), "ok") << a.output;
    EXPECT_EQ(a.message(), "Imported e2e");

    a = system->control({"list"});
    ASSERT_EQ(a.kind(), "tunnels") << a.output;
    ASSERT_EQ(a.tunnels().size(), 1u) << a.output;
    const auto listed = a.tunnels()[0];
    EXPECT_EQ(listed["name"], "e2e");
    EXPECT_EQ(listed["state"], "disconnected");
    EXPECT_EQ(listed["addresses"], nlohmann::json::array({"10.99.0.2/32"}));

    // The reply only says that connecting has begun, so the handshake is waited for separately,
    // and the ping then shows that traffic passes.
    a = system->control({"up", "e2e"});
    EXPECT_EQ(a.message(), "Connecting e2e") << a.output;
    ASSERT_TRUE(system->waitForHandshake("e2e")) << system->summary("e2e").dump();
    EXPECT_TRUE(testsupport::eventually([&] { return system->pings(); })) << "no ping through the tunnel";
    const auto connected = system->summary("e2e");
    // Must stop the test on failure: indexing a const JSON object with a missing key is undefined
    // in nlohmann::json.
    ASSERT_TRUE(connected.contains("runtime")) << connected.dump();
    const std::string device = connected["runtime"].value("interfaceName", "");
    EXPECT_THAT(device, ::testing::StartsWith("utun"));

    a = system->control({"reconnect", "e2e"});
    EXPECT_EQ(a.message(), "Reconnecting e2e") << a.output;
    EXPECT_TRUE(system->waitForHandshake("e2e"));
    EXPECT_TRUE(testsupport::eventually([&] { return system->pings(); })) << "no ping after reconnecting";

    // The diagnostics report names the tunnel and its peer, never its keys.
    a = system->control({"diagnostics", "e2e"});
    ASSERT_EQ(a.kind(), "diagnostics") << a.output;
    // Checks only that the name is present. Keys are searched for in the fixture's TearDown,
    // across what the run wrote.
    EXPECT_THAT(a.message(), HasSubstr("e2e"));

    a = system->control({"down", "e2e"});
    EXPECT_EQ(a.message(), "Disconnecting e2e") << a.output;
    ASSERT_TRUE(system->waitForState("e2e", "disconnected"));
    // Polled, so the device may disappear a little after the state changes. The routes are read
    // once it is gone, over all tables, because a tunnel's routes need not be in the main one.
    EXPECT_TRUE(testsupport::eventually([&] { return system->tunnelDevices().empty(); }))
        << "the tunnel device stayed";
    EXPECT_THAT(system->netd().ip({"route", "show", "table", "all"}), ::testing::Not(HasSubstr("utun")));

    a = system->control({"remove", "e2e"});
    EXPECT_EQ(a.message(), "Removed e2e") << a.output;
    a = system->control({"list"});
    EXPECT_THAT(a.tunnels(), IsEmpty());
}

TEST_F(ControlSocket, RefusesWhatItCannotDoWithItsReasons) {
    // Gives the second import below a name to collide with.
    ASSERT_EQ(system->control({"import", "e2e"}, system->wgQuick()).kind(), "ok");
    struct Case {
        std::vector<std::string> request;
        std::string input;
        std::string text;
    };
    const std::vector<Case> cases{
        {{"up", "nope"}, "", "No tunnel named \"nope\"."},
        {{"import", "e2e"},
         system->wgQuick(),
         "A tunnel named \"e2e\" already exists. Pass --replace to overwrite it."},
        {{"import", "broken"}, "[Interface]\nPrivateKey = not a key\n", "Line 2: "},
    };
    for (const Case& c : cases) {
        const Answer a = system->control(c.request, c.input);
        EXPECT_EQ(a.kind(), "failure") << a.output;
        EXPECT_THAT(a.message(), ::testing::StartsWith(c.text)) << a.output;
    }
    // A tunnel the refusals named is not there; the one that was stays as it was.
    const Answer list = system->control({"list"});
    // Still one tunnel: neither "nope" nor "broken" was added, and the refused import made no
    // second "e2e".
    ASSERT_EQ(list.tunnels().size(), 1u) << list.output;
}

TEST_F(ControlSocket, AnotherUsersConnectionIsRefused) {
    // Imported through the accepted path first, so that the refusal below cannot be due to a
    // missing tunnel.
    ASSERT_EQ(system->control({"import", "e2e"}, system->wgQuick()).kind(), "ok");
    // This process runs as root, not as the app's user.
    const Answer a = system->controlAsRoot({"up", "e2e"});
    EXPECT_EQ(a.kind(), "failure") << a.output;
    EXPECT_EQ(a.message(), "Only the user who is running Tulvo can control it.");
    // The error text alone would not show that nothing happened; the state confirms that the
    // refused command did not start the tunnel.
    EXPECT_EQ(system->summary("e2e").value("state", ""), "disconnected");
}

}  // namespace
}  // namespace tulvo::e2e
