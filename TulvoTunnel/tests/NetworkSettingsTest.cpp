// How a network plan becomes the tunnel's network settings.
#include <gmock/gmock.h>

#include "FakeEngine.hpp"
#include "TulvoTunnel/NetworkSettings.hpp"

namespace tulvo::testing {
namespace {

// Builds network plans by hand, converts them with networkSettings and checks the result field by
// field. The last test instead drives ProviderHooks against a recording provider and runs its
// coroutines to their end on a VirtualWorld. cidr turns literals into plan entries and
// dereferences the parse result unchecked, so it takes well-formed text only.
IPCIDR cidr(const char* text) {
    return *IPCIDR::parse(text);
}

TEST(NetworkSettings, FieldByField) {
    NetworkPlan plan;
    plan.tunnelRemoteAddress = "192.0.2.10";
    plan.ipv4Addresses = {cidr("10.1.2.3/8")};
    plan.ipv4Routes = {cidr("0.0.0.0/0"), cidr("10.1.2.3/8")};
    // An address prefix longer than 120 is expected back as 120, so /128 becomes 120 and /64
    // stays. The /128 route below keeps its full length.
    plan.ipv6Addresses = {cidr("fd00::2/128"), cidr("fd01::2/64")};
    plan.ipv6Routes = {cidr("::/0"), cidr("fd00::5/128")};
    plan.dnsServers = {"10.0.0.53"};
    plan.mtu = 1380;
    const auto s = networkSettings(plan);
    EXPECT_EQ(s.tunnelRemoteAddress, "192.0.2.10");
    ASSERT_TRUE(s.ipv4Settings);
    EXPECT_EQ(s.ipv4Settings->addresses, std::vector<std::string>{"10.1.2.3"});
    EXPECT_EQ(s.ipv4Settings->subnetMasks, std::vector<std::string>{"255.0.0.0"});
    EXPECT_THAT(s.ipv4Settings->includedRoutes,
                ::testing::ElementsAre(netext::IPv4Route::defaultRoute(),
                                       netext::IPv4Route{"10.0.0.0", "255.0.0.0"}));
    ASSERT_TRUE(s.ipv6Settings);
    EXPECT_EQ(s.ipv6Settings->networkPrefixLengths, (std::vector<int>{120, 64}));
    EXPECT_THAT(s.ipv6Settings->includedRoutes,
                ::testing::ElementsAre(netext::IPv6Route::defaultRoute(), netext::IPv6Route{"fd00::5", 128}));
    ASSERT_TRUE(s.dnsSettings);
    // The plan names no domains. Search domains then stay absent, while the match domains are
    // present.
    EXPECT_FALSE(s.dnsSettings->searchDomains.has_value());
    EXPECT_EQ(s.dnsSettings->matchDomains,
              std::optional<std::vector<std::string>>(std::vector<std::string>{}));
    EXPECT_EQ(s.mtu, std::optional<std::uint16_t>(1380));
}

TEST(NetworkSettings, FamiliesAndDNSOnlyWhenThePlanHasThem) {
    NetworkPlan routesOnly;
    routesOnly.ipv4Routes = {cidr("192.0.2.0/24")};
    routesOnly.dnsSearchDomains = {"example.net"};
    routesOnly.dnsMatchDomains = {"corp.example"};
    const auto s = networkSettings(routesOnly);
    ASSERT_TRUE(s.ipv4Settings);
    EXPECT_TRUE(s.ipv4Settings->addresses.empty());
    EXPECT_TRUE(s.ipv4Settings->subnetMasks.empty());
    EXPECT_EQ(s.ipv4Settings->includedRoutes.size(), 1u);
    EXPECT_FALSE(s.ipv6Settings);
    EXPECT_FALSE(s.dnsSettings);  // no servers: no DNS settings even with domains

    NetworkPlan withDomains = routesOnly;
    withDomains.dnsServers = {"10.0.0.53", "10.0.0.54"};
    const auto d = networkSettings(withDomains);
    ASSERT_TRUE(d.dnsSettings);
    EXPECT_EQ(d.dnsSettings->servers, (std::vector<std::string>{"10.0.0.53", "10.0.0.54"}));
    EXPECT_EQ(d.dnsSettings->searchDomains, std::optional<std::vector<std::string>>({"example.net"}));
    EXPECT_EQ(d.dnsSettings->matchDomains, std::optional<std::vector<std::string>>({"corp.example"}));
}

TEST(ProviderHooks, ApplyingAfterTheProviderWentAwayIsCancelledAndARefusalIsReported) {
    VirtualWorld world;
    auto provider = std::make_shared<RecordingProvider>();
    ProviderHooks hooks(provider);
    provider->rejectWith = "route exists";
    // Each FAIL after a run catches the case where applySettings returns normally instead of
    // throwing.
    try {
        world.run(hooks.applySettings(NetworkPlan{}));
        FAIL();
    } catch (const TunnelError& e) {
        EXPECT_EQ(e, TunnelError::settingsRejected("route exists"));
    }
    EXPECT_EQ(provider->settings.size(), 1u);
    // Drops the provider while hooks still exists. The cancelled error below can only come about
    // if hooks does not keep the provider alive.
    provider.reset();
    try {
        world.run(hooks.applySettings(NetworkPlan{}));
        FAIL();
    } catch (const TunnelError& e) {
        EXPECT_EQ(e, TunnelError::cancelled());
    }
}

}  // namespace
}  // namespace tulvo::testing
