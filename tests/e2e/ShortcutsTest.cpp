// The App Shortcuts on the user's session bus, as a launcher or a keyboard shortcut calls them,
// against the whole system.
#include "Fixture.hpp"

namespace tulvo::e2e {
namespace {

using ::testing::HasSubstr;
using Shortcuts = WholeSystem;

TEST_F(Shortcuts, ConnectAskForTheStatusAndDisconnectATunnel) {
    ASSERT_EQ(system->control({"import", "e2e"}, system->wgQuick()).kind(), "ok");
    const Answer list = system->control({"list"});
    ASSERT_EQ(list.tunnels().size(), 1u) << list.output;
    const std::string id = "string:" + list.tunnels()[0].value("id", "");

    CommandResult r = system->shortcut("ConnectTunnel", {id});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_THAT(r.output, HasSubstr("\"Connecting e2e.\""));
    ASSERT_TRUE(system->waitForHandshake("e2e")) << system->summary("e2e").dump();
    EXPECT_TRUE(testsupport::eventually([&] { return system->pings(); })) << "no ping through the tunnel";

    r = system->shortcut("GetTunnelStatus", {id});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_THAT(r.output, HasSubstr("\"e2e: Connected")) << r.output;

    r = system->shortcut("DisconnectTunnel", {id});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_THAT(r.output, HasSubstr("\"Disconnecting e2e.\""));
    EXPECT_TRUE(system->waitForState("e2e", "disconnected"));
    EXPECT_TRUE(testsupport::eventually([&] { return system->tunnelDevices().empty(); }));

    // A tunnel that is gone is refused with its own error, and nothing starts.
    ASSERT_EQ(system->control({"remove", "e2e"}).kind(), "ok");
    r = system->shortcut("ConnectTunnel", {id});
    EXPECT_FALSE(r.ok()) << r.output;
    EXPECT_THAT(r.output, HasSubstr("org.tulvo.Tulvo.Error.NotFound"));
    EXPECT_THAT(r.output, HasSubstr("That tunnel no longer exists."));
    EXPECT_TRUE(system->tunnelDevices().empty());
}

}  // namespace
}  // namespace tulvo::e2e
