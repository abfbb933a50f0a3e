/*
 * Prints tunnel preferences and codes them as JSON, where decoding starts from a default
 * TunnelPreferences and overrides the settings that the object holds.
 */
#include "TulvoKit/TunnelPreferences.hpp"

#include "TulvoKit/Json.hpp"

namespace tulvo {

std::ostream& operator<<(std::ostream& out, const TunnelPreferences& value) {
    // Only the number of trusted networks is printed, not their names.
    out << "TunnelPreferences(onDemand " << value.onDemand << ", " << value.trustedSSIDs.size()
        << " trusted networks, onDemandEthernet " << value.onDemandEthernet;
    if (value.group) out << ", group " << *value.group;
    return out << ")";
}

namespace json {

Value Coding<TunnelPreferences>::encode(const TunnelPreferences& value) {
    Value object = Value::object();
    object["onDemand"] = value.onDemand;
    object["trustedSSIDs"] = encodeValue(value.trustedSSIDs);
    object["onDemandEthernet"] = value.onDemandEthernet;
    encodeIfPresent(object, "group", value.group);
    return object;
}

TunnelPreferences Coding<TunnelPreferences>::decode(const Decoder& d) {
    const auto object = d.object();
    TunnelPreferences value;
    // value_or falls back to what the new object already holds, so the defaults stay defined in
    // TunnelPreferences alone.
    value.onDemand = object.decodeIfPresent<bool>("onDemand").value_or(value.onDemand);
    if (auto ssids = object.decodeIfPresent<std::vector<std::string>>("trustedSSIDs")) {
        value.trustedSSIDs = std::move(*ssids);
    }
    value.onDemandEthernet =
        object.decodeIfPresent<bool>("onDemandEthernet").value_or(value.onDemandEthernet);
    value.group = object.decodeIfPresent<std::string>("group");
    return value;
}

}  // namespace json
}  // namespace tulvo
