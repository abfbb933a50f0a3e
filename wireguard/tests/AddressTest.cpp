// Socket-address text of both families.
#include "wireguard/address.hpp"

#include <gtest/gtest.h>

using namespace tulvo::wireguard;

namespace {

// Expects each accepted text to come back from toString character for character, IPv6 scope and
// mapped address included, and a missing port, port 70000, open bracket, host name or non-numeric
// scope to be refused.
TEST(SocketAddress, ParsesAndPrintsBothFamilies) {
    for (const char* text :
         {"192.0.2.1:51820", "[2001:db8::1]:443", "[fe80::1%4]:1", "[::ffff:192.0.2.1]:7"}) {
        auto a = SocketAddress::parse(text);
        ASSERT_TRUE(a) << text;
        EXPECT_EQ(a->toString(), text);
    }
    for (const char* bad : {"192.0.2.1", "192.0.2.1:70000", "[::1:5", "host:1", "[::1%x]:1"}) {
        EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
    }
}

}  // namespace
