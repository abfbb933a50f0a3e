#pragma once
// The app's own settings of one tunnel.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "TulvoKit/JsonFwd.hpp"

namespace tulvo {

// `TunnelPreferences{}` is the default value.
struct TunnelPreferences {
    bool onDemand = false;                  // connect on demand
    std::vector<std::string> trustedSSIDs;  // Wi-Fi networks on which on demand does not connect
    bool onDemandEthernet = true;           // on demand also applies on Ethernet
    std::optional<std::string> group = std::nullopt;

    friend bool operator==(const TunnelPreferences&, const TunnelPreferences&) = default;
};

std::ostream& operator<<(std::ostream& out, const TunnelPreferences& value);

namespace json {
// {"onDemand", "trustedSSIDs", "onDemandEthernet", "group"}; "group" is left out when absent. On reading
// every key is optional: a missing or null key gives the field's default, a wrong type fails.
template <>
struct Coding<TunnelPreferences> {
    static Value encode(const TunnelPreferences& value);
    static TunnelPreferences decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo
