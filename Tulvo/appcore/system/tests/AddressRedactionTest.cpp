// The report's host, domain and address placeholders.
#include <gtest/gtest.h>

#include "Tulvo/appcore/system/AddressRedaction.hpp"

namespace tulvo::appcore::system {
namespace {

// Runs a table of texts through redactAddresses and compares each whole result, so text that must
// stay is checked as strictly as text that is replaced. A row holds the input, the known host and
// domain names, and the expected output. Every row is a separate call, which is why the numbers
// start at 1 again in each one. Hosts, domains, IPv4 and IPv6 addresses are numbered apart.
TEST(AddressRedaction, NamesAndAddressesBecomeNumberedPlaceholders) {
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> hosts;
        // Unlike a host, a domain is also replaced at the end of a longer name, and the labels
        // before it stay. A name that is in both lists counts as a host.
        std::vector<std::string> domains;
        std::string expected;
    } cases[] = {
        {"an endpoint keeps its port", "Endpoint = 192.0.2.7:51820", {}, {}, "Endpoint = ipv4-1:51820"},
        {"the same address reuses its placeholder",
         "192.0.2.7:51820 192.0.2.0/24 192.0.2.7",
         {},
         {},
         "ipv4-1:51820 ipv4-2/24 ipv4-1"},
        {"unspecified addresses and non-addresses stay",
         "0.0.0.0/0, ::/0, 1.2.3.4.5, 300.1.1.1, 12:30:45, aa:bb:cc:dd:ee:ff",
         {},
         {},
         "0.0.0.0/0, ::/0, 1.2.3.4.5, 300.1.1.1, 12:30:45, aa:bb:cc:dd:ee:ff"},
        {"a dotted quad after a letter, digit or dot stays",
         "v1.2.3.4 x.10.0.0.1 a10.0.0.1",
         {},
         {},
         "v1.2.3.4 x.10.0.0.1 a10.0.0.1"},
        {"at the very start", "10.0.0.1 is up", {}, {}, "ipv4-1 is up"},
        {"upper- and lower-case IPv6 share one placeholder",
         "[2001:db8::1]:51820 and 2001:DB8::1",
         {},
         {},
         "[ipv6-1]:51820 and ipv6-1"},
        {"other writings of one IPv6 address differ", "2001:db8::1 2001:db8:0:0::1", {}, {}, "ipv6-1 ipv6-2"},
        {"a zone stays", "fe80::1%eth0", {}, {}, "ipv6-1%eth0"},
        {"a host in any letter case is one placeholder",
         "Endpoint = vpn.example.net:51820\nResolved VPN.Example.NET",
         {"vpn.example.net"},
         {},
         "Endpoint = host-1:51820\nResolved host-1"},
        {"a repeated host consumes no second number",
         "a.example b.example",
         {"a.example", "a.example", "b.example"},
         {},
         "host-1 host-2"},
        {"a domain inside a longer host name",
         "laptop.corp.example and corp.example",
         {},
         {"corp.example"},
         "laptop.domain-1 and domain-1"},
        {"the longer name first", "vpn.corp.example", {"vpn.corp.example"}, {"corp.example"}, "host-1"},
        {"a domain equal to a host is the host",
         "Corp.Example",
         {"corp.example"},
         {"CORP.EXAMPLE"},
         "host-1"},
        {"embedded in a word stays",
         "myvpn.example vpn.example_x vpn.example-2 vpn.exampleé",
         {"vpn.example"},
         {},
         "myvpn.example vpn.example_x vpn.example-2 vpn.exampleé"},
        {"a name never met consumes no number", "b.example", {"a.example", "b.example"}, {}, "host-1"},
        {"empty terms are ignored", "x", {""}, {""}, "x"},
        {"one table for every kind", "10.0.0.1 host 10.0.0.1", {"10.0.0.1"}, {}, "host-1 host host-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed row does not stop the loop, and the trace above tells which row it was.
        EXPECT_EQ(redactAddresses(c.text, c.hosts, c.domains), c.expected);
    }
}

}  // namespace
}  // namespace tulvo::appcore::system
