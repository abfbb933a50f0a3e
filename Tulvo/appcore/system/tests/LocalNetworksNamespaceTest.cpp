// The local networks of a namespace whose devices the test makes (as root): only the devices with
// a hardware address count, whatever the others are named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Tulvo/appcore/system/LocalNetworks.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/tuntap.hpp"

namespace tulvo::appcore::system {
namespace {

TEST(LocalNetworks, ANamespacesTunnelDevicesAreNoLocalNetworks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    testsupport::NetNamespace ns("lnt");
    testsupport::NetNamespace peer("lnp");
    testsupport::VethPair cable(ns, "10.78.1.2/24", peer, "10.78.1.1/24");
    // A TUN device named like Ethernet, a TAP device named like this app's tunnels.
    testsupport::TunTapDevice tun(ns, "eth7", testsupport::TunTapDevice::Kind::tun);
    testsupport::TunTapDevice tap(ns, "utun97", testsupport::TunTapDevice::Kind::tap);
    ns.ip("addr add 10.78.2.2/24 dev eth7");
    ns.ip("link set eth7 up");
    ns.ip("addr add 10.78.3.2/24 dev utun97");
    ns.ip("link set utun97 up");
    std::vector<std::string> networks;
    ns.enter([&] {
        for (const IPCIDR& network : localNetworks()) networks.push_back(network.description());
    });
    EXPECT_THAT(networks, ::testing::UnorderedElementsAre("10.78.1.0/24", "10.78.3.0/24"));
}

}  // namespace
}  // namespace tulvo::appcore::system
