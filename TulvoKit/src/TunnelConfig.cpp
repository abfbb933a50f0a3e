/*
 * Gives the tunnel configuration types their text output, JSON coding and hashing. A TunnelConfig
 * holds one interface and a list of peers, and both JSON and hashing follow that nesting, with the
 * outer type handing its parts on to the helpers. A new field has to be added to encode, decode
 * and the hash alike. The text output stays a short summary and prints no keys.
 */
#include "TulvoKit/TunnelConfig.hpp"

#include "TulvoKit/Hash.hpp"
#include "TulvoKit/Json.hpp"

namespace tulvo {

namespace {

// Feeds whether a value is present before the value itself, so an unset listenPort and one set to
// 0 give the hash different input.
template <class T>
void hashOptional(std::size_t& seed, const std::optional<T>& value) {
    detail::hashAppend(seed, value.has_value());
    if (value) detail::hashAppend(seed, *value);
}

// Feeds the length first, which keeps neighbouring lists apart: DNS servers {a, b} with no search
// domains start with 2 and end with 0, while {a} and {b} feed 1 before each value. Without the
// lengths both would feed just a, b.
template <class T>
void hashList(std::size_t& seed, const std::vector<T>& values) {
    detail::hashAppend(seed, values.size());
    for (const auto& value : values) detail::hashAppend(seed, value);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const InterfaceConfig& value) {
    return out << "InterfaceConfig(" << value.addresses.size() << " addresses)";
}

std::ostream& operator<<(std::ostream& out, const PeerConfig& value) {
    out << "PeerConfig(";
    // The endpoint and its comma are dropped together when unset, leaving for example
    // "PeerConfig(2 allowed IPs)".
    if (value.endpoint) out << value.endpoint->description() << ", ";
    return out << value.allowedIPs.size() << " allowed IPs)";
}

std::ostream& operator<<(std::ostream& out, const TunnelConfig& value) {
    return out << "TunnelConfig(" << value.name << ", " << value.peers.size() << " peers)";
}

namespace json {

Value Coding<InterfaceConfig>::encode(const InterfaceConfig& value) {
    Value object = Value::object();
    // The key itself goes into the JSON, unlike the stream output, so the encoded value must be
    // handled as a secret.
    object["privateKey"] = encodeValue(value.privateKey);
    object["addresses"] = encodeValue(value.addresses);
    encodeIfPresent(object, "listenPort", value.listenPort);
    encodeIfPresent(object, "mtu", value.mtu);
    object["dnsServers"] = encodeValue(value.dnsServers);
    object["dnsSearchDomains"] = encodeValue(value.dnsSearchDomains);
    return object;
}

InterfaceConfig Coding<InterfaceConfig>::decode(const Decoder& d) {
    const auto object = d.object();
    auto privateKey = object.decode<WGKey>("privateKey");
    auto addresses = object.decode<std::vector<IPCIDR>>("addresses");
    auto listenPort = object.decodeIfPresent<std::uint16_t>("listenPort");
    auto mtu = object.decodeIfPresent<std::uint16_t>("mtu");
    auto dnsServers = object.decode<std::vector<std::string>>("dnsServers");
    auto dnsSearchDomains = object.decode<std::vector<std::string>>("dnsSearchDomains");
    // Values are passed by position. listenPort and mtu share a type, as do the two DNS lists, so
    // swapping either pair would still compile and mix up the settings unnoticed.
    return InterfaceConfig{std::move(privateKey), std::move(addresses),       listenPort, mtu,
                           std::move(dnsServers), std::move(dnsSearchDomains)};
}

Value Coding<PeerConfig>::encode(const PeerConfig& value) {
    Value object = Value::object();
    object["publicKey"] = encodeValue(value.publicKey);
    encodeIfPresent(object, "presharedKey", value.presharedKey);
    encodeIfPresent(object, "endpoint", value.endpoint);
    object["allowedIPs"] = encodeValue(value.allowedIPs);
    encodeIfPresent(object, "persistentKeepalive", value.persistentKeepalive);
    return object;
}

PeerConfig Coding<PeerConfig>::decode(const Decoder& d) {
    const auto object = d.object();
    auto publicKey = object.decode<WGKey>("publicKey");
    auto presharedKey = object.decodeIfPresent<WGKey>("presharedKey");
    auto endpoint = object.decodeIfPresent<Endpoint>("endpoint");
    auto allowedIPs = object.decode<std::vector<IPCIDR>>("allowedIPs");
    auto persistentKeepalive = object.decodeIfPresent<std::uint16_t>("persistentKeepalive");
    return PeerConfig{std::move(publicKey), std::move(presharedKey), std::move(endpoint),
                      std::move(allowedIPs), persistentKeepalive};
}

Value Coding<TunnelConfig>::encode(const TunnelConfig& value) {
    Value object = Value::object();
    object["name"] = value.name;
    object["interface"] = encodeValue(value.interface);
    object["peers"] = encodeValue(value.peers);
    return object;
}

TunnelConfig Coding<TunnelConfig>::decode(const Decoder& d) {
    const auto object = d.object();
    auto name = object.decode<std::string>("name");
    auto interface = object.decode<InterfaceConfig>("interface");
    auto peers = object.decode<std::vector<PeerConfig>>("peers");
    return TunnelConfig{std::move(name), std::move(interface), std::move(peers)};
}

}  // namespace json
}  // namespace tulvo

// Defined at global scope because a std::hash specialization cannot be defined inside namespace
// tulvo; the tulvo:: prefix still reaches the helpers in its unnamed namespace.
std::size_t std::hash<tulvo::InterfaceConfig>::operator()(
    const tulvo::InterfaceConfig& value) const noexcept {
    std::size_t seed = 0;
    tulvo::detail::hashAppend(seed, value.privateKey);
    tulvo::hashList(seed, value.addresses);
    tulvo::hashOptional(seed, value.listenPort);
    tulvo::hashOptional(seed, value.mtu);
    tulvo::hashList(seed, value.dnsServers);
    tulvo::hashList(seed, value.dnsSearchDomains);
    return seed;
}

std::size_t std::hash<tulvo::PeerConfig>::operator()(const tulvo::PeerConfig& value) const noexcept {
    std::size_t seed = 0;
    tulvo::detail::hashAppend(seed, value.publicKey);
    tulvo::hashOptional(seed, value.presharedKey);
    tulvo::hashOptional(seed, value.endpoint);
    tulvo::hashList(seed, value.allowedIPs);
    tulvo::hashOptional(seed, value.persistentKeepalive);
    return seed;
}

std::size_t std::hash<tulvo::TunnelConfig>::operator()(const tulvo::TunnelConfig& value) const noexcept {
    std::size_t seed = 0;
    tulvo::detail::hashAppend(seed, value.name);
    tulvo::detail::hashAppend(seed, value.interface);
    tulvo::hashList(seed, value.peers);
    return seed;
}
