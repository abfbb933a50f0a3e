// The routing-table listing of a namespace whose routes the test sets up (as root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <sstream>

#include "Tulvo/appcore/system/RouteTable.hpp"
#include "tests/support/netns.hpp"

namespace tulvo::appcore::system {
namespace {

// The whitespace-separated columns of each line.
std::vector<std::vector<std::string>> rows(const std::string& text) {
    // A blank line gives an empty row, so callers must check a row's size before they index its
    // columns. The padding between columns is lost, which keeps the comparisons free of column
    // widths.
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> row;
        for (std::string word; words >> word;) row.push_back(word);
        out.push_back(row);
    }
    return out;
}

// The routes are set up with the ip tool, the listing is read inside the namespace, and its rows
// are compared outside. Contains is used because the kernel adds routes of its own and their order
// is not the point here.
TEST(RouteTable, TheRoutesOfANamespaceAreListedForTheirDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    testsupport::NetNamespace ns("rtt");
    testsupport::NetNamespace peer("rtp");
    testsupport::VethPair link(ns, "10.77.1.2/24", peer, "10.77.1.1/24");
    const std::string device = link.nameA();
    // The order matters: the IPv6 address comes first because its /64 makes the gateway fd00:77::1
    // of the last command reachable. With nodad the address is usable at once, without waiting for
    // duplicate address detection. The last route names no protocol, so it is expected without the
    // S flag.
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"ip", "-6", "address", "add", "fd00:77::2/64", "dev", device, "nodad"},
             {"ip", "route", "add", "10.99.0.0/16", "via", "10.77.1.1", "dev", device, "proto", "static"},
             {"ip", "route", "add", "192.0.2.5", "dev", device, "proto", "static"},
             {"ip", "-6", "route", "add", "2001:db8::/32", "via", "fd00:77::1", "dev", device},
         })
        ns.runChecked(command);
    std::string listing;
    std::string index;
    // Interface indexes belong to a namespace, so the index must be looked up in the same one as
    // the listing.
    ns.enter([&] {
        listing = RouteTable::text(device);
        index = std::to_string(if_nametoindex(device.c_str()));
    });
    const auto table = rows(listing);
    ASSERT_FALSE(table.empty()) << listing;
    EXPECT_EQ(table[0], (std::vector<std::string>{"Internet:"}));
    EXPECT_EQ(table[1], (std::vector<std::string>{"Destination", "Gateway", "Flags", "Netif"}));
    using Row = std::vector<std::string>;
    EXPECT_THAT(table, ::testing::Contains(Row{"10.77.1.0/24", "link#" + index, "U", device})) << listing;
    EXPECT_THAT(table, ::testing::Contains(Row{"10.99.0.0/16", "10.77.1.1", "UGS", device})) << listing;
    // A single-address route is shown without /32 and gets the H flag.
    EXPECT_THAT(table, ::testing::Contains(Row{"192.0.2.5", "link#" + index, "UHS", device})) << listing;
    EXPECT_THAT(table, ::testing::Contains(Row{"Internet6:"})) << listing;
    EXPECT_THAT(table, ::testing::Contains(Row{"fd00:77::/64", "link#" + index, "U", device})) << listing;
    EXPECT_THAT(table, ::testing::Contains(Row{"2001:db8::/32", "fd00:77::1", "UG", device})) << listing;
    // Only routes of that device.
    for (const auto& row : table) {
        // Headings and blank lines do not have four columns, but the column titles do, hence the
        // second condition.
        if (row.size() == 4 && row[0] != "Destination") {
            EXPECT_EQ(row[3], device) << listing;
        }
    }
}

}  // namespace
}  // namespace tulvo::appcore::system
