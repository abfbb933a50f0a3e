/*
 * Checks how policy and per-tunnel preferences are read and written, and how byte counts and ages
 * become text. The policy is derived from a callback that looks up forced values by key, so the
 * tests can supply any combination and record what was asked for. ManagedPolicy is strict when
 * read from JSON, whereas TunnelPreferences fills gaps with defaults. The format tests concentrate
 * on the values on either side of a change of unit.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TulvoKit/Format.hpp"
#include "TulvoKit/Json.hpp"
#include "TulvoKit/ManagedPolicy.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/TunnelPreferences.hpp"

using namespace tulvo;

TEST(ManagedPolicy, DerivedFromForcedPreferences) {
    using F = ForcedPreference;
    struct Case {
        F managed, toggle, updates;
        ManagedPolicy expected;
    };
    // Unreadable values fall to the strict side: an invalid managed flag turns management on, and
    // an invalid permission is denied. An absent permission is granted. So forcedTrue,
    // forcedFalse, invalid gives {true, false, false}. Without management both permissions are
    // granted, whatever was forced for them.
    const std::vector<Case> cases = {
        {F::absent, F::absent, F::absent, ManagedPolicy::standalone},
        {F::forcedFalse, F::forcedFalse, F::forcedFalse, ManagedPolicy::standalone},
        {F::absent, F::forcedFalse, F::absent, ManagedPolicy::standalone},
        {F::forcedTrue, F::absent, F::absent, {true, true, true}},
        {F::forcedTrue, F::forcedTrue, F::forcedFalse, {true, true, false}},
        {F::forcedTrue, F::forcedFalse, F::invalid, {true, false, false}},
        {F::invalid, F::absent, F::forcedTrue, {true, true, true}},
        {F::invalid, F::invalid, F::invalid, {true, false, false}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> reads;
        // Stands in for the preference store and notes each key it is asked for, so the number of
        // lookups can be checked afterwards.
        const auto policy = ManagedPolicy::fromForcedPreferences([&](std::string_view key) {
            reads.emplace_back(key);
            if (key == ManagedPolicyKey::managed) return c.managed;
            if (key == ManagedPolicyKey::allowUserToggle) return c.toggle;
            if (key == ManagedPolicyKey::allowUpdates) return c.updates;
            return F::absent;
        });
        EXPECT_EQ(policy, c.expected);
        // The permissions are read only in managed mode.
        const bool managed = c.managed == F::forcedTrue || c.managed == F::invalid;
        // One lookup for the managed flag, plus two for the permissions when it is forcedTrue or
        // invalid.
        EXPECT_EQ(reads.size(), managed ? 3u : 1u);
    }
}

TEST(ManagedPolicy, KeysAndJsonForm) {
    EXPECT_EQ(std::string_view(ManagedPolicyKey::managed), "Managed");
    EXPECT_EQ(std::string_view(ManagedPolicyKey::allowUserToggle), "AllowUserToggle");
    EXPECT_EQ(std::string_view(ManagedPolicyKey::allowUpdates), "AllowUpdates");
    // The payload and the tunnel configuration must use the same key for the wg-quick text, so the
    // two constants may not drift apart.
    EXPECT_EQ(std::string_view(ManagedVPNPayloadKey::wgQuick),
              std::string_view(TulvoIdentifiers::wgQuickConfigKey));

    EXPECT_EQ(ManagedPolicy::standalone, (ManagedPolicy{false, true, true}));
    const auto text = json::encode(ManagedPolicy::standalone);
    EXPECT_EQ(text, R"({"allowUpdates":true,"allowUserToggle":true,"isManaged":false})");
    EXPECT_EQ(json::decode<ManagedPolicy>(text), ManagedPolicy::standalone);
    // All three keys are required and must be booleans; a gap is not filled with the standalone
    // value.
    EXPECT_FALSE(json::tryDecode<ManagedPolicy>(R"({"isManaged":true,"allowUserToggle":true})"));
    EXPECT_FALSE(
        json::tryDecode<ManagedPolicy>(R"({"isManaged":1,"allowUserToggle":true,"allowUpdates":true})"));
}

TEST(TunnelPreferences, ReadingFallsBackToDefaults) {
    struct Case {
        std::string json;
        TunnelPreferences expected;
    };
    const std::vector<Case> cases = {
        {"{}", TunnelPreferences{}},
        {R"({"onDemand":true})", TunnelPreferences{true, {}, true, std::nullopt}},
        {R"({"onDemandEthernet":false})", TunnelPreferences{false, {}, false, std::nullopt}},
        {R"({"onDemandEthernet":null,"onDemand":null,"trustedSSIDs":null,"group":null})",
         TunnelPreferences{}},
        {R"({"trustedSSIDs":["Home","Caf\u00e9"],"group":"Work","extra":1})",
         TunnelPreferences{false, {"Home", "Caf\xC3\xA9"}, true, "Work"}},
    };
    for (const auto& c : cases) EXPECT_EQ(json::decode<TunnelPreferences>(c.json), c.expected) << c.json;
    // Defaults replace what is absent, not what is wrong: a value of another type fails the whole
    // read.
    for (const char* bad : {R"({"trustedSSIDs":"Home"})", R"({"onDemand":"yes"})", R"({"group":1})", "[]"}) {
        EXPECT_FALSE(json::tryDecode<TunnelPreferences>(bad)) << bad;
    }
}

TEST(TunnelPreferences, Writing) {
    // Defaults are written out, but an absent group has no key at all.
    EXPECT_EQ(json::encode(TunnelPreferences{}),
              R"({"onDemand":false,"onDemandEthernet":true,"trustedSSIDs":[]})");
    const TunnelPreferences grouped{true, {"a", "b"}, false, "g"};
    EXPECT_EQ(json::encode(grouped),
              R"({"group":"g","onDemand":true,"onDemandEthernet":false,"trustedSSIDs":["a","b"]})");
    EXPECT_EQ(json::decode<TunnelPreferences>(json::encode(grouped)), grouped);
    // Network names compare in order, so the same two names swapped make the preferences unequal.
    EXPECT_NE(grouped, (TunnelPreferences{true, {"b", "a"}, false, "g"}));
}

TEST(Format, Bytes) {
    // The unit is chosen after rounding to one decimal. 1048524 / 1024 is 1023.949 and prints as
    // 1023.9 KB; 1048525 / 1024 is 1023.9502, which would round to 1024.0 KB, so it becomes 1.0 MB
    // although it is below 1048576. The largest count gives 16.0 EB.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048063, "1023.5 KB"},
        {1048524, "1023.9 KB"},
        {1048525, "1.0 MB"},
        {1048576, "1.0 MB"},
        {5ULL * 1024 * 1024 * 1024 + 512ULL * 1024 * 1024, "5.5 GB"},
        {1ULL << 50, "1.0 PB"},
        {1ULL << 60, "1.0 EB"},
        {18446744073709551615ULL, "16.0 EB"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(Format::bytes(count), text) << count;
}

TEST(Format, Age) {
    // Ages are cut down to whole units, not rounded: 119 s is 1 minute and 7199 s is 1 hour. The
    // larger unit starts exactly at 60, 3600 and 86400, and a count of one takes the singular.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "just now"},         {1, "1 second ago"},      {59, "59 seconds ago"}, {60, "1 minute ago"},
        {119, "1 minute ago"},   {3599, "59 minutes ago"}, {3600, "1 hour ago"},   {7199, "1 hour ago"},
        {86399, "23 hours ago"}, {86400, "1 day ago"},     {172800, "2 days ago"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(Format::age(seconds), text) << seconds;
}
