// tulvo-netd and the app restarted while a tunnel is up: nothing is lost and the tunnel's state is
// read back as it is.
#include <csignal>

#include "Fixture.hpp"

namespace tulvo::e2e {
namespace {

using Restart = WholeSystem;

struct Ending {
    const char* name;
    int signal;
};
const Ending endings[] = {{"asked to end", SIGTERM}, {"killed", SIGKILL}};

TEST_F(Restart, TheAppReadsARunningTunnelBackAfterItRestarts) {
    connectTunnel();
    const auto before = system->summary("e2e");
    const std::string device = before["runtime"].value("interfaceName", "");
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        system->stopApp(ending.signal);
        // Quitting the app leaves the tunnel up.
        EXPECT_TRUE(system->pings()) << "the tunnel went down with the app";
        system->startApp();
        const auto after = system->summary("e2e");
        EXPECT_EQ(after.value("id", ""), before.value("id", ""));
        EXPECT_EQ(after.value("state", ""), "connected") << after.dump();
        EXPECT_TRUE(system->waitForSummary("e2e", [&](const nlohmann::json& s) {
            return s.value("hasCompletedHandshake", false) && s.contains("runtime") &&
                   s["runtime"].value("interfaceName", "") == device;
        })) << system->summary("e2e").dump();
        EXPECT_TRUE(system->pings());
    }
    // The restarted app still drives the tunnel.
    EXPECT_EQ(system->control({"down", "e2e"}).message(), "Disconnecting e2e");
    EXPECT_TRUE(system->waitForState("e2e", "disconnected"));
    EXPECT_TRUE(system->tunnelDevices().empty());
}

TEST_F(Restart, ARestartOfTulvoNetdEndsTheTunnelAndKeepsEverythingElse) {
    connectTunnel();
    const auto before = system->summary("e2e");
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        system->netd().stop(ending.signal);
        system->netd().start();
        // The tunnel ended with the service that ran it; the app reads it back so.
        EXPECT_TRUE(system->waitForState("e2e", "disconnected")) << system->summary("e2e").dump();
        EXPECT_TRUE(testsupport::eventually([&] { return system->tunnelDevices().empty(); }));
        // Nothing it added is left: no device, and no host route to the peer.
        EXPECT_EQ(system->netd().ip({"route", "show", "10.77.0.1/32"}), "");
        EXPECT_EQ(system->netd().ip({"route", "show", "10.99.0.0/24"}), "");
        // The tunnel itself is kept, and connects again.
        const Answer list = system->control({"list"});
        ASSERT_EQ(list.tunnels().size(), 1u) << list.output;
        EXPECT_EQ(list.tunnels()[0].value("id", ""), before.value("id", ""));
        EXPECT_EQ(system->control({"up", "e2e"}).message(), "Connecting e2e");
        EXPECT_TRUE(system->waitForHandshake("e2e"));
        EXPECT_TRUE(testsupport::eventually([&] { return system->pings(); }));
    }
}

}  // namespace
}  // namespace tulvo::e2e
