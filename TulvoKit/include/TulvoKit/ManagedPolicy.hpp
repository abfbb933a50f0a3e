#pragma once
// The administrator's settings: forced preferences of the app and profile-installed VPN payloads.

#include <functional>
#include <ostream>
#include <string_view>

#include "TulvoKit/JsonFwd.hpp"

namespace tulvo {

// Names of the forced preferences.
namespace ManagedPolicyKey {
inline constexpr char managed[] = "Managed";
inline constexpr char allowUserToggle[] = "AllowUserToggle";
inline constexpr char allowUpdates[] = "AllowUpdates";
}  // namespace ManagedPolicyKey

namespace ManagedVPNPayloadKey {
// Key of the wg-quick text in a profile-installed payload (the same text as the start-option key).
inline constexpr char wgQuick[] = "WgQuickConfig";
}  // namespace ManagedVPNPayloadKey

// What the administrator forced for one preference key.
enum class ForcedPreference {
    absent,       // not forced
    forcedFalse,  // forced to the Boolean false
    forcedTrue,   // forced to the Boolean true
    invalid,      // forced, but missing or not a Boolean
};

struct ManagedPolicy {
    bool isManaged = false;
    bool allowUserToggle = true;
    bool allowUpdates = true;

    // Nobody manages the machine: not managed, toggling and updates allowed.
    static const ManagedPolicy standalone;

    // The policy of the forced preferences that `read` reports for a key. A "Managed" that is absent or
    // false gives standalone (the other keys are then not read); otherwise each permission is allowed
    // when absent or true, and refused when false or invalid.
    static ManagedPolicy fromForcedPreferences(
        const std::function<ForcedPreference(std::string_view key)>& read);

    friend bool operator==(const ManagedPolicy&, const ManagedPolicy&) = default;
};

inline constexpr ManagedPolicy ManagedPolicy::standalone{false, true, true};

std::ostream& operator<<(std::ostream& out, const ManagedPolicy& value);

namespace json {
// {"isManaged", "allowUserToggle", "allowUpdates"}: three required Booleans.
template <>
struct Coding<ManagedPolicy> {
    static Value encode(const ManagedPolicy& value);
    static ManagedPolicy decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo
