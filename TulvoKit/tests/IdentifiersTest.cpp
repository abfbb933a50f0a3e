/*
 * Pins fixed identifiers and result codes, then checks how UUIDs are made, read and written. The
 * expected identifiers are spelled out as literals, so changing a constant needs a matching change
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "TulvoKit/Json.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/UUID.hpp"

using namespace tulvo;

TEST(Identifiers, DerivedIdentifiersFollowTheAppIdentifier) {
    const std::string app = TulvoIdentifiers::appBundleID;
    EXPECT_EQ(app, "org.tulvo.Tulvo");
    // The expected texts are built from the application identifier, so a derived name that stops
    // sharing its prefix fails here.
    EXPECT_EQ(std::string(TulvoIdentifiers::extensionBundleID), app + ".tunnel");
    EXPECT_EQ(std::string(TulvoIdentifiers::keychainService), app + ".tunnels");
    // Going through string_view compares characters; two plain C strings would be compared by
    // address.
    EXPECT_EQ(std::string_view(TulvoProduct::name), "Tulvo");
    EXPECT_EQ(std::string_view(TulvoProduct::commandName), "tulvo");
    EXPECT_EQ(std::string_view(TulvoIdentifiers::providerConfigTunnelIDKey), "TunnelID");
    EXPECT_EQ(std::string_view(TulvoIdentifiers::wgQuickConfigKey), "WgQuickConfig");
    EXPECT_EQ(std::string_view(TulvoIdentifiers::startOptionStoreOnlyKey), "StoreOnly");
    EXPECT_EQ(std::string_view(TulvoIdentifiers::controlSocketName), "control.sock");
}

TEST(Identifiers, StoreOnlyCodesStandApartFromTheProviderCodes) {
    EXPECT_EQ(TulvoIdentifiers::storeOnlyCompletedErrorCode, 10);
    EXPECT_EQ(TulvoIdentifiers::storeOnlyFailedErrorCode, 11);
    // The store-only codes must stay out of the range 1 to 9, so a reader of the number can tell
    // the two groups apart.
    for (int code = 1; code <= 9; ++code) {
        EXPECT_NE(code, TulvoIdentifiers::storeOnlyCompletedErrorCode);
        EXPECT_NE(code, TulvoIdentifiers::storeOnlyFailedErrorCode);
    }
}

TEST(UUID, TextForm) {
    const auto id = UUID::fromUUIDString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    // Reading accepts either letter case, but the output is upper case, so texts should be
    // compared as UUIDs.
    EXPECT_EQ(id->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(UUID::fromUUIDString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), id);
    // Refused are missing hyphens, one digit too few or too many, an underscore in a hyphen's
    // place, a letter outside the hex digits, and braces.
    for (const char* bad :
         {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
          "E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", "E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
          "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5}"}) {
        EXPECT_FALSE(UUID::fromUUIDString(bad)) << bad;
    }
}

TEST(UUID, RandomIdentifiersAreVersion4AndDistinct) {
    const UUID a, b;
    EXPECT_NE(a, b);
    // A version 4 UUID has 4 in the high half of byte 6, and the top two bits of byte 8 are binary
    // 10, which is 2 after the shift.
    EXPECT_EQ(a.bytes()[6] >> 4, 4);
    EXPECT_EQ(a.bytes()[8] >> 6, 2);
    EXPECT_EQ(UUID::fromUUIDString(a.uuidString()), a);
}

TEST(UUID, JsonForm) {
    const auto id = *UUID::fromUUIDString("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(json::encode(id), "\"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\"");
    EXPECT_EQ(json::decode<UUID>("\"e621e1f8-c36c-495a-93fc-0c247a3e6e5f\""), id);
    EXPECT_FALSE(json::tryDecode<UUID>("\"not-a-uuid\""));
}
